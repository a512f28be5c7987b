#!/bin/sh
# Encrypts one plain preset text into a stored preset file, the form that
# metadata files name and that bundles carry:
#
#   sh examples/encrypt-preset.sh "plain/Reef 12 Main.txt" "presets/reef-12/Reef 12 Main.rqspkr"
#
# The pass phrase is QEV_PRESET_PASSPHRASE when it is set (even empty), else
# the tool's built-in default, MvLoomTiger; the tool decrypts with the same
# setting. It goes to openssl through the environment, so it never shows in
# the process list. The salt is random: each run writes other bytes, and all
# of them decrypt to the same text.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <plain text> <preset file .rqspkr>" >&2
  exit 1
fi
QEV_PRESET_PASSPHRASE=${QEV_PRESET_PASSPHRASE-MvLoomTiger}
export QEV_PRESET_PASSPHRASE
openssl enc -aes-256-cbc -md md5 -salt -a -A -pass env:QEV_PRESET_PASSPHRASE -in "$1" -out "$2"
