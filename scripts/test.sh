#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole
# test suite. Further checks (cross-compilation, sanitizers, fuzzing) are
# scripts of their own in scripts/checks, run in name order before the main
# suite, so that the closing lines are ctest's summary.
#
#   bash scripts/test.sh           everything, as CI runs it
#   bash scripts/test.sh --quick   the loop while working: configure, build
#                                  and ctest of the Linux build only (no
#                                  setup, no Windows, sanitizer or fuzz
#                                  checks); extra arguments go to ctest,
#                                  for example --quick -R Manifest
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
if [ "${1:-}" = "--quick" ]; then
  quick=true
  shift
fi
if ! $quick; then
  bash scripts/setup.sh
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)"
if $quick; then
  exec ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
fi
for check in scripts/checks/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check =="
  bash "$check"
done
ctest --test-dir build --output-on-failure -j "$(nproc)"
