#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole
# test suite. Further checks (cross-compilation, sanitizers, fuzzing, the
# packages, the README's example) are scripts of their own in scripts/checks.
#
#   bash scripts/test.sh           everything, as CI runs it
#   bash scripts/test.sh --quick   the loop while working: configure, build
#                                  and ctest of the Linux build only (no
#                                  setup, no Windows, sanitizer or fuzz
#                                  checks); extra arguments go to ctest,
#                                  for example --quick -R Manifest
#
# The whole run goes in two lanes side by side, so that one lane's waits
# (configure steps, linking, Wine, servers, fuzzing for a fixed time) are the
# other's compile time:
#   Windows: the cross-built libraries and the Windows program and unit tests
#            (scripts/build-windows.sh, which needs nothing of build/), then,
#            once build/ is built, every check named *windows*.sh;
#   Linux:   the build in build/, then the other checks in name order, then
#            the test suite of build/.
# Each step's output goes to artifacts/ci-logs/<step>.log; while they run
# only a line per step start and end is printed, and at the end every log
# whole, in the order above, the test suite's last, then the steps' times.
# Every check runs even when an earlier one failed; the run fails when any
# step failed (all but the build of build/ are independent of each other).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
quick=false
if [ "${1:-}" = "--quick" ]; then
  quick=true
  shift
fi
if ! $quick; then
  bash scripts/setup.sh
fi
source scripts/build-settings.sh

# Each command's failure ends it: step() runs it where errexit does not.
build_linux() {
  qev_program_settings || return
  qev_cmake build -S . -B build "${qev_program_settings[@]}" -DBUILD_TESTING=ON >/dev/null || return
  qev_cmake build --build build -j "$(nproc)"
}

if $quick; then
  build_linux
  exec ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
fi

# Both lanes at one priority, the lowest: the machine may be shared, and
# scripts/windows-deps.sh and scripts/build-windows.sh lower their own.
renice -n 19 $$ >/dev/null 2>&1 || true

logs=$root/artifacts/ci-logs
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS

note() { echo "test.sh: [$(date -u +%H:%M:%S)] $*"; }

# step <name> <command...>: runs the command with its output in
# $logs/<name>.log and notes its result and time in $logs/<name>.result.
step() {
  local name=$1 began=$SECONDS result=passed
  shift
  note "$name started"
  "$@" >"$logs/$name.log" 2>&1 || result=failed
  echo "$result $((SECONDS - began))" >"$logs/$name.result"
  note "$name $result after $((SECONDS - began)) s"
  [ "$result" = passed ]
}

windows_checks=()
linux_checks=()
for check in scripts/checks/*.sh; do
  [ -e "$check" ] || continue
  case "$(basename "$check")" in
    *windows*) windows_checks+=("$check") ;;
    *) linux_checks+=("$check") ;;
  esac
done

windows_lane() {
  local prepared=true check
  step windows-build bash -c 'bash scripts/build-windows.sh && bash scripts/build-windows.sh --tests' || prepared=false
  # The checks compare with the Linux program: they wait for build/.
  while [ ! -e "$logs/build.result" ]; do sleep 5; done
  for check in "${windows_checks[@]}"; do
    if $prepared && [ "$(cut -d' ' -f1 "$logs/build.result")" = passed ]; then
      step "$(basename "$check" .sh)" bash "$check" || true
    else
      echo "not run: the Windows build or the build of build/ failed" >"$logs/$(basename "$check" .sh).log"
      echo "failed 0" >"$logs/$(basename "$check" .sh).result"
    fi
  done
}

# The Debian package holds the program of build/ (scripts/package-deb.sh).
export QEV_DEB_BUILD_DIR=build

set -m
windows_lane &
windows_pid=$!
set +m
# An interrupted or failed run ends the other lane with all it started.
trap 'kill -- -"$windows_pid" 2>/dev/null || true' EXIT

if step build build_linux; then
  for check in "${linux_checks[@]}"; do
    step "$(basename "$check" .sh)" bash "$check" || true
  done
  step ctest ctest --test-dir build --output-on-failure -j "$(nproc)" || true
fi
wait "$windows_pid" || true
trap - EXIT

# The logs whole, in order, the test suite's last; then each step's time.
order=(build windows-build)
for check in scripts/checks/*.sh; do
  [ -e "$check" ] && order+=("$(basename "$check" .sh)")
done
order+=(ctest)
failed=()
summary=()
for name in "${order[@]}"; do
  [ -e "$logs/$name.result" ] || continue
  read -r result seconds <"$logs/$name.result"
  summary+=("$(printf '  %-16s %-7s %5d s' "$name" "$result" "$seconds")")
  [ "$result" = passed ] || failed+=("$name")
  [ "$name" = ctest ] && continue
  case "$name" in
    build | windows-build) echo "== $name ==" ;;
    *) echo "== scripts/checks/$name.sh ==" ;;
  esac
  cat "$logs/$name.log"
done
echo "== steps (logs in artifacts/ci-logs), $((SECONDS - started)) s in all after setup =="
printf '%s\n' "${summary[@]}"
if [ -e "$logs/ctest.log" ]; then
  echo "== ctest =="
  cat "$logs/ctest.log"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
