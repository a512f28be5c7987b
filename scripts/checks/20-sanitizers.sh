#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole test suite there, leak detection on. Any
# report from a sanitizer, in a test or in the tool the tests start, fails
# the test that met it. Optimised at -O1, as AddressSanitizer's own
# documentation advises: the same checks, and a build markedly shorter than
# at -O2 (it is the longest step of CI).
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/build-settings.sh
qev_cmake build-asan -S . -B build-asan "${qev_cmake_settings[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DQEV_SANITIZE=ON >/dev/null
qev_cmake build-asan --build build-asan -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
