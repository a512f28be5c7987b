#!/usr/bin/env bash
# create and convert under Wine give the same names and bytes as on Linux:
# the example bank, and a bank whose brands, families, models, preset names,
# channel file names, config folder and output folders hold non-ASCII
# letters. Bundles and manifests are compared field by field without their
# creation times (flatc prints them as JSON), the manifest's JSON copy as
# text (Windows ends its lines with CR LF); converted files, which depend
# only on the bundles, are compared byte for byte: the Linux bundles
# converted under Wine against the Linux conversion.
#
# Environment (scripts/check-windows.sh sets it): QEV_EXE, QEV_WINE,
# WINEPREFIX, QEV_WORK; QEV_LINUX_TOOL is the Linux build of the tool and
# QEV_FLATC the host's flatc.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
: "${QEV_EXE:?}" "${QEV_WINE:?}" "${WINEPREFIX:?}" "${QEV_WORK:?}" "${QEV_LINUX_TOOL:?}" "${QEV_FLATC:?}"

fail() {
  echo "windows check: round trip: $*" >&2
  exit 1
}

# The tool on one platform, run in `dir` (logs go to dir/logs): "linux" or
# "wine", then the mode and its options as Linux paths; under Wine every
# absolute path is handed over in its Windows form.
run_tool() {
  local platform=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  if [ "$platform" = linux ]; then
    (cd "$dir" && timeout 120 "$QEV_LINUX_TOOL" "$@" </dev/null >"$dir/console.txt" 2>&1)
  else
    local args=() arg
    for arg in "$@"; do
      if [[ "$arg" == /* ]]; then arg="Z:${arg//\//\\}"; fi
      args+=("$arg")
    done
    (cd "$dir" && timeout 120 "$QEV_WINE" "$QEV_EXE" "${args[@]}" </dev/null >"$dir/console.txt" 2>&1)
  fi || {
    cat "$dir/console.txt" >&2
    fail "$platform: $* failed"
  }
}

# The relative names of every file and folder under `dir`, sorted.
tree_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }

# A FlatBuffer file as JSON without its creation times.
json_of() {
  local root_type=$1 file=$2 out
  out=$(mktemp -d)
  "$QEV_FLATC" --json --strict-json --raw-binary --root-type "$root_type" -o "$out" \
    "$root/schemas/qev-presets.fbs" -- "$file" >/dev/null || fail "flatc cannot read $file"
  grep -v '"version_timestamp"' "$out"/*.json
  rm -rf "$out"
}

compare_banks() {
  local name=$1 linux=$2 wine=$3
  diff <(tree_of "$linux") <(tree_of "$wine") >&2 || fail "$name: the banks hold different names"
  local file relative type count=0
  while IFS= read -r -d '' file; do
    relative=${file#"$linux"/}
    case "$file" in
      *.qevspk) type=tolvek.qev.SpeakerPresetBundle ;;
      *.bin) type=tolvek.qev.SpeakerPresetManifest ;;
      *)
        # The manifest's JSON copy (and the empty lock file): text, which
        # Windows writes with CR LF line ends.
        cmp -s <(grep -v '"version_timestamp"' "$file") <(tr -d '\r' <"$wine/$relative" | grep -v '"version_timestamp"') ||
          fail "$name: $relative differs"
        count=$((count + 1))
        continue
        ;;
    esac
    cmp -s <(json_of "$type" "$file") <(json_of "$type" "$wine/$relative") || fail "$name: $relative differs"
    count=$((count + 1))
  done < <(find "$linux" -type f -print0)
  [ "$count" -gt 0 ] || fail "$name: the bank is empty"
  echo "$count"
}

compare_devices() {
  local name=$1 linux=$2 wine=$3
  diff <(tree_of "$linux") <(tree_of "$wine") >&2 || fail "$name: the device folders hold different names"
  # The record of installed presets names the bundle folder as each
  # platform spells it; everything else is the same byte for byte.
  diff -r -x 'qev-installed-presets.json' "$linux" "$wine" >&2 || fail "$name: converted files differ"
  find "$linux" -type f | wc -l
}

# One bank: create on both platforms, compare the banks; convert the Linux
# bank on both platforms, compare byte for byte; the Wine bank converts too.
# The outputs go to QEV_WORK/<folder>.
round_trip() {
  local name=$1 config=$2 input=$3 out=$QEV_WORK/$4
  local bank="preset-bank"
  # Temporary files of runs of another machine (its tag names no machine
  # here): one untouched for 25 hours is abandoned and goes at the next
  # create, on Windows too; a fresh one may still be written by its run and
  # stays.
  local abandoned=".qev-tmp-0123456789ab-999999999-0" live=".qev-tmp-0123456789ab-999999999-1"
  for platform in linux wine; do
    mkdir -p "$out/$platform/$bank"
    printf 'half a bundle' >"$out/$platform/$bank/$abandoned"
    touch -d '25 hours ago' "$out/$platform/$bank/$abandoned"
    printf 'a bundle being written' >"$out/$platform/$bank/$live"
    run_tool "$platform" "$out/$platform" create -c "$config" -i "$input" -o "$out/$platform"
    [ ! -e "$out/$platform/$bank/$abandoned" ] || fail "$name: $platform: create left $abandoned in the bank"
    [ -e "$out/$platform/$bank/$live" ] || fail "$name: $platform: create removed $live, another machine's live file"
    rm "$out/$platform/$bank/$live"
  done
  local bundles files
  bundles=$(compare_banks "$name" "$out/linux/$bank" "$out/wine/$bank")
  for platform in linux wine; do
    run_tool "$platform" "$out/convert-$platform" convert -c "$config" -i "$out/linux/$bank" \
      -o "$out/convert-$platform/device" --timestamp
  done
  files=$(compare_devices "$name" "$out/convert-linux/device" "$out/convert-wine/device")
  run_tool wine "$out/convert-own" convert -c "$config" -i "$out/wine/$bank" -o "$out/convert-own/device"
  diff <(tree_of "$out/convert-linux/device" | grep -v timestamp.txt) <(tree_of "$out/convert-own/device") >&2 ||
    fail "$name: the Wine bank converts to other names"
  diff <(tree_of "$out/convert-linux/logs") <(tree_of "$out/convert-wine/logs") >&2 ||
    fail "$name: the log files have other names"
  echo "windows check: round trip: $name: $bundles bank files and $files converted files equal on Linux and Wine"
}

round_trip examples "$root/examples/config.json" "$root/examples/presets" examples

# The non-ASCII bank: the Reef example renamed, in a folder, with a config
# file and into output folders whose names are outside every ANSI code
# page, and a logger with such a name.
intl=$QEV_WORK/intl-src/"München-ü"/"Łódź"
mkdir -p "$intl/presets"
python3 - "$root/examples/config.json" "$intl/config.json" "$root/examples/presets/reef-12" "$intl/presets" <<'PY'
import json, shutil, sys
config_in, config_out, reef, presets = sys.argv[1:]
config = json.load(open(config_in, encoding="utf-8"))
config["speaker_brands"].append("Hålden Sönic")
config["speaker_families"].append("Réef-Łódź")
config["speaker_models"].append("Köln 12 ü")
config["loggers"].append(dict(config["loggers"][0], name="Łódź-Ø"))
json.dump(config, open(config_out, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
metadata = json.load(open(f"{reef}/reef-12-main.json", encoding="utf-8"))
metadata.update(preset_name="Köln Ø Main", speaker_brand="Hålden Sönic", speaker_family="Réef-Łódź",
                speaker_model="Köln 12 ü", file_names=["Köln Ø.rqspkr"])
json.dump(metadata, open(f"{presets}/köln-ø.json", "w", encoding="utf-8"), ensure_ascii=False, indent=2)
for name in metadata["file_names"]:
    shutil.copyfile(f"{reef}/Reef 12 Main.rqspkr", f"{presets}/{name}")
PY
round_trip "non-ASCII bank" "$intl/config.json" "$intl/presets" "Ausgabe-Łódź-ü"
tree_of "$QEV_WORK/Ausgabe-Łódź-ü/wine" | grep -q 'logs/Łódź-Ø-LOG.txt' || fail "no log file Łódź-Ø-LOG.txt under Wine"
tree_of "$QEV_WORK/Ausgabe-Łódź-ü/convert-wine/device" | grep -q 'Köln' ||
  fail "the non-ASCII names did not reach the device folder"

# Signing under Wine: a private key that every user may read (Wine gives a
# file of mode 644 an access list that lets Everyone read it) is refused,
# one of its owner's alone signs, and Linux checks the signature. Then
# convert --update of the same bank twice: the second run finds every
# preset up to date.
sign_dir=$QEV_WORK/sign
mkdir -p "$sign_dir"
key=$sign_dir/bank-key.pem
openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null || fail "openssl could not make a key"
openssl pkey -in "$key" -pubout -out "$sign_dir/bank-key.pub.pem" 2>/dev/null || fail "openssl could not write the public key"
wine_bank=$QEV_WORK/examples/wine/preset-bank
chmod 644 "$key"
(cd "$sign_dir" && timeout 120 "$QEV_WINE" "$QEV_EXE" sign -c "Z:${root//\//\\}\\examples\\config.json" \
  -i "Z:${wine_bank//\//\\}" --key "Z:${key//\//\\}" </dev/null >"$sign_dir/refused.txt" 2>&1) &&
  fail "sign under Wine took a key that every user may read"
grep -q "can be read or written by other users" "$sign_dir/refused.txt" ||
  { cat "$sign_dir/refused.txt" >&2; fail "sign under Wine did not say why it refused the key"; }
chmod 600 "$key"
run_tool wine "$sign_dir" sign -c "$root/examples/config.json" -i "$wine_bank" --key "$key"
run_tool linux "$sign_dir/verify" verify -c "$root/examples/config.json" -i "$wine_bank" --key "$sign_dir/bank-key.pub.pem"
for run in first second; do
  run_tool wine "$QEV_WORK/sync-$run" convert -c "$root/examples/config.json" -i "$wine_bank" \
    -o "$QEV_WORK/sync/device" --update --prune
done
grep -q "presets up to date, 0 converted" "$QEV_WORK/sync-second/console.txt" ||
  { cat "$QEV_WORK/sync-second/console.txt" >&2; fail "convert --update under Wine converted an unchanged bank again"; }
echo "windows check: round trip: sign refuses a key others may read and signs with the owner's; convert --update skips an unchanged bank"
