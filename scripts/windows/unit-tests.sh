#!/usr/bin/env bash
# Builds the unit tests of core/, presets/ and convert/ for Windows (those
# that need no POSIX process tools; scripts/build-windows.sh --tests) and
# runs each test executable under Wine. Fails, showing the executable's
# output, when any test fails or an executable does not finish in time.
#
# Environment (all optional when run on its own):
#   QEV_MINGW_BUILD_DIR  MinGW build folder (default build-mingw)
#   QEV_WINE             the wine command (default: wine on PATH)
#   WINEPREFIX           an initialised Wine prefix; without it a fresh one
#                        is made for this run and removed afterwards
#   QEV_WORK             scratch folder for the outputs (default: a new
#                        temporary folder, removed afterwards)
#   QEV_TEST_TIMEOUT     seconds one test executable may take (default 600)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

BUILD_DIR=${QEV_MINGW_BUILD_DIR:-build-mingw}
case "$BUILD_DIR" in
  /*) ;;
  *) BUILD_DIR="$root/$BUILD_DIR" ;;
esac
TIMEOUT=${QEV_TEST_TIMEOUT:-600}
# The test executables, as <folder>/<folder>_tests.exe in the build folder.
FOLDERS=(core presets convert)

say() { echo "windows check: unit tests: $*"; }
fail() {
  echo "windows check: unit tests: $*" >&2
  exit 1
}

wine=${QEV_WINE:-$(command -v wine || true)}
[ -n "$wine" ] || fail "Wine not found (scripts/setup.sh installs wine and wine64)"

cleanup_paths=()
own_prefix=""
cleanup() {
  if [ -n "$own_prefix" ]; then
    WINEPREFIX="$own_prefix" wineserver -k >/dev/null 2>&1 || true
  fi
  if [ "${#cleanup_paths[@]}" -gt 0 ]; then
    rm -rf "${cleanup_paths[@]}"
  fi
}
trap cleanup EXIT

work=${QEV_WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/qev-unit-tests.XXXXXX)
  cleanup_paths+=("$work")
fi
mkdir -p "$work"

# Build first: a compile error needs no Wine prefix.
build_log="$work/build.log"
started=$(date +%s)
if ! QEV_MINGW_BUILD_DIR="$BUILD_DIR" bash scripts/build-windows.sh --tests >"$build_log" 2>&1; then
  # The compiler's messages, then how the build ended.
  grep -E -A3 'error|FAILED' "$build_log" | head -n 80 >&2 || true
  echo "..." >&2
  tail -n 20 "$build_log" >&2
  fail "building the test executables in $BUILD_DIR failed (scripts/build-windows.sh --tests)"
fi
grep -E 'warning:' "$build_log" >&2 || true
say "built in $(($(date +%s) - started)) s"

# Every test executable the build registers must be one that runs here.
registered=$(ctest --test-dir "$BUILD_DIR" -N | sed -n 's/^ *Test *#[0-9]*: *//p' | sort)
expected=$(printf '%s_tests\n' "${FOLDERS[@]}" | sort)
if [ "$registered" != "$expected" ]; then
  fail "the build registers the test executables [$(paste -sd ' ' <<<"$registered")], this script runs [$(paste -sd ' ' <<<"$expected")]"
fi

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d /tmp/qev-wine.XXXXXX)
  cleanup_paths+=("$own_prefix")
  export WINEPREFIX="$own_prefix"
  DISPLAY="" timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot failed for a fresh prefix"
fi

total_tests=0
executables=0
for folder in "${FOLDERS[@]}"; do
  exe="$BUILD_DIR/$folder/${folder}_tests.exe"
  [ -f "$exe" ] || fail "$exe was not built"
  output="$work/${folder}_tests.txt"
  started=$(date +%s)
  set +e
  # No display: nothing of the tests may open a window. The tests make their
  # scratch folders below the prefix's temporary folder; the working folder
  # is the scratch folder of this step.
  (cd "$work" && DISPLAY="" timeout --kill-after=10 "$TIMEOUT" "$wine" "$exe" --gtest_color=no </dev/null) >"$output" 2>&1
  status=$?
  set -e
  seconds=$(($(date +%s) - started))
  # "[==========] 40 tests from 13 test suites ran." and "[  PASSED  ] 40 tests."
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$output" | tail -n 1)
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$output" | tail -n 1)
  if [ "$status" != 0 ] || [ -z "$ran" ] || [ "$ran" = 0 ] || [ "$passed" != "$ran" ]; then
    cat "$output" >&2
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
      fail "$folder/${folder}_tests.exe did not finish within $TIMEOUT s under Wine (output above)"
    fi
    fail "$folder/${folder}_tests.exe failed under Wine with exit code $status: ${passed:-0} of ${ran:-?} tests passed (output above)"
  fi
  say "$folder/${folder}_tests.exe: $ran tests passed in $seconds s"
  total_tests=$((total_tests + ran))
  executables=$((executables + 1))
done

echo "windows check: unit tests: $total_tests tests in $executables executables passed under Wine"
