#!/usr/bin/env bash
# Sets up the machine, builds the tool and runs its main job on the example
# bank: `create` builds the bundles and the manifest into
# example-output/preset-bank, then `convert` unpacks them into the device
# layout in example-output/device. Logs go to example-output/logs.
#
# Installs only what building and running the program needs
# (scripts/setup.sh --minimal) and builds the program alone in build/, with
# the settings scripts/test.sh uses there; a build/ of its own is configured
# without the tests, one that scripts/test.sh made keeps them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --minimal
source scripts/build-settings.sh
qev_program_settings
testing=()
[ -f build/CMakeCache.txt ] || testing=(-DBUILD_TESTING=OFF)
qev_cmake build -S . -B build "${qev_program_settings[@]}" "${testing[@]}" >/dev/null
qev_cmake build --build build -j "$(nproc)" --target QEV_PRESET_BUNDLE_WIZARD

root=$(pwd)
tool="$root/build/app/QEV_PRESET_BUNDLE_WIZARD"
out="$root/example-output"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

echo "== create =="
"$tool" create -c "$root/examples/config.json" -o "$out" -i "$root/examples/presets" </dev/null
echo
echo "== convert =="
"$tool" convert -c "$root/examples/config.json" -i "$out/preset-bank" -o "$out/device" --timestamp </dev/null
echo
echo "== output tree =="
find "$out/preset-bank" "$out/device" | sed "s|^$root/||" | sort
