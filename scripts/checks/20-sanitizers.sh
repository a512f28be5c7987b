#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan (clang, the build the fuzz check shares: see
# qev_instrumented_build in scripts/build-settings.sh) and runs the whole
# test suite there, leak detection on. Any report from a sanitizer, in a
# test or in the tool the tests start, fails the test that met it.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/build-settings.sh
qev_instrumented_build

export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
