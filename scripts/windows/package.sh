#!/usr/bin/env bash
# The zip for Windows users works on its own: scripts/package-windows.sh
# makes it, it is unpacked into an empty folder, and the program in it runs
# create and convert on the example bank it carries, with relative paths as
# a user at a Windows prompt would type them, in the fresh Wine prefix. The
# converted files equal the Linux build's.
#
# Environment (scripts/check-windows.sh sets it): QEV_WINE, WINEPREFIX,
# QEV_WORK, QEV_LINUX_TOOL.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
: "${QEV_WINE:?}" "${WINEPREFIX:?}" "${QEV_WORK:?}" "${QEV_LINUX_TOOL:?}"

fail() {
  echo "windows check: package: $*" >&2
  exit 1
}

bash scripts/package-windows.sh
zip_file=$(ls -t dist/QEV_PRESET_BUNDLE_WIZARD-*-windows-x64.zip | head -n1)
unzip -q "$zip_file" -d "$QEV_WORK/unpacked"
folder=$(find "$QEV_WORK/unpacked" -mindepth 1 -maxdepth 1 -type d)
for file in QEV_PRESET_BUNDLE_WIZARD.exe README.md examples/config.json; do
  [ -f "$folder/$file" ] || fail "$file is missing from $zip_file"
done

run_wine() {
  (cd "$folder" && timeout 120 "$QEV_WINE" QEV_PRESET_BUNDLE_WIZARD.exe "$@" </dev/null >>"$QEV_WORK/console.txt" 2>&1) ||
    { cat "$QEV_WORK/console.txt" >&2; fail "QEV_PRESET_BUNDLE_WIZARD.exe $* failed"; }
}
run_wine create -c 'examples\config.json' -i 'examples\presets' -o .
run_wine convert -c 'examples\config.json' -i preset-bank -o device

mkdir -p "$QEV_WORK/linux"
(cd "$QEV_WORK/linux" && "$QEV_LINUX_TOOL" create -c "$root/examples/config.json" -i "$root/examples/presets" -o . \
  && "$QEV_LINUX_TOOL" convert -c "$root/examples/config.json" -i preset-bank -o device) </dev/null >/dev/null 2>&1 ||
  fail "the Linux build failed on the examples"
diff -r -x 'qev-installed-presets.json' "$QEV_WORK/linux/device" "$folder/device" >&2 || fail "the unpacked program converted other files than Linux"
echo "windows check: package: $(basename "$zip_file") ($(stat -c %s "$zip_file") bytes) unpacks and converts the example bank ($(find "$folder/device" -type f | wc -l) files) like Linux"
