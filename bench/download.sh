#!/usr/bin/env bash
# Times `download` over a delayed network against curl fetching the same
# files, and prints markdown tables.
#
#   bash bench/download.sh           every case (see "Cases" below), about
#                                    20 minutes
#   bash bench/download.sh --quick   one run each, no 1,000-preset bank at
#                                    50 ms, concurrency 1, 8 and 32 on the
#                                    100-preset bank: about 4 minutes
#
# As root: it makes network namespaces and TUN devices.
#
# The network: two network namespaces, a client and a server, each with one
# TUN device (10.213.0.2/24 and 10.213.0.1/24). qev_tun_delay_relay
# (bench/tun_delay_relay.cpp) copies every packet from one device to the
# other after half the round trip, in both directions, so a TCP handshake
# takes one round trip; the link has no rate limit and no loss. The relay
# runs under SCHED_FIFO and reports at the end how late it let packets go.
# TCP in both namespaces uses CONGESTION_CONTROL (default reno: on a link
# without loss it does plain slow start like cubic, Linux's default, which
# a namespace may only pick when the host allows it; bbr, where it is the
# host's choice, paces each response over several milliseconds, which
# favours many connections over one). nginx
# (`daemon off; master_process off;`, one worker) serves the bank from the
# server namespace at http://10.213.0.1:8080 (HTTP/1.1) and
# https://10.213.0.1:8443 (`ssl http2`, a certificate from a CA the script
# makes with openssl); the tool and curl run in the client namespace
# (nsenter), the tool trusting the CA through the host's `ca_file`. The
# namespaces, devices, nginx and the relay are made for the run and removed
# at its end, also when it fails or is interrupted. Needs root, /dev/net/tun,
# nginx, curl, openssl, jq, nsenter and /usr/bin/time.
#
# Cases: round trips RTTS (default "20 50" ms) x banks BANKS (default
# "100 1000" presets, 4 channel files of 4 KiB each, made by
# qev_bank_generator and the tool's `create`) x PROTOCOLS (default
# "http1 h2": HTTP/1.1 over plain http, HTTP/2 over TLS). In each case the
# same manifest and bundles are fetched by
#   tool         QEV_PRESET_BUNDLE_WIZARD download (fetch and convert);
#                its fetch is the total less `convert` of the same bank,
#                timed on its own (no network) beforehand
#   curl 1 conn  one curl process fetching every URL of a --config list one
#                after another, reusing its connection
#                (CURL_SERIAL=0 skips it)
#   curl xN      the same with --parallel --parallel-max N, for each N of
#                CURL_PARALLELS (default "16 32 64 100"; over HTTP/2 curl
#                carries them as streams of one connection)
# Then the tool alone with QEV_DOWNLOAD_CONCURRENCY set to each of
# SWEEP_LEVELS (default "1 8 32 64 100 128") on the SWEEP_BANK (default 1000)
# bank at SWEEP_RTT (default 20) ms, both protocols (SWEEP=0 skips it).
# Then what checking a signed bank costs (SIGNED=0 skips it): the
# SIGNED_BANK (default 1000) bank at SIGNED_RTT (default 20) ms over
# SIGNED_PROTOCOLS (default "http1"), downloaded as made by `create` (no
# index: the tool asks for one and gets a 404) and, signed by the tool's
# `sign` with an Ed25519 key made by openssl, with the host's `trusted_key`
# set to its public key (index and signature checked, every bundle hashed
# and compared). The two alternate, REPEAT_SIGNED (default 5) runs each, so
# that a change of the machine's load weighs on both alike. With
# TOOL_BEFORE (another build's tool, say of the commit before a change), its
# two runs join each round, the four in an order that turns from round to
# round.
# Then keeping a device folder current (SYNC=0 skips it): the SYNC_BANK
# (default 1000) bank at SYNC_RTT (default 20) ms over HTTP/1.1, plain and
# signed (as above): a full download into a fresh folder, then
# `download --update` of the unchanged bank into the folder it filled (its
# wall time, and from nginx's log its requests, of them for bundles: none
# expected); one curl process fetching the manifest, and the manifest, index
# and signature at once; the tool's start-up (`--version`, and `convert` of
# an empty folder into an empty one: configuration, logs, nothing to do).
# The update is also given in round trips beyond that start-up. With
# TOOL_BEFORE (say a build from before the record of installed presets),
# its full downloads join each round, for the record's cost on a full run.
# REPEAT_SYNC (default 5) rounds, every run once each, in an order that
# turns from round to round. BANKS="" or RTTS="" skips the first cases, to
# run one of the later ones alone.
#
# Each figure is the median of REPEAT runs (default 3), or of REPEAT_CHEAP
# (default 5) when the first run took less than CHEAP_SECONDS (default 10).
# Wall time is taken around the process (nsenter, /usr/bin/time and timeout
# add about 2 ms); CPU (user + sys) and peak RSS come from /usr/bin/time. The
# "conns" column counts the distinct connections nginx served the run on.
# Every run starts after `sync` with a fresh output folder, and every run is
# checked: the tool's exit code and converted files (against `convert` of
# the same bank), curl's files (against the bank's bytes), and nginx's log
# (one 200 response per file, in the expected protocol). The figures are
# printed, never judged.
#
# Environment: TOOL (default <repo>/build/app/QEV_PRESET_BUNDLE_WIZARD; it
# is copied into the work folder first, so a rebuild during the run changes
# nothing), BUILD_DIR (default <repo>/build-bench-dl, where the generator and
# the relay are configured and built with QEV_BUILD_BENCHMARKS=ON unless
# SKIP_BUILD=1), WORK (default a new folder under /tmp, removed at the end
# unless KEEP=1; every run of the tool is a line of tool-runs.txt there),
# COMPRESS_INDEX (default 1: nginx sends .json, the bank index, gzip-
# compressed to a client that asks for it, as a keeper's server should;
# br: brotli to a client that takes it, else gzip, through Debian's
# libnginx-mod-http-brotli-filter; 0: as it lies), and the variables named
# above.

set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build-bench-dl}"
TOOL_SOURCE="${TOOL:-$REPO/build/app/QEV_PRESET_BUNDLE_WIZARD}"
RTTS="${RTTS-20 50}"
BANKS="${BANKS-100 1000}"
PROTOCOLS="${PROTOCOLS:-http1 h2}"
REPEAT="${REPEAT:-3}"
REPEAT_CHEAP="${REPEAT_CHEAP:-5}"
CHEAP_SECONDS="${CHEAP_SECONDS:-10}"
SWEEP="${SWEEP:-1}"
SWEEP_LEVELS="${SWEEP_LEVELS:-1 8 32 64 100 128}"
SWEEP_BANK="${SWEEP_BANK:-1000}"
SWEEP_RTT="${SWEEP_RTT:-20}"
CURL_PARALLELS="${CURL_PARALLELS:-16 32 64 100}"
CURL_SERIAL="${CURL_SERIAL:-1}"
SIGNED="${SIGNED:-1}"
SIGNED_BANK="${SIGNED_BANK:-1000}"
SIGNED_RTT="${SIGNED_RTT:-20}"
SIGNED_PROTOCOLS="${SIGNED_PROTOCOLS:-http1}"
REPEAT_SIGNED="${REPEAT_SIGNED:-5}"
SYNC="${SYNC:-1}"
SYNC_BANK="${SYNC_BANK:-1000}"
SYNC_RTT="${SYNC_RTT:-20}"
REPEAT_SYNC="${REPEAT_SYNC:-5}"
CONGESTION_CONTROL="${CONGESTION_CONTROL:-reno}"
COMPRESS_INDEX="${COMPRESS_INDEX:-1}"
CHANNELS=4
CHANNEL_BYTES=4096
# Cases skipped by --quick: "<presets>@<rtt>".
SKIP_CASES=""
QUICK=0
for argument in "$@"; do
  case "$argument" in
    --quick)
      QUICK=1
      REPEAT=1
      REPEAT_CHEAP=1
      SKIP_CASES="1000@50"
      SWEEP_LEVELS="1 8 32"
      SWEEP_BANK=100
      REPEAT_SIGNED=1
      SIGNED_BANK=100
      REPEAT_SYNC=1
      SYNC_BANK=100
      ;;
    *)
      echo "usage: bash bench/download.sh [--quick]" >&2
      exit 1
      ;;
  esac
done

SERVER_IP=10.213.0.1
CLIENT_IP=10.213.0.2
HTTP_PORT=8080
HTTPS_PORT=8443
NS_CLIENT="qevdl-client-$$"
NS_SERVER="qevdl-server-$$"
DEV_CLIENT=qevdl-c
DEV_SERVER=qevdl-s
# A run of the tool over a broken setup would wait for its timeouts; this
# bounds every measured process.
RUN_LIMIT_SECONDS=900

fail() {
  echo "download.sh: $*" >&2
  exit 1
}
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

[[ $(id -u) == 0 ]] || fail "needs root (network namespaces and TUN devices)"
[[ -c /dev/net/tun ]] || fail "no /dev/net/tun"
for tool in ip nsenter setsid nginx curl openssl jq timeout /usr/bin/time; do
  command -v "$tool" >/dev/null || fail "missing: $tool"
done
[[ -x "$TOOL_SOURCE" ]] || fail "no tool at $TOOL_SOURCE (cmake --build build)"

if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$BUILD_DIR" --target qev_bank_generator qev_tun_delay_relay >/dev/null
fi
GENERATOR="$BUILD_DIR/bench/qev_bank_generator"
RELAY="$BUILD_DIR/bench/qev_tun_delay_relay"

WORK="${WORK:-$(mktemp -d /tmp/qev-bench-dl.XXXXXX)}"
mkdir -p "$WORK"
NGINX_PID=""
RELAY_PID=""

# Stops what the script started and removes the namespaces; safe to call
# more than once.
net_down() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
  if [[ -n "$RELAY_PID" ]]; then
    kill "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
    RELAY_PID=""
  fi
  ip netns del "$NS_CLIENT" 2>/dev/null || true
  ip netns del "$NS_SERVER" 2>/dev/null || true
}
cleanup() {
  net_down
  if [[ "${KEEP:-0}" != 1 ]]; then
    rm -rf "$WORK"
  else
    echo "work folder kept: $WORK" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_client() { nsenter --net="/run/netns/$NS_CLIENT" "$@"; }

# The tool as it is now; a rebuild in the meantime changes nothing here.
TOOL="$WORK/QEV_PRESET_BUNDLE_WIZARD"
cp "$TOOL_SOURCE" "$TOOL"
TOOL_STAMP="$(date -r "$TOOL_SOURCE" '+%Y-%m-%d %H:%M'), sha256 $(sha256sum "$TOOL" | cut -c1-12)"
# The tools of the signed case: this one, and the one before when given.
SIGNED_TOOLS=("$TOOL")
SIGNED_TOOL_NAMES=("this build")
if [[ -n "${TOOL_BEFORE:-}" ]]; then
  [[ -x "$TOOL_BEFORE" ]] || fail "no tool at TOOL_BEFORE=$TOOL_BEFORE"
  cp "$TOOL_BEFORE" "$WORK/QEV_PRESET_BUNDLE_WIZARD.before"
  SIGNED_TOOLS+=("$WORK/QEV_PRESET_BUNDLE_WIZARD.before")
  SIGNED_TOOL_NAMES+=("before")
fi
PASS_PHRASE=bench-download
export QEV_PRESET_PASSPHRASE="$PASS_PHRASE"
unset QEV_DOWNLOAD_CONCURRENCY
RUN_DIR="$WORK/cwd" # working folder of the tool: logs, temp_downloads
mkdir -p "$RUN_DIR"

# --- Certificates ------------------------------------------------------------------
TLS="$WORK/tls"
mkdir -p "$TLS"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=QEV Bench CA" -keyout "$TLS/ca.key" -out "$TLS/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$SERVER_IP" -keyout "$TLS/server.key" -out "$TLS/server.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\n' "$SERVER_IP" >"$TLS/server.ext"
openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial -days 2 \
  -extfile "$TLS/server.ext" -out "$TLS/server.pem" 2>/dev/null

# --- nginx ---------------------------------------------------------------------------
NGINX="$WORK/nginx"
WWW="$WORK/www"
mkdir -p "$NGINX/logs" "$WWW/qev"
ACCESS_LOG="$NGINX/logs/access.log"
BROTLI_MODULE=/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so
if [[ $COMPRESS_INDEX == br && ! -f $BROTLI_MODULE ]]; then
  fail "COMPRESS_INDEX=br needs nginx's brotli module ($BROTLI_MODULE: apt-get install libnginx-mod-http-brotli-filter)"
fi
cat >"$NGINX/nginx.conf" <<EOF
$([[ $COMPRESS_INDEX == br ]] && echo "load_module $BROTLI_MODULE;")
daemon off;
master_process off;
worker_processes 1;
pid $NGINX/nginx.pid;
error_log $NGINX/logs/error.log;
events { worker_connections 4096; }
http {
  log_format bench '\$connection \$server_protocol \$status \$body_bytes_sent \$uri';
  access_log $ACCESS_LOG bench;
  client_body_temp_path $NGINX/body;
  proxy_temp_path $NGINX/proxy;
  fastcgi_temp_path $NGINX/fastcgi;
  uwsgi_temp_path $NGINX/uwsgi;
  scgi_temp_path $NGINX/scgi;
  default_type application/octet-stream;
  types { application/json json; }
  gzip $([[ $COMPRESS_INDEX == 0 ]] && echo off || echo on);
  gzip_types application/json;
$([[ $COMPRESS_INDEX == br ]] && printf '  brotli on;\n  brotli_types application/json;\n')
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 300s;
  server {
    listen $SERVER_IP:$HTTP_PORT;
    listen $SERVER_IP:$HTTPS_PORT ssl http2;
    ssl_certificate $TLS/server.pem;
    ssl_certificate_key $TLS/server.key;
    root $WWW;
  }
}
EOF

# net_up <rtt ms>: namespaces, the relay between them, addresses, nginx.
net_up() {
  local rtt="$1"
  ip netns add "$NS_CLIENT"
  ip netns add "$NS_SERVER"
  : >"$WORK/relay.out"
  # The relay and nginx run in sessions of their own, so that Ctrl-C does
  # not take the network away under a run; the exit trap stops them.
  setsid "$RELAY" --netns-a "$NS_CLIENT" --dev-a "$DEV_CLIENT" --netns-b "$NS_SERVER" --dev-b "$DEV_SERVER" \
    --delay-us "$((rtt * 1000 / 2))" --realtime >"$WORK/relay.out" 2>"$WORK/relay-$rtt.err" &
  RELAY_PID=$!
  for ((i = 0; i < 100; i++)); do
    grep -q ready "$WORK/relay.out" && break
    kill -0 "$RELAY_PID" 2>/dev/null || { cat "$WORK/relay-$rtt.err" >&2; fail "the relay did not start"; }
    sleep 0.05
  done
  grep -q ready "$WORK/relay.out" || fail "the relay did not get ready"
  local ns dev address
  for side in client server; do
    if [[ $side == client ]]; then ns=$NS_CLIENT dev=$DEV_CLIENT address=$CLIENT_IP; else ns=$NS_SERVER dev=$DEV_SERVER address=$SERVER_IP; fi
    # No IPv6 on the link: its router and neighbour messages would only add
    # packets to it.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 ||
      fail "cannot turn IPv6 off in $ns"
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$CONGESTION_CONTROL" ||
      fail "congestion control $CONGESTION_CONTROL is not allowed in a namespace here (net.ipv4.tcp_allowed_congestion_control: $(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control))"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address/24" dev "$dev"
    ip -n "$ns" link set "$dev" up
  done
  # setsid and nsenter each become the next program, so the PID is nginx's.
  setsid nsenter --net="/run/netns/$NS_SERVER" /usr/sbin/nginx -p "$NGINX" -c "$NGINX/nginx.conf" \
    >>"$NGINX/logs/error.log" 2>&1 </dev/null &
  NGINX_PID=$!
  for ((i = 0; i < 100; i++)); do
    in_client curl -s -o /dev/null --max-time 2 "http://$SERVER_IP:$HTTP_PORT/" && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || { cat "$NGINX/logs/error.log" >&2; fail "nginx did not start"; }
    sleep 0.1
  done
  fail "nginx does not answer at http://$SERVER_IP:$HTTP_PORT/"
}

# The relay's own account of a round trip's runs (packets, drops, lateness).
relay_report() {
  local rtt="$1"
  sed "s/^/  $rtt ms: /" "$WORK/relay-$rtt.err" >>"$WORK/relay-report.txt"
}

# --- Banks ---------------------------------------------------------------------------
# make_bank <presets>: the bank folder served for that size, the reference
# of its converted output, and the URL lists of each protocol.
bank_dir() { echo "$WORK/bank-$1"; }
CONFIG_HTTP="$WORK/config-http/config.json"
CONFIG_HTTPS="$WORK/config-https/config.json"
# The same hosts with a trusted key, for the signed banks.
CONFIG_HTTP_SIGNED="$WORK/config-http-signed/config.json"
CONFIG_HTTPS_SIGNED="$WORK/config-https-signed/config.json"
SIGNING_KEY="$WORK/signing/bank-key.pem"
make_bank() {
  local n="$1" dir
  dir=$(bank_dir "$n")
  echo "== bank of $n presets: generating and creating" >&2
  "$GENERATOR" --presets "$n" --channels "$CHANNELS" --size "$CHANNEL_BYTES" --pass-phrase "$PASS_PHRASE" \
    --out "$dir/source" >/dev/null
  if [[ ! -f "$CONFIG_HTTP" ]]; then
    mkdir -p "$(dirname "$CONFIG_HTTP")" "$(dirname "$CONFIG_HTTPS")"
    jq --arg url "http://$SERVER_IP:$HTTP_PORT" '.cloud_hosts = [{url: $url}]' \
      "$dir/source/config/config.json" >"$CONFIG_HTTP"
    cp "$TLS/ca.pem" "$(dirname "$CONFIG_HTTPS")/ca.pem"
    jq --arg url "https://$SERVER_IP:$HTTPS_PORT" '.cloud_hosts = [{url: $url, ca_file: "ca.pem"}]' \
      "$dir/source/config/config.json" >"$CONFIG_HTTPS"
    mkdir -p "$(dirname "$SIGNING_KEY")"
    openssl genpkey -algorithm ed25519 -out "$SIGNING_KEY" 2>/dev/null
    chmod 600 "$SIGNING_KEY"
    local plain signed
    for plain in "$CONFIG_HTTP" "$CONFIG_HTTPS"; do
      [[ $plain == "$CONFIG_HTTP" ]] && signed=$CONFIG_HTTP_SIGNED || signed=$CONFIG_HTTPS_SIGNED
      mkdir -p "$(dirname "$signed")"
      cp -r "$(dirname "$plain")/." "$(dirname "$signed")/"
      openssl pkey -in "$SIGNING_KEY" -pubout -out "$(dirname "$signed")/bank.pub.pem"
      jq '.cloud_hosts[0].trusted_key = "bank.pub.pem"' "$plain" >"$signed"
    done
  fi
  (cd "$RUN_DIR" && "$TOOL" create -c "$dir/source/config/config.json" -i "$dir/source/presets" -o "$dir" \
    >"$WORK/create.log" 2>&1) || {
    tail -5 "$WORK/create.log" >&2
    fail "create of $n presets failed"
  }
  local bank="$dir/preset-bank"
  [[ -f "$bank/qev-preset-bank-manifest.bin" ]] || fail "create wrote no manifest"
  (cd "$bank" && find . -maxdepth 1 -name '*.qevspk' -printf '%P\n' | LC_ALL=C sort) >"$dir/bundles.txt"
  [[ $(wc -l <"$dir/bundles.txt") == "$n" ]] || fail "create wrote $(wc -l <"$dir/bundles.txt") bundles, not $n"
  # What a client must end up with: the manifest and every bundle.
  (cd "$bank" && sha256sum qev-preset-bank-manifest.bin && tr '\n' '\0' <"$dir/bundles.txt" | xargs -0 sha256sum) |
    LC_ALL=C sort -k2 >"$dir/files.sha256"
  # One curl --config list per protocol: the manifest first, then the bundles.
  local scheme port
  for scheme in http https; do
    [[ $scheme == http ]] && port=$HTTP_PORT || port=$HTTPS_PORT
    {
      echo "qev-preset-bank-manifest.bin"
      cat "$dir/bundles.txt"
    } | jq -R -r --arg base "$scheme://$SERVER_IP:$port/qev/preset-bank/" --arg out "$WORK/curl-out/" \
      '"url = \"" + $base + @uri + "\"\noutput = \"" + ($out + . | gsub("\\\\"; "\\\\") | gsub("\""; "\\\"")) + "\""' \
      >"$dir/curl-$scheme.cfg"
  done
  # The same bank signed: the same manifest and bundles, with the index and
  # its signature beside them.
  cp -r "$bank" "$dir/preset-bank-signed"
  (cd "$RUN_DIR" && "$TOOL" sign -c "$dir/source/config/config.json" -i "$dir/preset-bank-signed" \
    --key "$SIGNING_KEY" >"$WORK/sign.log" 2>&1) || {
    tail -5 "$WORK/sign.log" >&2
    fail "sign of $n presets failed"
  }
  [[ -f "$dir/preset-bank-signed/qev-preset-bank-index.json.sig" ]] || fail "sign wrote no signature"
  rm -rf "$dir/source/presets"
}

# checksum_tree <folder>: one sorted line per file, path and content hash;
# without the records a run keeps beside the presets (what it installed,
# the accepted bank version and its index and manifest, and their lock
# files), which name where the
# bank came from and so differ between convert and download.
checksum_tree() {
  (cd "$1" && find . -type f ! -path ./qev-installed-presets.json ! -path ./qev-installed-presets.json.lock \
    ! -path ./qev-preset-bank-versions.txt ! -path ./qev-preset-bank-versions.txt.lock \
    ! -path './qev-accepted-index-*' ! -path './qev-accepted-manifest-*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum)
}

# --- Measuring -------------------------------------------------------------------------
# measure <log> <command...>: runs the command in the client namespace from
# RUN_DIR; sets M_WALL (s), M_CPU (s), M_RSS (MB) and M_STATUS.
measure() {
  local log="$1"
  shift
  sync
  : >"$ACCESS_LOG"
  local start end
  start=$(date +%s%N)
  M_STATUS=0
  # timeout --foreground stays in the script's process group, so Ctrl-C
  # reaches the measured command too; it adds nothing /usr/bin/time sees
  # beyond a millisecond of CPU.
  (cd "$RUN_DIR" && nsenter --net="/run/netns/$NS_CLIENT" /usr/bin/time -f '%M %U %S' -o "$WORK/time.txt" \
    timeout --foreground "$RUN_LIMIT_SECONDS" "$@" >"$log" 2>&1 </dev/null) || M_STATUS=$?
  end=$(date +%s%N)
  take_measures "$start" "$end"
}

# take_measures <start ns> <end ns>: M_WALL from the two clock readings,
# M_CPU and M_RSS from /usr/bin/time's line in $WORK/time.txt.
take_measures() {
  local rss user sys
  read -r rss user sys < <(tail -1 "$WORK/time.txt")
  M_WALL=$(calc "($2 - $1) / 1e9" 3)
  M_CPU=$(calc "$user + $sys" 2)
  M_RSS=$(calc "$rss / 1024" 1)
}

# check_log <files> <protocol> [index 404s]: nginx served each file once
# with 200 over the protocol, and answered the given number of requests
# (default none) for the bank index with 404 (the tool asks for one where
# the bank has none); sets M_CONNS to the number of connections used.
check_log() {
  local files="$1" protocol="$2" missing="${3:-0}" expected
  [[ $protocol == h2 ]] && expected=HTTP/2.0 || expected=HTTP/1.1
  local served absent
  served=$(awk -v p="$expected" '$2 == p && $3 == 200' "$ACCESS_LOG" | wc -l)
  absent=$(awk -v p="$expected" '$2 == p && $3 == 404 && $5 ~ /\/qev-preset-bank-index\.json$/' "$ACCESS_LOG" | wc -l)
  [[ "$served" == "$files" && "$absent" == "$missing" && $(wc -l <"$ACCESS_LOG") == $((files + missing)) ]] ||
    fail "nginx served $served of $files files with 200 over $expected, $absent of $missing index requests with 404 ($(wc -l <"$ACCESS_LOG") requests): $(sort "$ACCESS_LOG" | awk '{print $2, $3}' | uniq -c | head -5 | tr '\n' ';')"
  M_CONNS=$(awk '{print $1}' "$ACCESS_LOG" | sort -u | wc -l)
}

# run_tool <n> <protocol> [concurrency] [signed]: one download; checks it.
# With "signed", of the signed bank (which the caller serves) with the
# trusted key.
run_tool() {
  local n="$1" protocol="$2" concurrency="${3:-}" signed="${4:-}" config=$CONFIG_HTTP dir
  dir=$(bank_dir "$n")
  [[ $protocol == h2 ]] && config=$CONFIG_HTTPS
  if [[ -n "$signed" ]]; then
    config=$CONFIG_HTTP_SIGNED
    [[ $protocol == h2 ]] && config=$CONFIG_HTTPS_SIGNED
  fi
  rm -rf "$WORK/tool-out"
  mkdir -p "$WORK/tool-out"
  if [[ -n "$concurrency" ]]; then
    measure "$WORK/tool.log" env QEV_DOWNLOAD_CONCURRENCY="$concurrency" "$TOOL" download -c "$config" -o "$WORK/tool-out"
  else
    measure "$WORK/tool.log" "$TOOL" download -c "$config" -o "$WORK/tool-out"
  fi
  [[ $M_STATUS == 0 ]] || {
    tail -5 "$WORK/tool.log" >&2
    fail "download ($n, $protocol${signed:+, signed}) ended with $M_STATUS"
  }
  echo "$(basename "$TOOL") $n $protocol ${concurrency:-default} ${signed:-unsigned} $M_WALL $M_CPU" >>"$WORK/tool-runs.txt"
  if [[ -n "$signed" ]]; then
    # The record of the accepted version, beside the presets.
    grep -q "^1 " "$WORK/tool-out/qev-preset-bank-versions.txt" ||
      fail "download ($n, $protocol, signed) kept no accepted version"
    check_log "$((n + 3))" "$protocol"
  else
    check_log "$((n + 1))" "$protocol" 1
  fi
  checksum_tree "$WORK/tool-out" | cmp -s - "$dir/convert.sha256" ||
    fail "download ($n, $protocol${signed:+, signed}) wrote other files than convert of the same bank"
}

# run_curl <n> <protocol> <parallel: 0, or transfers at once>: one curl
# process for every file.
run_curl() {
  local n="$1" protocol="$2" parallel="$3" dir scheme=http options=(--http1.1)
  dir=$(bank_dir "$n")
  if [[ $protocol == h2 ]]; then
    scheme=https
    options=(--http2 --cacert "$TLS/ca.pem")
  fi
  ((parallel)) && options+=(--parallel --parallel-max "$parallel")
  rm -rf "$WORK/curl-out"
  mkdir -p "$WORK/curl-out"
  measure "$WORK/curl.log" curl -sS --fail "${options[@]}" --config "$dir/curl-$scheme.cfg"
  [[ $M_STATUS == 0 ]] || {
    tail -5 "$WORK/curl.log" >&2
    fail "curl ($n, $protocol, parallel $parallel) ended with $M_STATUS"
  }
  (cd "$WORK/curl-out" && find . -maxdepth 1 -type f -printf '%P\0' | xargs -0 sha256sum) | LC_ALL=C sort -k2 |
    cmp -s - "$dir/files.sha256" || fail "curl ($n, $protocol) fetched other files than the bank's"
  check_log "$((n + 1))" "$protocol"
}

# take_median <runs...>: each run "wall cpu rss conns"; keeps the run with
# the median wall time in M_*, the spread of the walls in M_RANGE and the
# number of runs in M_RUNS.
take_median() {
  local sorted
  M_RUNS=$#
  sorted=$(printf '%s\n' "$@" | sort -n)
  read -r M_WALL M_CPU M_RSS M_CONNS < <(sed -n "$(((M_RUNS + 1) / 2))p" <<<"$sorted")
  M_RANGE="$(head -1 <<<"$sorted" | cut -d' ' -f1)–$(tail -1 <<<"$sorted" | cut -d' ' -f1)"
}

# repeat <runner args...>: the runner REPEAT times (REPEAT_CHEAP when the
# first run was short); keeps the run with the median wall time in M_*,
# and the spread of the walls in M_RANGE.
repeat() {
  local runs=() count="$REPEAT"
  "$@"
  runs+=("$M_WALL $M_CPU $M_RSS $M_CONNS")
  if awk "BEGIN { exit !($M_WALL < $CHEAP_SECONDS) }"; then
    count=$REPEAT_CHEAP
  fi
  for ((r = 1; r < count; r++)); do
    "$@"
    runs+=("$M_WALL $M_CPU $M_RSS $M_CONNS")
  done
  take_median "${runs[@]}"
}

load_now() { cut -d' ' -f1 /proc/loadavg; }
protocol_name() { [[ $1 == h2 ]] && echo "HTTP/2 TLS" || echo "HTTP/1.1"; }

# --- Keeping a device folder current ---------------------------------------------------
# sync_config <kind>: the configuration of the plain or of the signed bank
# (the latter with the trusted key). serve_bank <n> <kind>: serves that bank.
sync_config() { if [[ $1 == signed ]]; then echo "$CONFIG_HTTP_SIGNED"; else echo "$CONFIG_HTTP"; fi; }
serve_bank() {
  local dir
  dir=$(bank_dir "$1")
  if [[ $2 == signed ]]; then
    ln -sfn "$dir/preset-bank-signed" "$WWW/qev/preset-bank"
  else
    ln -sfn "$dir/preset-bank" "$WWW/qev/preset-bank"
  fi
}

# run_update <n> <kind>: download --update of the same, unchanged bank into
# the folder the full download before it filled; checks that every preset
# was up to date and no file changed, and sets U_REQUESTS (requests nginx
# answered) and U_BUNDLES (of them, for bundles) from its log.
run_update() {
  local n="$1" kind="$2" dir
  dir=$(bank_dir "$n")
  measure "$WORK/update.log" "$TOOL" download -c "$(sync_config "$kind")" -o "$WORK/tool-out" --update
  [[ $M_STATUS == 0 ]] || {
    tail -5 "$WORK/update.log" >&2
    fail "download --update ($n, $kind) ended with $M_STATUS"
  }
  echo "$(basename "$TOOL") $n http1 update $kind $M_WALL $M_CPU" >>"$WORK/tool-runs.txt"
  grep -qF "$n presets up to date, 0 fetched" "$WORK/update.log" || {
    tail -5 "$WORK/update.log" >&2
    fail "download --update ($n, $kind) did not find every preset up to date"
  }
  checksum_tree "$WORK/tool-out" | cmp -s - "$dir/convert.sha256" ||
    fail "download --update ($n, $kind) left other files than convert of the same bank"
  U_REQUESTS=$(wc -l <"$ACCESS_LOG")
  U_BUNDLES=$(awk '$5 ~ /\.qevspk$/' "$ACCESS_LOG" | wc -l)
  M_CONNS=$(awk '{print $1}' "$ACCESS_LOG" | sort -u | wc -l)
}

# run_bank_head <kind>: one curl process fetching what a download must have
# before it knows what to fetch: the manifest (plain), or the manifest, the
# index and its signature at once (signed).
run_bank_head() {
  local kind="$1" base="http://$SERVER_IP:$HTTP_PORT/qev/preset-bank" names=(qev-preset-bank-manifest.bin) name
  local arguments=()
  [[ $kind == signed ]] && names+=(qev-preset-bank-index.json qev-preset-bank-index.json.sig)
  rm -rf "$WORK/curl-out"
  mkdir -p "$WORK/curl-out"
  for name in "${names[@]}"; do
    arguments+=("$base/$name" -o "$WORK/curl-out/$name")
  done
  measure "$WORK/curl.log" curl -sS --fail --http1.1 --parallel --parallel-max 16 "${arguments[@]}"
  [[ $M_STATUS == 0 ]] || {
    tail -5 "$WORK/curl.log" >&2
    fail "curl of the $kind bank's manifest ended with $M_STATUS"
  }
  check_log "${#names[@]}" http1
}

# run_startup <version|empty>: the tool's start-up, either printing its
# version, or converting an empty folder into an empty one (it reads the
# configuration, sets up its logs and the record's folder, and finds
# nothing to do).
run_startup() {
  if [[ $1 == version ]]; then
    measure "$WORK/startup.log" "$TOOL" --version
  else
    rm -rf "$WORK/empty-in" "$WORK/empty-out"
    mkdir -p "$WORK/empty-in" "$WORK/empty-out"
    measure "$WORK/startup.log" "$TOOL" convert -c "$CONFIG_HTTP" -i "$WORK/empty-in" -o "$WORK/empty-out"
  fi
  [[ $M_STATUS == 0 ]] || {
    tail -5 "$WORK/startup.log" >&2
    fail "the tool's start-up ($1) ended with $M_STATUS"
  }
  M_CONNS=0
}

# sync_case <rtt>: the SYNC_BANK bank, plain and signed, over HTTP/1.1: a
# full download into a fresh folder, followed by download --update of the
# unchanged bank into the folder it filled; curl of the manifest (and of the
# index and signature); the tool's start-up; and with TOOL_BEFORE the same
# full downloads by the other build. Each round runs everything once, in an
# order that turns from round to round.
sync_case() {
  local rtt="$1" n="$SYNC_BANK" this_tool="$TOOL" r k count what a b kind startup load
  echo "== $rtt ms, $n presets, http1: full download, then download --update of the unchanged bank" >&2
  load=$(load_now)
  # Per run ("full <tool> <kind>", "update <kind>", "head <kind>",
  # "startup <how>"): its lines "wall cpu rss conns"; per kind: each
  # update's "requests/bundle requests", and each round's full download by
  # this build against the one before.
  local -A sync_runs=() requests=() ratios=() round=()
  local items=()
  for t in "${!SIGNED_TOOLS[@]}"; do
    items+=("full $t plain" "full $t signed")
  done
  items+=("head plain" "head signed" "startup version" "startup empty")
  for ((r = 0; r < REPEAT_SYNC; r++)); do
    count=${#items[@]}
    for ((k = 0; k < count; k++)); do
      read -r what a b <<<"${items[$(((k + r) % count))]}"
      case $what in
        full)
          TOOL=${SIGNED_TOOLS[$a]}
          serve_bank "$n" "$b"
          if [[ $b == signed ]]; then run_tool "$n" http1 "" signed; else run_tool "$n" http1; fi
          sync_runs["full $a $b"]+="$M_WALL $M_CPU $M_RSS $M_CONNS"$'\n'
          round["$a $b"]=$M_WALL
          if ((a == 0)); then
            [[ -f "$WORK/tool-out/qev-installed-presets.json" ]] ||
              fail "download ($n, $b) kept no record of what it installed"
            run_update "$n" "$b"
            sync_runs["update $b"]+="$M_WALL $M_CPU $M_RSS $M_CONNS"$'\n'
            requests[$b]+="$U_REQUESTS/$U_BUNDLES "
          fi
          TOOL=$this_tool
          ;;
        head)
          serve_bank "$n" "$a"
          run_bank_head "$a"
          sync_runs["head $a"]+="$M_WALL $M_CPU $M_RSS $M_CONNS"$'\n'
          ;;
        startup)
          run_startup "$a"
          sync_runs["startup $a"]+="$M_WALL $M_CPU $M_RSS $M_CONNS"$'\n'
          ;;
      esac
    done
    if ((${#SIGNED_TOOLS[@]} > 1)); then
      for kind in plain signed; do
        ratios[$kind]+="$(calc "(${round["0 $kind"]} / ${round["1 $kind"]} - 1) * 100" 1) "
      done
    fi
  done
  # sync_median <run>: the median run of <run> in M_*.
  sync_median() {
    local lines
    mapfile -t lines < <(printf '%s' "${sync_runs[$1]}")
    take_median "${lines[@]}"
  }
  # sync_row <label> <run> <requests> <start-up s or "">: a line of the table;
  # with a start-up, the wall time beyond it in round trips.
  sync_row() {
    sync_median "$2"
    local beyond="–"
    [[ -n "$4" ]] && beyond=$(calc "($M_WALL - $4) * 1000 / $rtt" 1)
    printf '| %s | %s | %s (%s) | %s | %s | %s | %s |\n' "$1" "$M_RUNS" "$M_WALL" "$M_RANGE" "$M_CPU" "$M_RSS" "$3" \
      "$beyond" >>"$SYNC_TABLE"
  }
  sync_median "startup empty"
  startup=$M_WALL
  sync_row "tool --version" "startup version" "–" ""
  sync_row "tool start-up: convert of an empty folder" "startup empty" "–" ""
  sync_row "curl: manifest" "head plain" 1 0
  sync_row "curl: manifest, index, signature at once" "head signed" 3 0
  for kind in plain signed; do
    sync_row "tool: full download, $kind" "full 0 $kind" "$([[ $kind == signed ]] && echo $((n + 3)) || echo $((n + 2)))" \
      "$startup"
    sync_row "tool: download --update, unchanged, $kind" "update $kind" \
      "$(tr ' ' '\n' <<<"${requests[$kind]}" | grep . | sort | uniq -c | awk '{ printf "%s%s (%s bundles) ×%s", s, substr($2, 1, index($2, "/") - 1), substr($2, index($2, "/") + 1), $1; s = ", " }')" \
      "$startup"
  done
  if ((${#SIGNED_TOOLS[@]} > 1)); then
    local this_median
    for kind in plain signed; do
      sync_median "full 0 $kind"
      this_median=$M_WALL
      local this_line="$M_WALL ($M_RANGE) | $M_CPU"
      sync_median "full 1 $kind"
      printf '| %s | %s | %s | %s (%s) | %s | %s %% | %s %% (%s) | %s–%s |\n' "$kind" "$M_RUNS" "$this_line" "$M_WALL" \
        "$M_RANGE" "$M_CPU" "$(calc "($this_median / $M_WALL - 1) * 100" 1)" \
        "$(tr ' ' '\n' <<<"${ratios[$kind]}" | grep . | sort -g | sed -n "$(((M_RUNS + 1) / 2))p")" "${ratios[$kind]% }" \
        "$load" "$(load_now)" >>"$SYNC_RECORD_TABLE"
    done
  fi
}

# --- Runs ------------------------------------------------------------------------------
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date +%s)
TABLE="$WORK/table.md"
SWEEP_TABLE="$WORK/sweep.md"
SIGNED_TABLE="$WORK/signed.md"
SYNC_TABLE="$WORK/sync.md"
SYNC_RECORD_TABLE="$WORK/sync-record.md"
CONVERT_TABLE="$WORK/convert.md"
: >"$TABLE"
: >"$SWEEP_TABLE"
: >"$SIGNED_TABLE"
: >"$SYNC_TABLE"
: >"$SYNC_RECORD_TABLE"
: >"$CONVERT_TABLE"
: >"$WORK/relay-report.txt"
: >"$WORK/connect.txt"
declare -A CONVERT_WALL

needed_banks="$BANKS"
if [[ "$SWEEP" == 1 && " $needed_banks " != *" $SWEEP_BANK "* ]]; then
  needed_banks="$needed_banks $SWEEP_BANK"
fi
if [[ "$SIGNED" == 1 && " $needed_banks " != *" $SIGNED_BANK "* ]]; then
  needed_banks="$needed_banks $SIGNED_BANK"
fi
if [[ "$SYNC" == 1 && " $needed_banks " != *" $SYNC_BANK "* ]]; then
  needed_banks="$needed_banks $SYNC_BANK"
fi
for n in $needed_banks; do
  make_bank "$n"
  dir=$(bank_dir "$n")
  # convert of the same bank, without the network: the tool's share of a
  # download that is not fetching.
  echo "== bank of $n presets: convert" >&2
  convert_once() {
    rm -rf "$WORK/convert-out"
    mkdir -p "$WORK/convert-out"
    sync
    local start end
    start=$(date +%s%N)
    (cd "$RUN_DIR" && /usr/bin/time -f '%M %U %S' -o "$WORK/time.txt" \
      "$TOOL" convert -c "$CONFIG_HTTP" -i "$dir/preset-bank" -o "$WORK/convert-out" >"$WORK/convert.log" 2>&1) ||
      fail "convert of $n presets failed"
    end=$(date +%s%N)
    take_measures "$start" "$end"
    M_CONNS=0
  }
  repeat convert_once
  checksum_tree "$WORK/convert-out" >"$dir/convert.sha256"
  [[ $(wc -l <"$dir/convert.sha256") == $((2 * n * CHANNELS)) ]] || fail "convert wrote an unexpected file count"
  CONVERT_WALL[$n]=$M_WALL
  printf '| %s×%s×4 KiB | %s | %s (%s) | %s | %s |\n' "$n" "$CHANNELS" "$M_RUNS" "$M_WALL" "$M_RANGE" "$M_CPU" \
    "$M_RSS" >>"$CONVERT_TABLE"
done

# case_runs <presets> <rtt>: whether the case runs (--quick skips some).
case_runs() { [[ " $SKIP_CASES " != *" $1@$2 "* ]]; }

rtts_needed="$RTTS"
if [[ "$SWEEP" == 1 && " $rtts_needed " != *" $SWEEP_RTT "* ]]; then
  rtts_needed="$rtts_needed $SWEEP_RTT"
fi
if [[ "$SIGNED" == 1 && " $rtts_needed " != *" $SIGNED_RTT "* ]]; then
  rtts_needed="$rtts_needed $SIGNED_RTT"
fi
if [[ "$SYNC" == 1 && " $rtts_needed " != *" $SYNC_RTT "* ]]; then
  rtts_needed="$rtts_needed $SYNC_RTT"
fi
for rtt in $rtts_needed; do
  echo "== round trip $rtt ms: setting up" >&2
  net_up "$rtt"
  # What the link gives: TCP connect time (one round trip), median of 5.
  connects=$(for ((i = 0; i < 5; i++)); do
    in_client curl -s -o /dev/null -w '%{time_connect}\n' "http://$SERVER_IP:$HTTP_PORT/"
  done | sort -n | sed -n 3p)
  echo "$rtt ms: TCP connect $(calc "$connects * 1000" 1) ms (median of 5)" >>"$WORK/connect.txt"

  if [[ " $RTTS " == *" $rtt "* ]]; then
    for n in $BANKS; do
      case_runs "$n" "$rtt" || continue
      dir=$(bank_dir "$n")
      ln -sfn "$dir/preset-bank" "$WWW/qev/preset-bank"
      for protocol in $PROTOCOLS; do
        label="| $rtt ms | $n | $(protocol_name "$protocol")"
        load=$(load_now)
        echo "== $rtt ms, $n presets, $protocol: tool" >&2
        repeat run_tool "$n" "$protocol"
        fetch=$(calc "$M_WALL - ${CONVERT_WALL[$n]}" 3)
        printf '%s | tool download | %s | %s (%s) | %s | %s | %s | %s | %s |\n' "$label" "$M_RUNS" "$M_WALL" \
          "$M_RANGE" "$fetch" "$M_CONNS" "$M_CPU" "$M_RSS" "$load" >>"$TABLE"
        if ((CURL_SERIAL)); then
          echo "== $rtt ms, $n presets, $protocol: curl, one connection" >&2
          load=$(load_now)
          repeat run_curl "$n" "$protocol" 0
          printf '%s | curl, 1 connection | %s | %s (%s) | %s | %s | %s | %s | %s |\n' "$label" "$M_RUNS" "$M_WALL" \
            "$M_RANGE" "$M_WALL" "$M_CONNS" "$M_CPU" "$M_RSS" "$load" >>"$TABLE"
        fi
        for parallel in $CURL_PARALLELS; do
          echo "== $rtt ms, $n presets, $protocol: curl --parallel-max $parallel" >&2
          load=$(load_now)
          repeat run_curl "$n" "$protocol" "$parallel"
          printf '%s | curl --parallel-max %s | %s | %s (%s) | %s | %s | %s | %s | %s |\n' "$label" "$parallel" \
            "$M_RUNS" "$M_WALL" "$M_RANGE" "$M_WALL" "$M_CONNS" "$M_CPU" "$M_RSS" "$load" >>"$TABLE"
        done
      done
    done
  fi

  if [[ "$SWEEP" == 1 && "$rtt" == "$SWEEP_RTT" ]]; then
    dir=$(bank_dir "$SWEEP_BANK")
    ln -sfn "$dir/preset-bank" "$WWW/qev/preset-bank"
    for protocol in $PROTOCOLS; do
      for level in $SWEEP_LEVELS; do
        echo "== $rtt ms, $SWEEP_BANK presets, $protocol: tool, QEV_DOWNLOAD_CONCURRENCY=$level" >&2
        load=$(load_now)
        repeat run_tool "$SWEEP_BANK" "$protocol" "$level"
        fetch=$(calc "$M_WALL - ${CONVERT_WALL[$SWEEP_BANK]}" 3)
        printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s |\n' "$(protocol_name "$protocol")" "$level" \
          "$M_RUNS" "$M_WALL" "$M_RANGE" "$fetch" "$M_CONNS" "$M_CPU" "$M_RSS" "$load" >>"$SWEEP_TABLE"
      done
    done
  fi
  if [[ "$SIGNED" == 1 && "$rtt" == "$SIGNED_RTT" ]]; then
    dir=$(bank_dir "$SIGNED_BANK")
    this_tool=$TOOL
    for protocol in $SIGNED_PROTOCOLS; do
      echo "== $rtt ms, $SIGNED_BANK presets, $protocol: tool, unsigned and signed with the trusted key" >&2
      load=$(load_now)
      # Per tool and kind ("<tool> plain", "<tool> signed"): the runs; per
      # tool: each round's signed wall against its unsigned one.
      declare -A signed_runs=() ratios=()
      declare -A round_wall=()
      runs_per_round=()
      for t in "${!SIGNED_TOOLS[@]}"; do
        runs_per_round+=("$t plain" "$t signed")
      done
      for ((r = 0; r < REPEAT_SIGNED; r++)); do
        count=${#runs_per_round[@]}
        for ((k = 0; k < count; k++)); do
          read -r t kind <<<"${runs_per_round[$(((k + r) % count))]}"
          TOOL=${SIGNED_TOOLS[$t]}
          if [[ $kind == plain ]]; then
            ln -sfn "$dir/preset-bank" "$WWW/qev/preset-bank"
            run_tool "$SIGNED_BANK" "$protocol"
          else
            ln -sfn "$dir/preset-bank-signed" "$WWW/qev/preset-bank"
            run_tool "$SIGNED_BANK" "$protocol" "" signed
          fi
          signed_runs["$t $kind"]+="$M_WALL $M_CPU $M_RSS $M_CONNS"$'\n'
          round_wall["$t $kind"]=$M_WALL
        done
        for t in "${!SIGNED_TOOLS[@]}"; do
          ratios[$t]+="$(calc "(${round_wall["$t signed"]} / ${round_wall["$t plain"]} - 1) * 100" 1) "
        done
      done
      TOOL=$this_tool
      for t in "${!SIGNED_TOOLS[@]}"; do
        mapfile -t runs < <(printf '%s' "${signed_runs["$t plain"]}")
        take_median "${runs[@]}"
        plain="$M_WALL ($M_RANGE) | $M_CPU"
        plain_median=$M_WALL
        mapfile -t runs < <(printf '%s' "${signed_runs["$t signed"]}")
        take_median "${runs[@]}"
        paired=$(tr ' ' '\n' <<<"${ratios[$t]}" | grep . | sort -g | sed -n "$(((M_RUNS + 1) / 2))p")
        printf '| %s | %s | %s | %s | %s | %s (%s) | %s | %s %% | %s %% (%s) | %s–%s |\n' "${SIGNED_TOOL_NAMES[$t]}" \
          "$(protocol_name "$protocol")" "$SIGNED_BANK" "$M_RUNS" "$plain" "$M_WALL" "$M_RANGE" "$M_CPU" \
          "$(calc "($M_WALL / $plain_median - 1) * 100" 1)" "$paired" "${ratios[$t]% }" "$load" "$(load_now)" \
          >>"$SIGNED_TABLE"
      done
      unset signed_runs ratios round_wall
    done
  fi
  if [[ "$SYNC" == 1 && "$rtt" == "$SYNC_RTT" ]]; then
    sync_case "$rtt"
  fi
  net_down
  relay_report "$rtt"
done

# --- Report ----------------------------------------------------------------------------
ELAPSED=$(($(date +%s) - STARTED))
echo
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r); work folder on $(awk -v d="$WORK" '$2 == "/" || index(d, $2) == 1 { o = $3 " (" $4 ")" } END { print o }' /proc/mounts)"
echo "Tool: $TOOL_SOURCE (built $TOOL_STAMP)"
echo "Load average (1, 5, 15 min): $LOAD_BEFORE at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $((ELAPSED / 60)) min $((ELAPSED % 60)) s in all"
echo "Link: $(tr '\n' ';' <"$WORK/connect.txt" | sed 's/;$//; s/;/; /g'); TCP congestion control $CONGESTION_CONTROL (the host's: $(cat /proc/sys/net/ipv4/tcp_congestion_control))"
((QUICK)) && echo "--quick: one run each; skipped: $SKIP_CASES (presets@ms)"
echo
echo "Fetch = wall less the bank's convert time below (tool), or wall (curl). conns: connections nginx served the run on. CPU: user + sys of the client process. load: 1-minute load average when the case started."
echo
echo "| RTT | presets | protocol | client | runs | wall s, median (range) | fetch s | conns | CPU s | RSS MB | load |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
cat "$TABLE"
echo
echo "convert of the same banks (no network):"
echo
echo "| bank | runs | wall s, median (range) | CPU s | RSS MB |"
echo "|---|---|---|---|---|"
cat "$CONVERT_TABLE"
if [[ "$SWEEP" == 1 ]]; then
  echo
  echo "Tool with QEV_DOWNLOAD_CONCURRENCY, $SWEEP_BANK presets, $SWEEP_RTT ms:"
  echo
  echo "| protocol | concurrency | runs | wall s, median (range) | fetch s | conns | CPU s | RSS MB | load |"
  echo "|---|---|---|---|---|---|---|---|---|"
  cat "$SWEEP_TABLE"
fi
if [[ "$SIGNED" == 1 ]]; then
  echo
  echo "The $SIGNED_BANK-preset bank at $SIGNED_RTT ms, as made by create (the tool asks for an index and gets a 404) and signed, downloaded with the trusted key (index and signature checked, every bundle hashed), each round every run once, in an order that turns from round to round:"
  echo
  ((${#SIGNED_TOOLS[@]} > 1)) && echo "Before: $TOOL_BEFORE (built $(date -r "$TOOL_BEFORE" '+%Y-%m-%d %H:%M'))"
  echo
  echo "| tool | protocol | presets | runs each | unsigned: wall s, median (range) | CPU s | signed, trusted key: wall s, median (range) | CPU s | signed against unsigned: medians | per round, median (each) | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  cat "$SIGNED_TABLE"
fi
if [[ "$SYNC" == 1 ]]; then
  echo
  echo "The $SYNC_BANK-preset bank at $SYNC_RTT ms over HTTP/1.1, plain (the tool asks for an index and gets a 404) and signed (with the trusted key): a full download into a fresh folder, then download --update of the unchanged bank into that folder; each round every run once, in an order that turns from round to round. Beyond start-up: (wall - the tool's start-up, or 0 for curl) / $SYNC_RTT ms. Requests: nginx's count for the run (for the update: requests (of them for bundles) × runs)."
  echo
  echo "| run | runs | wall s, median (range) | CPU s | RSS MB | requests | beyond start-up, round trips |"
  echo "|---|---|---|---|---|---|---|"
  cat "$SYNC_TABLE"
  if ((${#SIGNED_TOOLS[@]} > 1)); then
    echo
    echo "The record's cost on a full run: the same full downloads by this build and by TOOL_BEFORE=$TOOL_BEFORE (built $(date -r "$TOOL_BEFORE" '+%Y-%m-%d %H:%M')):"
    echo
    echo "| bank | runs each | this build: wall s, median (range) | CPU s | before: wall s, median (range) | CPU s | this against before: medians | per round, median (each) | load |"
    echo "|---|---|---|---|---|---|---|---|---|"
    cat "$SYNC_RECORD_TABLE"
  fi
fi
echo
echo "Relay (per round trip, over all its runs):"
cat "$WORK/relay-report.txt"
