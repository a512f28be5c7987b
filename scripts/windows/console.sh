#!/usr/bin/env bash
# The console's code pages are the user's: the program switches the console
# to UTF-8 while it runs and puts the former code pages back when it ends,
# after a normal end, after the usage text and after an error. In cmd under
# Wine, on a terminal of its own (script(1): without one Wine has no console
# and no code page): chcp sets code page 850, the program runs, and chcp
# then still says 850. (A program that only sets 65001 leaves "Active code
# page: 65001" there, so the check can fail.)
#
# Environment (scripts/check-windows.sh sets it): QEV_EXE, QEV_WINE,
# WINEPREFIX, QEV_WORK.
set -euo pipefail
cd "$(dirname "$0")/../.."
: "${QEV_EXE:?}" "${QEV_WINE:?}" "${WINEPREFIX:?}" "${QEV_WORK:?}"

fail() {
  echo "windows check: console: $*" >&2
  exit 1
}

exe="Z:${QEV_EXE//\//\\}"
cd "$QEV_WORK"
for arguments in "--version" "no-such-mode" "convert -c Z:\\nowhere\\config.json -i Z:\\nowhere -o out"; do
  command="$QEV_WINE cmd /c \"chcp 850 & $exe $arguments <nul & chcp\""
  output=$(timeout 120 script -qec "$command" /dev/null </dev/null 2>&1 | tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g') ||
    fail "$command failed: $output"
  pages=$(printf '%s\n' "$output" | grep -a -o 'Active code page: [0-9]*' || true)
  [ "$(printf '%s\n' "$pages" | tail -n1)" = "Active code page: 850" ] ||
    fail "after '$arguments' the console reports: $(printf '%s' "$pages" | tr '\n' ' ')"
  echo "windows check: console: code page 850 kept after '$arguments'"
done
