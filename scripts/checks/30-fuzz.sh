#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-asan (clang, the build the
# sanitizer check shares: see qev_instrumented_build in
# scripts/build-settings.sh) and runs each one for a bounded time
# (QEV_FUZZ_SECONDS, default 60) on a copy of its seed folder
# fuzz/corpus/<target>, so the repository is never changed.
# Targets run side by side, one per processor. A crash, a sanitizer report,
# a broken invariant, an input that takes over 10 seconds or 2 GB fails the
# check; the input is kept in build-asan/fuzz-findings and printed in base64.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${QEV_FUZZ_SECONDS:-60}

source scripts/build-settings.sh
qev_instrumented_build --target qev_fuzzers

# The targets write a few scratch files per input, so memory beats the disk.
# Their scratch folders go below this one, which goes away with everything a
# crashed target left behind.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d -p /dev/shm); else scratch=$(mktemp -d); fi
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
findings=$root/build-asan/fuzz-findings
rm -rf "$findings"
mkdir -p "$findings"

run_target() {
  local target=$1 options=()
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  if [ -f "fuzz/$target.dict" ]; then options+=("-dict=$root/fuzz/$target.dict"); fi
  if "build-asan/fuzz/$target" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
       "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    echo ok >"$scratch/$target.status"
  else
    echo failed >"$scratch/$target.status"
  fi
}

targets=()
for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_target "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$scratch/$target.log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s: $(cat "$scratch/$target.status")"
  if [ "$(cat "$scratch/$target.status")" != ok ]; then
    failed=1
    tail -n 60 "$scratch/$target.log"
    for finding in "$findings/$target"-*; do
      [ -e "$finding" ] || continue
      echo "fuzz: input kept as $finding, in base64:"
      base64 -w 76 "$finding"
    done
  fi
done
exit "$failed"
