#!/usr/bin/env bash
# download under Wine: the Windows program fetches the example bank and a
# bank with non-ASCII preset names from a local nginx over HTTP and
# converts it into the same names and bytes as the Linux build does from
# the same server.
#
# Environment (scripts/check-windows.sh sets it): QEV_EXE, QEV_WINE,
# WINEPREFIX, QEV_WORK, QEV_LINUX_TOOL.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
: "${QEV_EXE:?}" "${QEV_WINE:?}" "${WINEPREFIX:?}" "${QEV_WORK:?}" "${QEV_LINUX_TOOL:?}"

fail() {
  echo "windows check: download: $*" >&2
  exit 1
}

work=$QEV_WORK
nginx_pid=""
stop_nginx() { if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi; }
trap stop_nginx EXIT

# The bank: the examples and one more preset with non-ASCII names, made by
# the Linux build.
mkdir -p "$work/presets" "$work/config" "$work/site/qev"
cp -r "$root/examples/presets/." "$work/presets/"
python3 - "$root/examples/config.json" "$work/config/config.json" "$work/presets" <<'PY'
import json, shutil, sys
config_in, config_out, presets = sys.argv[1:]
config = json.load(open(config_in, encoding="utf-8"))
config["speaker_brands"].append("Hålden Sönic")
config["speaker_families"].append("Réef-Łódź")
config["speaker_models"].append("Köln 12 ü")
json.dump(config, open(config_out, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
metadata = json.load(open(f"{presets}/reef-12/reef-12-main.json", encoding="utf-8"))
metadata.update(preset_name="Köln Ø Main", speaker_brand="Hålden Sönic", speaker_family="Réef-Łódź",
                speaker_model="Köln 12 ü", file_names=["Köln Ø.rqspkr"])
json.dump(metadata, open(f"{presets}/reef-12/köln-ø.json", "w", encoding="utf-8"), ensure_ascii=False, indent=2)
shutil.copyfile(f"{presets}/reef-12/Reef 12 Main.rqspkr", f"{presets}/reef-12/Köln Ø.rqspkr")
PY
(cd "$work/config" && timeout 60 "$QEV_LINUX_TOOL" create -c "$work/config/config.json" -i "$work/presets" \
  -o "$work/site/qev" </dev/null >"$work/create.txt" 2>&1) || { cat "$work/create.txt" >&2; fail "create failed"; }
bundles=$(find "$work/site/qev/preset-bank" -name '*.qevspk' | wc -l)
[ "$bundles" = 5 ] || fail "the bank holds $bundles bundles, not 5"

# nginx on a free loopback port, as this user, in the foreground.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  log_format coded '\$remote_addr "\$request" \$status \$body_bytes_sent \$sent_http_content_encoding';
  access_log $work/nginx/logs/access.log coded;
  # JSON (the bank index) goes compressed to a client that asks for it.
  types { application/json json; }
  default_type application/octet-stream;
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/site;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/logs/error.log")"
  sleep 0.1
done

python3 - "$work/config/config.json" "http://127.0.0.1:$port" <<'PY'
import json, sys
path, url = sys.argv[1:]
config = json.load(open(path, encoding="utf-8"))
config["cloud_hosts"] = [{"url": url}]
json.dump(config, open(path, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY

for platform in linux wine; do
  dir=$work/$platform
  mkdir -p "$dir"
  if [ "$platform" = linux ]; then
    (cd "$dir" && timeout 120 "$QEV_LINUX_TOOL" download -c "$work/config/config.json" -o "$dir/device" --timestamp \
      </dev/null >"$dir/console.txt" 2>&1) || { cat "$dir/console.txt" >&2; fail "linux: download failed"; }
  else
    (cd "$dir" && timeout 120 "$QEV_WINE" "$QEV_EXE" download -c "Z:${work//\//\\}\\config\\config.json" \
      -o "Z:${dir//\//\\}\\device" --timestamp </dev/null >"$dir/console.txt" 2>&1) ||
      { cat "$dir/console.txt" >&2; fail "wine: download failed"; }
  fi
done
diff -r -x 'qev-installed-presets.json' "$work/linux/device" "$work/wine/device" >&2 || fail "Wine's download converted to other files than Linux's"
files=$(find "$work/wine/device" -type f | wc -l)
find "$work/wine/device" -name 'Köln Ø*' | grep -q . || fail "the non-ASCII preset did not arrive"
requests=$(grep -c ' 200 ' "$work/nginx/logs/access.log" || true)
echo "windows check: download: $bundles bundles fetched under Wine ($requests requests served) and converted into $files files equal to Linux's"

# A bank whose presets "Reef Case" and "reef case" differ only in letter
# case: one bundle file on Windows, two on Linux. Fetched one after the
# other, the later in byte order ("reef case") is what that file holds in
# the end, the bundle that convert lets win on Linux. Both presets have the
# device file "Halden Sonic - Reef/Case.rqspkr", so both runs end with the
# "Replacing ..." line and exit code 2, and with the same files: those of
# "reef case".
case_dir=$work/case
mkdir -p "$case_dir/presets/upper" "$case_dir/presets/lower" "$case_dir/config" "$work/site/case/qev"
python3 - "$root/examples/presets" "$case_dir/presets" "$work/config/config.json" "$case_dir/config/config.json" \
  "http://127.0.0.1:$port/case" <<'PY'
import json, shutil, sys
examples, presets, config_in, config_out, url = sys.argv[1:]
metadata = json.load(open(f"{examples}/reef-12/reef-12-main.json", encoding="utf-8"))
for folder, name, source in (("upper", "Reef Case", "reef-12/Reef 12 Main.rqspkr"),
                             ("lower", "reef case", "breaker-21-bridged/Breaker 21 Bridged.rqspkr")):
    metadata.update(preset_name=name, file_names=["Case.rqspkr"])
    json.dump(metadata, open(f"{presets}/{folder}/{folder}.json", "w", encoding="utf-8"), indent=2)
    shutil.copyfile(f"{examples}/{source}", f"{presets}/{folder}/Case.rqspkr")
config = json.load(open(config_in, encoding="utf-8"))
config["cloud_hosts"] = [{"url": url}]
json.dump(config, open(config_out, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
(cd "$case_dir/config" && timeout 60 "$QEV_LINUX_TOOL" create -c "$case_dir/config/config.json" \
  -i "$case_dir/presets" -o "$work/site/case/qev" </dev/null >"$case_dir/create.txt" 2>&1) ||
  { cat "$case_dir/create.txt" >&2; fail "create of the letter-case bank failed"; }
for platform in linux wine; do
  dir=$case_dir/$platform
  mkdir -p "$dir"
  status=0
  if [ "$platform" = linux ]; then
    (cd "$dir" && timeout 120 "$QEV_LINUX_TOOL" download -c "$case_dir/config/config.json" -o "$dir/device" \
      </dev/null >"$dir/console.txt" 2>&1) || status=$?
  else
    (cd "$dir" && timeout 120 "$QEV_WINE" "$QEV_EXE" download -c "Z:${case_dir//\//\\}\\config\\config.json" \
      -o "Z:${dir//\//\\}\\device" </dev/null >"$dir/console.txt" 2>&1) || status=$?
  fi
  [ "$status" = 2 ] || { cat "$dir/console.txt" >&2; fail "$platform: the letter-case download ended with $status, not 2"; }
  grep -qF 'from "Reef Case.qevspk" by the one from "reef case.qevspk": both bundles hold a file of that name' \
    "$dir/console.txt" || { cat "$dir/console.txt" >&2; fail "$platform: no \"Replacing\" line for the letter case"; }
  cmp -s "$case_dir/presets/lower/Case.rqspkr" "$dir/device/speaker-presets/Halden Sonic - Reef/Case.rqspkr" ||
    fail "$platform: the device file is not that of \"reef case\""
done
diff -r -x 'qev-installed-presets.json' "$case_dir/linux/device" "$case_dir/wine/device" >&2 ||
  fail "Wine's download of \"Reef Case\" and \"reef case\" converted to other files than Linux's"
echo "windows check: download: \"Reef Case\" and \"reef case\" fetched one after the other under Wine, the later kept as on Linux"

# The same bank signed, with the host's trusted key: a first
# `download --update` installs it, a second finds it unchanged from the
# index's signature alone (the one request of that run).
signed=$work/signed
mkdir -p "$signed/config"
openssl genpkey -algorithm ed25519 -out "$signed/bank-key.pem" 2>/dev/null
chmod 600 "$signed/bank-key.pem"
openssl pkey -in "$signed/bank-key.pem" -pubout -out "$signed/config/bank.pub.pem"
(cd "$work/config" && timeout 60 "$QEV_LINUX_TOOL" sign -c "$work/config/config.json" -i "$work/site/qev/preset-bank" \
  --key "$signed/bank-key.pem" </dev/null >"$signed/sign.txt" 2>&1) || { cat "$signed/sign.txt" >&2; fail "sign failed"; }
python3 - "$work/config/config.json" "$signed/config/config.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
config["cloud_hosts"][0]["trusted_key"] = "bank.pub.pem"
json.dump(config, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
for run in first second; do
  before=$(wc -l <"$work/nginx/logs/access.log")
  (cd "$signed" && timeout 120 "$QEV_WINE" "$QEV_EXE" download -c "Z:${signed//\//\\}\\config\\config.json" \
    -o "Z:${signed//\//\\}\\device" --update </dev/null >"$signed/$run.txt" 2>&1) ||
    { cat "$signed/$run.txt" >&2; fail "wine: the $run signed download --update failed"; }
  requests=$(tail -n +"$((before + 1))" "$work/nginx/logs/access.log")
  if [ "$run" = first ]; then
    grep -qE 'GET /qev/preset-bank/qev-preset-bank-index.json HTTP/1.1" 200 [0-9]+ gzip$' <<<"$requests" ||
      fail "wine: the signed download did not ask for the index compressed: $requests"
  fi
done
grep -q '^5 presets up to date, 0 fetched' "$signed/second.txt" || { cat "$signed/second.txt" >&2; fail "wine: the second signed update found the bank changed"; }
[ "$(grep -c . <<<"$requests")" = 1 ] && grep -q 'GET /qev/preset-bank/qev-preset-bank-index.json.sig ' <<<"$requests" ||
  fail "wine: the second signed update asked for more than the index's signature: $requests"
diff -r "$work/wine/device/speaker-presets" "$signed/device/speaker-presets" >&2 || fail "wine: the signed download converted to other files"
echo "windows check: download: the signed bank installed under Wine with its trusted key (its index sent compressed), and found unchanged by its signature alone"
