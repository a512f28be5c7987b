#!/usr/bin/env bash
# Runs the Windows program's chooser window and its pickers under Wine on a
# virtual X display and answers them the way a user would:
#
#   1. builds a bank of bundles from a copy of examples/ with `create` on the
#      command line, and converts it with `convert` on the command line, as
#      the reference;
#   2. starts the program without arguments, waits for the chooser, saves a
#      screenshot of it, clicks "Convert .qevspk", and types the paths into
#      the three pickers that follow (config.json, the bundle folder, the
#      output folder), saving a screenshot of the first one;
#   3. checks that the program ended with exit code 0 and that the output
#      folder holds the same files, byte for byte, as the command-line run.
#
# Environment (set by scripts/check-windows.sh):
#   QEV_EXE        absolute path of QEV_PRESET_BUNDLE_WIZARD.exe
#   WINEPREFIX     an initialised Wine prefix of its own for this check
#   QEV_WINE       the wine command (default: wine)
#   QEV_ARTIFACTS  folder for the screenshots windows-chooser.png and
#                  windows-convert-dialog.png
#   QEV_WORK       an empty scratch folder
#   QEV_CHOOSER_TIMEOUT  seconds the whole check may take (default: 300)
#   QEV_WINESERVER       the wineserver command (default: wineserver)
#
# Starts its own Xvfb on a free display and stops it, and the prefix's
# wineserver, on the way out. Every wait has a deadline; a failure names what
# did not happen and ends the script with exit code 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "windows check: chooser: $*" >&2
  exit 1
}

for name in QEV_EXE WINEPREFIX QEV_ARTIFACTS QEV_WORK; do
  [ -n "${!name:-}" ] || fail "$name is not set"
done
case "$QEV_WORK" in /*) ;; *) fail "QEV_WORK must be an absolute path: $QEV_WORK" ;; esac
[ -f "$QEV_EXE" ] || fail "no program at QEV_EXE=$QEV_EXE"
[ -d "$QEV_ARTIFACTS" ] || fail "no artifact folder at QEV_ARTIFACTS=$QEV_ARTIFACTS"
[ -d "$QEV_WORK" ] || fail "no scratch folder at QEV_WORK=$QEV_WORK"
for tool in Xvfb xdotool xwd xwdtopnm pnmtopng pnmcut pnmtoplainpnm timeout; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found; scripts/setup.sh installs it"
done
read -r -a wine <<<"${QEV_WINE:-wine}"
command -v "${wine[0]}" >/dev/null 2>&1 || fail "the wine command '${wine[0]}' is not found"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# The whole check has one deadline; every wait below may take the smaller of
# its own limit and what is left of it: `limit <seconds> <what>` sets
# `allowed` to that and `seconds` to how it reads in a message, or fails
# when no time is left.
deadline=$((SECONDS + ${QEV_CHOOSER_TIMEOUT:-300}))
allowed=0
seconds=
limit() {
  local left=$((deadline - SECONDS))
  if [ "$left" -lt 1 ]; then
    fail "out of time (QEV_CHOOSER_TIMEOUT=${QEV_CHOOSER_TIMEOUT:-300} s) before $2"
  fi
  if [ "$1" -le "$left" ]; then
    allowed=$1
    seconds="$1 s"
  else
    allowed=$left
    seconds="$left s, the rest of QEV_CHOOSER_TIMEOUT=${QEV_CHOOSER_TIMEOUT:-300} s"
  fi
}

xvfb_pid=
gui_pid=
cleanup() {
  local status=$?
  if [ -n "$gui_pid" ] && kill -0 "$gui_pid" 2>/dev/null; then
    kill "$gui_pid" 2>/dev/null || true
  fi
  "${QEV_WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- The display ---------------------------------------------------------------
# Xvfb picks a free display number itself and writes it to the given file
# descriptor once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$QEV_WORK/xvfb.display" >"$QEV_WORK/xvfb.log" 2>&1 &
xvfb_pid=$!
limit 20 "the start of Xvfb"
wait_until=$((SECONDS + allowed))
until [ -s "$QEV_WORK/xvfb.display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(tail -n 3 "$QEV_WORK/xvfb.log")"
  [ "$SECONDS" -lt "$wait_until" ] || fail "Xvfb did not report its display within $seconds"
  sleep 0.1
done
display=$(head -n 1 "$QEV_WORK/xvfb.display")
export DISPLAY=":$display"
# A wineserver still running from console-only runs before this one has
# its desktop without a display; windows would not reach this one.
"${QEV_WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
"${QEV_WINESERVER:-wineserver}" -w >/dev/null 2>&1 || true

screenshot() {
  xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng >"$1" 2>/dev/null ||
    fail "could not save the screenshot $1"
}

# --- Running the program -------------------------------------------------------
# Windows path of an absolute Linux path: the prefix maps drive Z: to /.
[ "$(readlink "$WINEPREFIX/dosdevices/z:" 2>/dev/null)" = / ] || fail "drive Z: of $WINEPREFIX is not /"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Runs the program on the command line in its own working folder (where its
# logs go), with a time limit; the output goes to <folder>/out.txt and
# <folder>/err.txt.
run_cli() {
  local folder=$1
  shift
  limit 120 "'$1' on the command line"
  mkdir -p "$folder"
  local status=0
  (cd "$folder" && timeout -k 5 "$allowed" "${wine[@]}" "$QEV_EXE" "$@" </dev/null >out.txt 2>err.txt) || status=$?
  if [ "$status" != 0 ]; then
    sed 's/^/  /' "$folder/out.txt" "$folder/err.txt" >&2
    [ "$status" = 124 ] && fail "'$1' on the command line did not end within $seconds"
    fail "'$1' on the command line ended with exit code $status"
  fi
}

# Wine draws the window frames itself (there is no window manager on this
# display), so the screenshots show the caption as on Windows.
limit 60 "the change of Wine's settings"
timeout -k 5 "$allowed" "${wine[@]}" reg add 'HKCU\Software\Wine\X11 Driver' \
  /v Decorated /t REG_SZ /d N /f >"$QEV_WORK/reg.log" 2>&1 || fail "could not change Wine's settings: $(cat "$QEV_WORK/reg.log")"

cp -r "$root/examples" "$QEV_WORK/examples"
config=$(windows_path "$QEV_WORK/examples/config.json")
bank="$QEV_WORK/bank/preset-bank"
mkdir -p "$QEV_WORK/bank"
run_cli "$QEV_WORK/run-create" create -c "$config" -i "$(windows_path "$QEV_WORK/examples/presets")" \
  -o "$(windows_path "$QEV_WORK/bank")"
bundles=$(find "$bank" -maxdepth 1 -name '*.qevspk' 2>/dev/null | wc -l)
[ "$bundles" -gt 0 ] || fail "create made no bundles in $bank"

mkdir -p "$QEV_WORK/cli-device" "$QEV_WORK/gui-device"
run_cli "$QEV_WORK/run-cli-convert" convert -c "$config" -i "$(windows_path "$bank")" \
  -o "$(windows_path "$QEV_WORK/cli-device")"
expected=$(find "$QEV_WORK/cli-device" -type f | wc -l)
[ "$expected" -gt 0 ] || fail "convert on the command line wrote no files into $QEV_WORK/cli-device"

# --- The chooser and the pickers -----------------------------------------------
mkdir -p "$QEV_WORK/run-gui"
limit 180 "the start of the chooser"
(cd "$QEV_WORK/run-gui" && exec timeout -k 5 "$allowed" "${wine[@]}" "$QEV_EXE" </dev/null >out.txt 2>err.txt) &
gui_pid=$!

gui_output() { sed 's/^/  /' "$QEV_WORK/run-gui/out.txt" "$QEV_WORK/run-gui/err.txt" >&2; }

# Waits at most $2 seconds for the visible window titled exactly $1 and sets
# `window` to its id.
window=
wait_for_window() {
  local title=$1 pattern
  limit "$2" "the window '$title'"
  pattern="^$(printf '%s' "$title" | sed 's/[].[^$*+?(){}|\\]/\\&/g')\$"
  local until=$((SECONDS + allowed))
  while :; do
    window=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      # Give the program a moment to paint it and to put the focus in it.
      sleep 1
      return
    fi
    if ! kill -0 "$gui_pid" 2>/dev/null; then
      gui_output
      fail "the program ended before the window '$title' appeared"
    fi
    [ "$SECONDS" -lt "$until" ] || fail "the window '$title' did not appear within $seconds"
    sleep 0.2
  done
}

# The buttons of the chooser, from its picture: the rows of the window's
# middle column that differ from the background (the colour of most of the
# bottom tenth of that column, the margin below the last button) form runs;
# the caption, the prompt and the buttons are such runs, and the buttons are
# the last three, of one height. Prints "top bottom" of each button, in
# window coordinates, one per line.
chooser_buttons() {
  local x=$1 y=$2 width=$3 height=$4
  xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null |
    pnmcut -left $((x + width / 2)) -top "$y" -width 1 -height "$height" | pnmtoplainpnm |
    awk '
      { for (i = 1; i <= NF; ++i) { token[tokens++] = $i } }
      END {
        # P3, width 1, height, largest value, then one colour a row.
        height = token[2]
        for (row = 0; row < height; ++row) {
          colour[row] = token[4 + 3 * row] " " token[5 + 3 * row] " " token[6 + 3 * row]
        }
        for (row = height - int(height / 10); row < height; ++row) { count[colour[row]]++ }
        best = 0
        for (c in count) { if (count[c] > best) { best = count[c]; background = c } }
        runs = 0
        start = -1
        for (row = 0; row <= height; ++row) {
          inside = row < height && colour[row] != background
          if (inside && start < 0) { start = row }
          if (!inside && start >= 0) {
            if (start > 0 && row < height && row - start >= 8) { top[runs] = start; bottom[runs] = row - 1; ++runs }
            start = -1
          }
        }
        for (i = (runs > 3 ? runs - 3 : 0); i < runs; ++i) { print top[i], bottom[i] }
      }'
}

wait_for_window "QEV Preset Bundle Wizard" 60
geometry=$(xdotool getwindowgeometry --shell "$window") || fail "could not read the chooser's place on the screen"
while IFS='=' read -r key value; do
  case "$key" in
    X) window_x=$value ;;
    Y) window_y=$value ;;
    WIDTH) window_width=$value ;;
    HEIGHT) window_height=$value ;;
  esac
done <<<"$geometry"
# Until the window is painted its picture shows no buttons yet.
limit 20 "the chooser's buttons"
until=$((SECONDS + allowed))
while :; do
  mapfile -t buttons < <(chooser_buttons "$window_x" "$window_y" "$window_width" "$window_height")
  if [ "${#buttons[@]}" = 3 ]; then
    read -r top1 bottom1 <<<"${buttons[0]}"
    read -r top2 bottom2 <<<"${buttons[1]}"
    read -r top3 bottom3 <<<"${buttons[2]}"
    if [ $((bottom1 - top1)) = $((bottom2 - top2)) ] && [ $((bottom2 - top2)) = $((bottom3 - top3)) ]; then
      break
    fi
  fi
  if [ "$SECONDS" -ge "$until" ]; then
    screenshot "$QEV_ARTIFACTS/windows-chooser.png"
    fail "could not find the chooser's three buttons, of one height, in its picture within $seconds" \
      "(see windows-chooser.png; rows found: ${buttons[*]:-none})"
  fi
  sleep 0.3
done
screenshot "$QEV_ARTIFACTS/windows-chooser.png"
# "Convert .qevspk" is the second button.
xdotool mousemove --sync $((window_x + window_width / 2)) $((window_y + (top2 + bottom2) / 2)) click 1

# Types a path into the picker titled $1 and presses Enter.
answer() {
  wait_for_window "$1" 30
  if [ -n "${3:-}" ]; then
    screenshot "$3"
  fi
  xdotool type --delay 10 "$2"
  xdotool key Return
}
answer "Select config.json file" "$config" "$QEV_ARTIFACTS/windows-convert-dialog.png"
answer "Select folder containing .qevspk bundles" "$(windows_path "$bank")"
answer "Select output folder" "$(windows_path "$QEV_WORK/gui-device")"

# The program converts and ends.
limit 120 "the end of the program"
until=$((SECONDS + allowed))
while kill -0 "$gui_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$until" ] || { gui_output; fail "the program did not end after the last picker"; }
  sleep 0.2
done
status=0
wait "$gui_pid" || status=$?
gui_pid=
if [ "$status" != 0 ]; then
  gui_output
  [ "$status" = 124 ] && fail "the program run from the chooser did not end in time"
  fail "the program run from the chooser ended with exit code $status"
fi
# (Lines end in CR LF on Windows.)
tr -d '\r' <"$QEV_WORK/run-gui/out.txt" | grep -qx 'Done\.' || { gui_output; fail "the program run from the chooser did not print 'Done.'"; }

# The same files as the command-line run, byte for byte.
if ! differences=$(diff -r -x 'qev-installed-presets.json' "$QEV_WORK/cli-device" "$QEV_WORK/gui-device" 2>&1); then
  printf '%s\n' "$differences" | head -n 20 | sed 's/^/  /' >&2
  fail "the output of the run through the pickers differs from the command-line convert"
fi
converted=$(find "$QEV_WORK/gui-device" -type f | wc -l)
[ "$converted" = "$expected" ] || fail "converted $converted files through the pickers, $expected on the command line"

echo "windows check: chooser: window and pickers answered on $DISPLAY, converted $converted files of $bundles bundles through the dialogs, same as the command line ($SECONDS s)"
