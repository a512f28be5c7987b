#!/usr/bin/env bash
# Packs the Windows program for its users:
# dist/QEV_PRESET_BUNDLE_WIZARD-<version>-windows-x64.zip, holding the
# stripped .exe, the README and the example bank with its config.json, in
# one folder of the same name. Builds the .exe first
# (scripts/build-windows.sh); <version> is the project's version in
# CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build-windows.sh
exe="$root/${QEV_MINGW_BUILD_DIR:-build-mingw}/app/QEV_PRESET_BUNDLE_WIZARD.exe"
version=$(sed -n 's/^project(qev_preset_bundle_wizard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name="QEV_PRESET_BUNDLE_WIZARD-$version-windows-x64"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/$name/QEV_PRESET_BUNDLE_WIZARD.exe" "$exe"
cp README.md "$stage/$name/README.md"
cp -r examples "$stage/$name/examples"

mkdir -p dist
rm -f "dist/$name.zip"
# -X: no Unix owners or extra times, so the archive holds only what Windows
# knows about.
(cd "$stage" && zip -q -X -r "$root/dist/$name.zip" "$name")
echo "package-windows: dist/$name.zip ($(stat -c %s "dist/$name.zip") bytes)"
