#!/usr/bin/env bash
# Times create and convert on synthetic preset banks against what a person
# would do by hand and against the floor of the work, and prints one table.
#
#   bash bench/run.sh            the three standard banks (about 3 minutes)
#   bash bench/run.sh --quick    one small bank, to check that the script works
#
# For each bank (N presets x K channel files of S bytes of plaintext):
#   create  tool   QEV_PRESET_BUNDLE_WIZARD create, whole process
#           floor  qev_floor_copy: read the metadata and channel files, write
#                  files of the sizes and count the tool wrote (bundles,
#                  manifest, JSON copy) with plain read/write calls
#   convert tool   QEV_PRESET_BUNDLE_WIZARD convert, whole process
#           peer   by hand: per bundle `flatc --json` (the JSON a script would
#                  take the files from), per channel file `openssl enc -d`;
#                  run one command after another as a shell loop would. The
#                  openssl input is the stored channel file as generated,
#                  which equals the bytes in the bundle, so getting those
#                  bytes out of the JSON is not counted: the peer is a lower
#                  bound. On large banks only the first PEER bundles run and
#                  the time is scaled by N/PEER (marked in the table).
#           floor  qev_floor_copy: read the bundles, write files of the sizes
#                  and count the tool wrote; plus the time raw AES-256-CBC
#                  decryption of the bank's ciphertext takes at the speed
#                  `openssl speed -decrypt -evp aes-256-cbc` reports
# Start-up: CPU of `convert` on an empty folder, averaged over many runs,
# less that of printing the usage text (same program loading, no context).
#
# Wall time is measured around each process; CPU (user+sys) and peak RSS come
# from /usr/bin/time -v. Tool and floor runs are repeated REPEAT times and the
# run with the median wall time is shown. Every run starts after `sync`, with
# a fresh output folder and the inputs in the page cache.
#
# Environment: BUILD_DIR (default <repo>/build-bench, configured and built
# here with QEV_BUILD_BENCHMARKS=ON unless SKIP_BUILD=1), WORK (default a new
# folder under /tmp, removed at the end unless KEEP=1), REPEAT (default 5).
#
# The figures are printed, never checked: the script fails only when a
# command fails or an output is wrong (bundle or file counts, decrypted
# content differing from the plaintext or from openssl's output).

set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$REPO/build-bench}"
REPEAT="${REPEAT:-5}"
FLATC="${FLATC:-/opt/qev-deps/flatbuffers-23.5.26/bin/flatc}"
SCHEMA="$REPO/schemas/qev-presets.fbs"

# N K S PEER: presets, channels, plaintext bytes per channel file, bundles
# the by-hand peer runs on.
CASES=("100 4 4096 100" "1000 4 4096 100" "1000 4 65536 40")
if [[ "${1:-}" == "--quick" ]]; then
  CASES=("20 4 4096 5")
  REPEAT=1
fi

for tool in /usr/bin/time openssl "$FLATC"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run scripts/setup.sh)" >&2; exit 1; }
done

if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" >/dev/null
fi
TOOL="$BUILD_DIR/app/QEV_PRESET_BUNDLE_WIZARD"
GENERATOR="$BUILD_DIR/bench/qev_bank_generator"
FLOOR="$BUILD_DIR/bench/qev_floor_copy"
# The pass phrase the build was configured with (the generator encrypts with
# it, and the by-hand peer decrypts with it).
PASS_PHRASE=$(sed -n 's/^QEV_PRESET_PASSPHRASE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")

WORK="${WORK:-$(mktemp -d /tmp/qev-bench.XXXXXX)}"
mkdir -p "$WORK"
# Create is also timed with its output in memory (tmpfs), which shows the
# tool's own share apart from what the disk's file system adds.
TMPFS_DIR=""
if [[ -d /dev/shm && -w /dev/shm && "$(stat -f -c %T /dev/shm)" == tmpfs ]]; then
  TMPFS_DIR=$(mktemp -d /dev/shm/qev-bench.XXXXXX)
fi
if [[ "${KEEP:-0}" != 1 ]]; then
  trap 'rm -rf "$WORK" ${TMPFS_DIR:+"$TMPFS_DIR"}' EXIT
fi
unset QEV_PRESET_PASSPHRASE
RUN_DIR="$WORK/cwd"   # working directory of the tool (its logs go here)
mkdir -p "$RUN_DIR"

fail() { echo "run.sh: $*" >&2; exit 1; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
# ratio <a> <b> [decimals]: a / b, or n/a when b is 0.
ratio() { awk "BEGIN { if ($2 + 0 == 0) print \"n/a\"; else printf \"%.${3:-2}f\", $1 / $2 }"; }

# measure <stdout file> <command...>: sets M_WALL (s), M_CPU (s, user + sys)
# and M_RSS (MB). Wall and CPU come from bash's `time` (millisecond
# resolution), the peak RSS from /usr/bin/time -v.
measure() {
  local out="$1"; shift
  sync
  local TIMEFORMAT='%3R %3U %3S'
  local times_line
  times_line=$( { time (cd "$RUN_DIR" && /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$out" 2>&1) ; } 2>&1 ) || {
    tail -5 "$out" >&2; fail "command failed: $*"; }
  local real user sys rss
  read -r real user sys <<<"$times_line"
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  M_WALL=$real
  M_CPU=$(calc "$user + $sys" 3)
  M_RSS=$(calc "$rss / 1024" 1)
}

# repeat_measure <prepare function> <stdout file> <command...>: REPEAT runs,
# each after <prepare>; keeps the figures of the run with the median wall time.
repeat_measure() {
  local prepare="$1"; shift
  local runs=()
  for ((r = 0; r < REPEAT; r++)); do
    "$prepare"
    measure "$@"
    runs+=("$M_WALL $M_CPU $M_RSS")
  done
  read -r M_WALL M_CPU M_RSS < <(printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (REPEAT + 1) / 2 ))p")
}

bytes_of() { find "$@" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

# --- Machine and raw decryption speed ---------------------------------------
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
CPU_MODEL=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
FS_TYPE=$(stat -f -c %T "$WORK")
AES_4K=$(openssl speed -elapsed -decrypt -seconds 1 -bytes 4096 -evp aes-256-cbc 2>/dev/null |
  awk '/^AES-256-CBC/ { sub(/k$/, "", $2); print $2 * 1000 }')
AES_64K=$(openssl speed -elapsed -decrypt -seconds 1 -bytes 65536 -evp aes-256-cbc 2>/dev/null |
  awk '/^AES-256-CBC/ { sub(/k$/, "", $2); print $2 * 1000 }')

# --- Start-up -------------------------------------------------------------------
# Mean CPU of `convert` on an empty folder; the bash builtin `times` reports
# the children's user and system time with millisecond resolution.
startup_cpu_ms() {  # <runs> <config file> [remove config before each run]
  local runs="$1" config="$2" remove="${3:-0}"
  mkdir -p "$WORK/empty"
  (
    cd "$RUN_DIR"
    for ((i = 0; i < runs; i++)); do
      [[ "$remove" == 1 ]] && rm -f "$config"
      "$TOOL" convert -c "$config" -i "$WORK/empty" -o "$WORK/empty-out" >/dev/null 2>&1 </dev/null
    done
    times
  ) | awk -v runs="$runs" 'NR == 2 {
      split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.2f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 / runs }'
}
# Mean CPU of a command run <runs> times the same way. The usage text (an
# unknown mode) makes no context: the difference to an empty convert is the
# context's construction and the empty conversion. /bin/true gives what the
# shell's fork and exec cost any program.
loop_cpu_ms() {  # <runs> <command...>
  local runs="$1"; shift
  (
    cd "$RUN_DIR"
    for ((i = 0; i < runs; i++)); do
      "$@" >/dev/null 2>&1 </dev/null || true
    done
    times
  ) | awk -v runs="$runs" 'NR == 2 {
      split($1, u, /[ms]/); split($2, s, /[ms]/)
      printf "%.2f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 / runs }'
}
STARTUP_RUNS=50
mkdir -p "$WORK/startup-config"
"$GENERATOR" --presets 0 --channels 1 --size 16 --out "$WORK/startup-bank"
STARTUP_WITH_FILE=$(startup_cpu_ms "$STARTUP_RUNS" "$WORK/startup-bank/config/config.json")
STARTUP_WITHOUT_FILE=$(startup_cpu_ms "$STARTUP_RUNS" "$WORK/startup-config/config.json" 1)
USAGE_CPU=$(loop_cpu_ms "$STARTUP_RUNS" "$TOOL" no-such-mode)
TRUE_CPU=$(loop_cpu_ms "$STARTUP_RUNS" /bin/true)
CONTEXT_CPU=$(calc "$STARTUP_WITH_FILE - $USAGE_CPU" 2)
PROCESS_CPU=$(calc "$STARTUP_WITH_FILE - $TRUE_CPU" 2)
start=$(date +%s%N)
for ((i = 0; i < STARTUP_RUNS; i++)); do /bin/true; done
end=$(date +%s%N)
TRUE_WALL_MS=$(calc "($end - $start) / 1e6 / $STARTUP_RUNS" 2)
start=$(date +%s%N)
for ((i = 0; i < STARTUP_RUNS; i++)); do
  (cd "$RUN_DIR" && "$TOOL" convert -c "$WORK/startup-bank/config/config.json" -i "$WORK/empty" -o "$WORK/empty-out" >/dev/null 2>&1 </dev/null)
done
end=$(date +%s%N)
STARTUP_WALL_MS=$(calc "($end - $start) / 1e6 / $STARTUP_RUNS" 2)

# --- Banks ------------------------------------------------------------------------
TABLE="$WORK/table.txt"
TARGETS="$WORK/targets.txt"
: >"$TABLE"
: >"$TARGETS"
row() {  # <bank> <run> <wall> <cpu or -> <rss or -> <MB> <bundles> <ratio text>
  local mbs bps
  mbs=$(calc "$6 / 1e6 / $3" 1)
  bps=$(calc "$7 / $3" 0)
  printf '%-16s %-34s %9s %8s %8s %9s %10s  %s\n' "$1" "$2" "$(calc "$3" 3)" "$4" "$5" "$mbs" "$bps" "$8" >>"$TABLE"
}

no_prepare() { :; }

for case in "${CASES[@]}"; do
  read -r N K S PEER <<<"$case"
  (( PEER > N )) && PEER=$N
  LABEL="${N}x${K}x$((S / 1024))KiB"
  BANK="$WORK/bank-$LABEL"
  echo "== $LABEL: generating" >&2
  "$GENERATOR" --presets "$N" --channels "$K" --size "$S" --out "$BANK"
  CONFIG="$BANK/config/config.json"

  # The generated stored form must be what openssl itself reads.
  openssl enc -d -aes-256-cbc -md md5 -a -A -pass "pass:$PASS_PHRASE" \
    -in "$BANK/presets/00001/Bench 00001 Ch1.rqspkr" 2>/dev/null | cmp -s - "$BANK/sample-plain.json" ||
    fail "$LABEL: openssl does not decrypt the generated sample to its plaintext"

  INPUT_BYTES=$(bytes_of "$BANK/presets")
  find "$BANK/presets" -type f | sort >"$WORK/create-read.txt"

  # create
  echo "== $LABEL: create" >&2
  CREATE_OUT="$WORK/create-$LABEL"
  prepare_create() { rm -rf "$CREATE_OUT"; mkdir -p "$CREATE_OUT"; }
  repeat_measure prepare_create "$WORK/create.log" "$TOOL" create -c "$CONFIG" -o "$CREATE_OUT" -i "$BANK/presets"
  CREATE_WALL=$M_WALL
  CREATE_CPU=$M_CPU
  row "$LABEL" "create  tool" "$M_WALL" "$M_CPU" "$M_RSS" "$INPUT_BYTES" "$N" ""
  BANK_FOLDER="$CREATE_OUT/preset-bank"
  [[ $(find "$BANK_FOLDER" -name '*.qevspk' | wc -l) == "$N" ]] || fail "$LABEL: create did not write $N bundles"
  BUNDLE_BYTES=$(bytes_of "$BANK_FOLDER" -name '*.qevspk')

  find "$BANK_FOLDER" -type f -printf '%s\t%P\n' >"$WORK/create-write.txt"
  FLOOR_CREATE_OUT="$WORK/floor-create"
  prepare_floor_create() { rm -rf "$FLOOR_CREATE_OUT"; mkdir -p "$FLOOR_CREATE_OUT"; }
  repeat_measure prepare_floor_create "$WORK/floor.log" \
    "$FLOOR" --read "$WORK/create-read.txt" --write "$WORK/create-write.txt" --out "$FLOOR_CREATE_OUT"
  CREATE_FLOOR=$M_WALL
  CREATE_FLOOR_CPU=$M_CPU
  row "$LABEL" "create  floor (copy)" "$M_WALL" "$M_CPU" "$M_RSS" "$INPUT_BYTES" "$N" \
    "tool/floor $(ratio "$CREATE_WALL" "$CREATE_FLOOR") (CPU $(ratio "$CREATE_CPU" "$CREATE_FLOOR_CPU"))"

  CREATE_TMPFS_RATIO=""
  if [[ -n "$TMPFS_DIR" && "$N" == 1000 && "$S" == 4096 ]]; then
    echo "== $LABEL: create with the output on tmpfs" >&2
    prepare_create_tmpfs() { rm -rf "$TMPFS_DIR/create" "$TMPFS_DIR/floor"; mkdir -p "$TMPFS_DIR/create"; }
    repeat_measure prepare_create_tmpfs "$WORK/create.log" \
      "$TOOL" create -c "$CONFIG" -o "$TMPFS_DIR/create" -i "$BANK/presets"
    TMPFS_WALL=$M_WALL
    TMPFS_CPU=$M_CPU
    row "$LABEL" "create  tool (output on tmpfs)" "$M_WALL" "$M_CPU" "$M_RSS" "$INPUT_BYTES" "$N" ""
    prepare_floor_tmpfs() { rm -rf "$TMPFS_DIR/create" "$TMPFS_DIR/floor"; mkdir -p "$TMPFS_DIR/floor"; }
    repeat_measure prepare_floor_tmpfs "$WORK/floor.log" \
      "$FLOOR" --read "$WORK/create-read.txt" --write "$WORK/create-write.txt" --out "$TMPFS_DIR/floor"
    CREATE_TMPFS_RATIO=$(ratio "$TMPFS_WALL" "$M_WALL")
    row "$LABEL" "create  floor (output on tmpfs)" "$M_WALL" "$M_CPU" "$M_RSS" "$INPUT_BYTES" "$N" \
      "tool/floor $CREATE_TMPFS_RATIO (CPU $(ratio "$TMPFS_CPU" "$M_CPU"))"
    rm -rf "$TMPFS_DIR/create" "$TMPFS_DIR/floor"
  fi

  # convert
  echo "== $LABEL: convert" >&2
  CONVERT_OUT="$WORK/convert-$LABEL"
  prepare_convert() { rm -rf "$CONVERT_OUT"; mkdir -p "$CONVERT_OUT"; }
  repeat_measure prepare_convert "$WORK/convert.log" "$TOOL" convert -c "$CONFIG" -i "$BANK_FOLDER" -o "$CONVERT_OUT"
  CONVERT_WALL=$M_WALL
  CONVERT_CPU=$M_CPU
  CONVERT_ROW=("$M_WALL" "$M_CPU" "$M_RSS")
  [[ $(find "$CONVERT_OUT/speaker-presets" -type f | wc -l) == $((2 * N * K)) ]] ||
    fail "$LABEL: convert did not write $((2 * N * K)) files"
  cmp -s "$(find "$CONVERT_OUT" -name 'Bench 00001 Ch1.json')" "$BANK/sample-plain.json" ||
    fail "$LABEL: convert's decrypted sample differs from the plaintext"

  # by-hand peer on the first PEER bundles
  echo "== $LABEL: by-hand peer ($PEER bundles)" >&2
  PEER_OUT="$WORK/peer-$LABEL"
  rm -rf "$PEER_OUT"; mkdir -p "$PEER_OUT"
  {
    echo 'set -e'
    for ((p = 1; p <= PEER; p++)); do
      number=$(printf '%05d' "$p")
      printf '%q --json --raw-binary --strict-json --root-type tolvek.qev.SpeakerPresetBundle -o %q %q -- %q\n' \
        "$FLATC" "$PEER_OUT" "$SCHEMA" "$BANK_FOLDER/Bench $number.qevspk"
      for ((k = 1; k <= K; k++)); do
        printf 'openssl enc -d -aes-256-cbc -md md5 -a -A -pass pass:%s -in %q -out %q 2>/dev/null\n' \
          "$PASS_PHRASE" "$BANK/presets/$number/Bench $number Ch$k.rqspkr" "$PEER_OUT/Bench $number Ch$k.json"
      done
    done
  } >"$WORK/peer.sh"
  measure "$WORK/peer.log" bash "$WORK/peer.sh"
  PEER_WALL=$(calc "$M_WALL * $N / $PEER" 4)
  PEER_CPU=$(calc "$M_CPU * $N / $PEER" 3)
  for ((p = 1; p <= PEER; p++)); do
    number=$(printf '%05d' "$p")
    for ((k = 1; k <= K; k++)); do
      cmp -s "$PEER_OUT/Bench $number Ch$k.json" "$(find "$CONVERT_OUT" -name "Bench $number Ch$k.json")" ||
        fail "$LABEL: tool and openssl disagree on Bench $number Ch$k"
    done
  done
  PEER_NAME="convert peer (by hand)"
  (( PEER < N )) && PEER_NAME="convert peer ($PEER of $N, x$(calc "$N / $PEER" 0))"

  # floor
  find "$BANK_FOLDER" -name '*.qevspk' | sort >"$WORK/convert-read.txt"
  (cd "$CONVERT_OUT" && find . -type f -printf '%s\t%P\n') >"$WORK/convert-write.txt"
  FLOOR_CONVERT_OUT="$WORK/floor-convert"
  prepare_floor_convert() { rm -rf "$FLOOR_CONVERT_OUT"; mkdir -p "$FLOOR_CONVERT_OUT"; }
  repeat_measure prepare_floor_convert "$WORK/floor.log" \
    "$FLOOR" --read "$WORK/convert-read.txt" --write "$WORK/convert-write.txt" --out "$FLOOR_CONVERT_OUT"
  COPY_FLOOR=$M_WALL
  COPY_ROW=("$M_WALL" "$M_CPU" "$M_RSS")
  CIPHER_BYTES=$((N * K * ((S / 16 + 1) * 16)))
  AES_SPEED=$AES_4K
  (( S >= 65536 )) && AES_SPEED=$AES_64K
  AES_TIME=$(calc "$CIPHER_BYTES / $AES_SPEED" 4)
  CONVERT_FLOOR=$(calc "$COPY_FLOOR + $AES_TIME" 4)

  row "$LABEL" "convert tool" "${CONVERT_ROW[@]}" "$BUNDLE_BYTES" "$N" ""
  row "$LABEL" "$PEER_NAME" "$PEER_WALL" "$PEER_CPU" "$M_RSS" "$BUNDLE_BYTES" "$N" \
    "tool/peer $(ratio "$CONVERT_WALL" "$PEER_WALL" 4) (tool $(ratio "$PEER_WALL" "$CONVERT_WALL" 0)x faster)"
  COPY_FLOOR_CPU=${COPY_ROW[1]}
  CONVERT_FLOOR_CPU=$(calc "$COPY_FLOOR_CPU + $AES_TIME" 3)
  row "$LABEL" "convert floor (copy)" "${COPY_ROW[@]}" "$BUNDLE_BYTES" "$N" \
    "tool/floor $(ratio "$CONVERT_WALL" "$COPY_FLOOR") (CPU $(ratio "$CONVERT_CPU" "$COPY_FLOOR_CPU"))"
  row "$LABEL" "convert floor (copy + AES)" "$CONVERT_FLOOR" "$CONVERT_FLOOR_CPU" "-" "$BUNDLE_BYTES" "$N" \
    "tool/floor $(ratio "$CONVERT_WALL" "$CONVERT_FLOOR") (CPU $(ratio "$CONVERT_CPU" "$CONVERT_FLOOR_CPU"))"

  if [[ "$N" == 1000 && "$S" == 4096 ]]; then
    verdict() { awk "BEGIN { exit !($1) }" && echo met || echo MISSED; }
    {
      echo "convert $LABEL: tool $(calc "$PEER_WALL / $CONVERT_WALL" 0)x faster than the peer (target >= 50x): $(verdict "$PEER_WALL / $CONVERT_WALL >= 50")"
      echo "convert $LABEL: tool/floor $(calc "$CONVERT_WALL / $CONVERT_FLOOR" 2) in wall time (target <= 2): $(verdict "$CONVERT_WALL / $CONVERT_FLOOR <= 2"); in CPU time $(ratio "$CONVERT_CPU" "$CONVERT_FLOOR_CPU")"
      echo "create  $LABEL: tool/floor $(calc "$CREATE_WALL / $CREATE_FLOOR" 2) in wall time (target <= 3): $(verdict "$CREATE_WALL / $CREATE_FLOOR <= 3"); in CPU time $(ratio "$CREATE_CPU" "$CREATE_FLOOR_CPU")"
      if [[ -n "$CREATE_TMPFS_RATIO" ]]; then
        echo "create  $LABEL with the output on tmpfs: tool/floor $CREATE_TMPFS_RATIO in wall time (target <= 3): $(verdict "$CREATE_TMPFS_RATIO <= 3")"
      fi
    } >>"$TARGETS"
  fi
  rm -rf "$CREATE_OUT" "$CONVERT_OUT" "$PEER_OUT" "$FLOOR_CREATE_OUT" "$FLOOR_CONVERT_OUT" "$BANK"
done
below_10() { awk "BEGIN { exit !($1 < 10) }" && echo met || echo MISSED; }
echo "start-up (target < 10 ms CPU): context construction and empty convert $CONTEXT_CPU ms: $(below_10 "$CONTEXT_CPU"); whole process of an empty convert beyond starting /bin/true $PROCESS_CPU ms: $(below_10 "$PROCESS_CPU")" >>"$TARGETS"

# --- Report -----------------------------------------------------------------------
echo
echo "Machine: $(nproc) cores, $CPU_MODEL, Linux $(uname -r), work folder on $FS_TYPE ($(awk -v d="$WORK" '$2 == "/" || index(d, $2) == 1 { o = $4 } END { print o }' /proc/mounts))"
echo "Load average (1, 5, 15 min): $LOAD_BEFORE at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Raw AES-256-CBC decryption (openssl speed -decrypt): $(calc "$AES_4K / 1e6" 0) MB/s in 4 KiB blocks, $(calc "$AES_64K / 1e6" 0) MB/s in 64 KiB blocks"
echo "Start-up, convert of an empty folder (mean of $STARTUP_RUNS): CPU $STARTUP_WITH_FILE ms with config.json, $STARTUP_WITHOUT_FILE ms when config.json is missing (built-in configuration, file regenerated); usage text alone (no context) $USAGE_CPU ms; /bin/true $TRUE_CPU ms; wall $STARTUP_WALL_MS ms (starting /bin/true: $TRUE_WALL_MS ms)"
echo
echo "MB/s: create counts the metadata and channel files read, convert the bundles read (1 MB = 10^6 bytes). Median of $REPEAT runs for tool and floor."
printf '%-16s %-34s %9s %8s %8s %9s %10s  %s\n' "bank NxKxS" "run" "wall s" "CPU s" "RSS MB" "MB/s" "bundles/s" "ratio"
cat "$TABLE"
echo
echo "Targets:"
cat "$TARGETS"
