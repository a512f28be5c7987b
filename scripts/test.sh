#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole
# test suite. Further checks (cross-compilation, sanitizers, fuzzing) are
# scripts of their own in scripts/checks, run in name order before the main
# suite, so that the closing lines are ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
for check in scripts/checks/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check =="
  bash "$check"
done
ctest --test-dir build --output-on-failure -j "$(nproc)"
