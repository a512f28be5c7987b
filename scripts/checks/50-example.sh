#!/usr/bin/env bash
# The README's example from a checkout, as written: scripts/run-example.sh
# builds the tool and runs create and convert on examples/ into
# example-output/. Every metadata file must give its bundle, the manifest
# must be there, and every converted preset file must equal the plain text
# it was encrypted from (examples/plain/).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/run-example.sh >/dev/null
out=example-output
fail() {
  echo "example check: $*" >&2
  exit 1
}
metadata=$(find examples/presets -name '*.json' | wc -l)
bundles=$(find "$out/preset-bank" -maxdepth 1 -name '*.qevspk' | wc -l)
[ "$bundles" -eq "$metadata" ] || fail "$bundles bundles for $metadata metadata files"
[ -f "$out/preset-bank/qev-preset-bank-manifest.bin" ] || fail "no manifest"
converted=0
while IFS= read -r -d '' stored; do
  plain="examples/plain/$(basename "${stored%.rqspkr}").txt"
  [ -f "$plain" ] || continue
  cmp -s "${stored%.rqspkr}.json" "$plain" || fail "${stored%.rqspkr}.json differs from $plain"
  converted=$((converted + 1))
done < <(find "$out/device/speaker-presets" -name '*.rqspkr' -print0)
[ "$converted" -gt 0 ] || fail "no converted file could be compared with its plain text"
echo "example check: $bundles bundles, $converted converted files equal to their plain text"
rm -rf "$out"
