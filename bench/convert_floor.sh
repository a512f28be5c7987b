#!/usr/bin/env bash
# Times convert against its floors, and the start-up of the tool against a
# program that only loads libcrypto, side by side in one run.
#
#   bash bench/convert_floor.sh            500 presets x 4 x 4 KiB, 9 runs each
#   bash bench/convert_floor.sh --quick    20 presets, 3 runs: checks the script
#
# convert  tool        QEV_PRESET_BUNDLE_WIZARD convert, whole process
#          safe floor  qev_floor_convert: reads and verifies the same bundles,
#                      decrypts with libcrypto and writes the same files, each
#                      through a temporary file and a rename (as the tool must)
#          plain floor the same, writing each file directly
# start-up tool        convert of an empty folder, whole process
#          floor       a C program linked with libcrypto that does nothing
#
# Runs alternate (tool, safe floor, plain floor, ...) so that a change in the
# machine's load falls on all alike; each figure is the median wall time
# (CPU, user + sys, of the same run beside it). Start-up figures are the
# median of 15 batches of 40 runs, per run. The floors' output is checked
# against the tool's, byte for byte.
#
# Environment: TOOL (default the one in BUILD_DIR: another build to compare),
# BUILD_DIR (default <repo>/build-bench, configured Release with
# QEV_BUILD_BENCHMARKS=ON and the three targets built here unless
# SKIP_BUILD=1), WORK (default a new folder under /tmp, removed at the end
# unless KEEP=1), REPEAT (default 9), PRESETS (default 500).

set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build-bench}"
REPEAT="${REPEAT:-9}"
PRESETS="${PRESETS:-500}"
BATCHES=15
PER_BATCH=40
if [[ "${1:-}" == "--quick" ]]; then
  REPEAT=3
  PRESETS=20
  BATCHES=3
  PER_BATCH=5
fi

if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j 2 --target QEV_PRESET_BUNDLE_WIZARD qev_bank_generator qev_floor_convert >/dev/null
fi
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
TOOL="${TOOL:-$BUILD_DIR/app/QEV_PRESET_BUNDLE_WIZARD}"
GENERATOR="$BUILD_DIR/bench/qev_bank_generator"
FLOOR="$BUILD_DIR/bench/qev_floor_convert"

WORK="${WORK:-$(mktemp -d /tmp/qev-convert-bench.XXXXXX)}"
mkdir -p "$WORK"
if [[ "${KEEP:-0}" != 1 ]]; then
  trap 'rm -rf "$WORK"' EXIT
fi
unset QEV_PRESET_PASSPHRASE
fail() { echo "convert_floor.sh: $*" >&2; exit 1; }
median() { sort -g | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
now_ns() { date +%s%N; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# --- The bank and the plan ----------------------------------------------------
"$GENERATOR" --presets "$PRESETS" --channels 4 --size 4096 --out "$WORK/bank" >/dev/null
CONFIG="$WORK/bank/config/config.json"
mkdir -p "$WORK/cwd" "$WORK/bundles"
(cd "$WORK/cwd" && "$TOOL" create -c "$CONFIG" -o "$WORK/bundles" -i "$WORK/bank/presets" >/dev/null 2>&1) ||
  fail "create failed"
BUNDLES="$WORK/bundles/preset-bank"
[[ -d "$BUNDLES" ]] || BUNDLES="$WORK/bundles"

(cd "$WORK/cwd" && "$TOOL" convert -c "$CONFIG" -i "$BUNDLES" -o "$WORK/reference" >"$WORK/reference.txt" 2>&1) ||
  fail "convert failed"
# The plan: each "Processing:" bundle, then its "  -> " files.
awk -v dir="$BUNDLES" '
  /^Processing: "/ { name = $0; sub(/^Processing: "/, "", name); sub(/"$/, "", name); print "B\t" dir "/" name }
  /^  -> / { file = $0; sub(/^  -> /, "", file); print "F\t" file }' "$WORK/reference.txt" >"$WORK/plan.txt"
FILES=$(grep -c '^F' "$WORK/plan.txt")
[[ "$FILES" == $((PRESETS * 8)) ]] || fail "the plan lists $FILES files, not $((PRESETS * 8))"

# --- convert --------------------------------------------------------------------
# run_one <label> <output folder> <command...>: appends "<wall s> <cpu s>".
run_one() {
  local label="$1" output="$2"; shift 2
  rm -rf "$output"
  if [[ "$label" != tool ]]; then  # the floors write into the folders the tool made
    (cd "$WORK/reference" && find . -type d -exec mkdir -p "$output/{}" \;)
  fi
  sync
  local start end
  start=$(now_ns)
  /usr/bin/time -f '%U %S' -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || fail "$label failed"
  end=$(now_ns)
  echo "$(awk "BEGIN { print ($end - $start) / 1e9 }") $(awk '{ print $1 + $2 }' "$WORK/time.txt")" \
    >>"$WORK/$label.times"
}
for ((r = 0; r < REPEAT; r++)); do
  (cd "$WORK/cwd" && run_one tool "$WORK/out-tool" "$TOOL" convert -c "$CONFIG" -i "$BUNDLES" -o "$WORK/out-tool")
  run_one safe "$WORK/out-safe" "$FLOOR" --plan "$WORK/plan.txt" --out "$WORK/out-safe"
  run_one plain "$WORK/out-plain" "$FLOOR" --plan "$WORK/plan.txt" --out "$WORK/out-plain" --direct
done
diff -r "$WORK/reference/speaker-presets" "$WORK/out-safe/speaker-presets" >/dev/null || fail "safe floor output differs"
diff -r "$WORK/reference/speaker-presets" "$WORK/out-plain/speaker-presets" >/dev/null || fail "plain floor output differs"
diff -r "$WORK/reference/speaker-presets" "$WORK/out-tool/speaker-presets" >/dev/null || fail "tool output differs"
figure() { local wall cpu; wall=$(cut -d' ' -f1 "$WORK/$1.times" | median); cpu=$(awk -v w="$wall" '$1 == w { print $2; exit }' "$WORK/$1.times"); echo "$wall $cpu"; }
read -r TOOL_WALL TOOL_CPU < <(figure tool)
read -r SAFE_WALL SAFE_CPU < <(figure safe)
read -r PLAIN_WALL PLAIN_CPU < <(figure plain)

# --- start-up -------------------------------------------------------------------
printf '#include <openssl/crypto.h>\nint main(void) { return OpenSSL_version_num() == 0; }\n' >"$WORK/startup_floor.c"
cc -O2 "$WORK/startup_floor.c" -o "$WORK/startup_floor" -lcrypto
mkdir -p "$WORK/empty"
batch_ms() {  # <command...>: ms per run over PER_BATCH runs
  local start end
  start=$(now_ns)
  for ((i = 0; i < PER_BATCH; i++)); do "$@" >/dev/null 2>&1 </dev/null; done
  end=$(now_ns)
  awk "BEGIN { print ($end - $start) / 1e6 / $PER_BATCH }"
}
: >"$WORK/startup-tool" && : >"$WORK/startup-floor"
for ((b = 0; b < BATCHES; b++)); do
  (cd "$WORK/cwd" && batch_ms "$TOOL" convert -c "$CONFIG" -i "$WORK/empty" -o "$WORK/empty-out") >>"$WORK/startup-tool"
  batch_ms "$WORK/startup_floor" >>"$WORK/startup-floor"
done
STARTUP_TOOL=$(median <"$WORK/startup-tool")
STARTUP_FLOOR=$(median <"$WORK/startup-floor")

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average before: $LOAD_BEFORE; after: $LOAD_AFTER; $(nproc) cores"
echo "convert, $PRESETS presets x 4 x 4 KiB ($FILES files), median of $REPEAT (wall s / CPU s):"
echo "  tool         $TOOL_WALL / $TOOL_CPU"
echo "  safe floor   $SAFE_WALL / $SAFE_CPU   tool / safe floor: $(ratio "$TOOL_WALL" "$SAFE_WALL")"
echo "  plain floor  $PLAIN_WALL / $PLAIN_CPU   tool / plain floor: $(ratio "$TOOL_WALL" "$PLAIN_WALL")"
echo "start-up (convert of an empty folder), median of $BATCHES batches of $PER_BATCH, ms per run:"
echo "  tool $STARTUP_TOOL   libcrypto floor $STARTUP_FLOOR   ratio $(ratio "$STARTUP_TOOL" "$STARTUP_FLOOR")"
