#!/usr/bin/env bash
# Proves the Windows program on this Debian machine, in one run:
#   - builds build-mingw/app/QEV_PRESET_BUNDLE_WIZARD.exe and checks with
#     objdump that it imports only DLLs that come with Windows
#     (scripts/build-windows.sh);
#   - in a fresh Wine prefix: create and convert of examples/ and of a bank
#     with non-ASCII names, compared with the Linux build's output
#     (scripts/windows/round-trip.sh); a download from a local nginx
#     (download.sh); the zip for Windows users, unpacked and run on its
#     example bank (package.sh); the console's code pages restored when the
#     program ends (console.sh); the chooser window and the dialogs under Xvfb, with
#     screenshots (chooser.sh); the unit tests of core/, presets/ and
#     convert/ that need no POSIX process tools (unit-tests.sh).
# Screenshots go to $QEV_ARTIFACTS (default: artifacts/). Needs the Linux
# build in build/ (scripts/test.sh makes it first) and the packages of
# scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

bash scripts/build-windows.sh
source scripts/build-settings.sh
qev_cmake build --build build --target QEV_PRESET_BUNDLE_WIZARD >/dev/null

export QEV_EXE="$root/${QEV_MINGW_BUILD_DIR:-build-mingw}/app/QEV_PRESET_BUNDLE_WIZARD.exe"
export QEV_LINUX_TOOL="$root/build/app/QEV_PRESET_BUNDLE_WIZARD"
QEV_FLATC=$(sed -n 's/^QEV_FLATC:[A-Z]*=//p' build/CMakeCache.txt)
export QEV_FLATC
export QEV_WINE
QEV_WINE=$(command -v wine || true)
[ -n "$QEV_WINE" ] || { echo "windows check: Wine not found (scripts/setup.sh installs wine and wine64)" >&2; exit 1; }
export QEV_ARTIFACTS=${QEV_ARTIFACTS:-$root/artifacts}
mkdir -p "$QEV_ARTIFACTS"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/qev-wine.XXXXXX)
export WINEPREFIX
work=$(mktemp -d /tmp/qev-windows-check.XXXXXX)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

# A fresh prefix, made without a display: nothing of an earlier run or of
# the user's own ~/.wine takes part.
DISPLAY= timeout 300 wineboot -i >/dev/null 2>&1 || { echo "windows check: wineboot failed" >&2; exit 1; }
echo "windows check: fresh Wine prefix ready after $(($(date +%s) - started)) s"

for step in round-trip download package console chooser unit-tests; do
  export QEV_WORK="$work/$step"
  mkdir -p "$QEV_WORK"
  step_started=$(date +%s)
  bash "scripts/windows/$step.sh"
  echo "windows check: $step took $(($(date +%s) - step_started)) s"
done
echo "windows check: passed in $(($(date +%s) - started)) s"
