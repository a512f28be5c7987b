#!/usr/bin/env bash
# The Debian package works as a user meets it: scripts/package-deb.sh builds
# it, lintian finds no error in it (its warnings are printed), apt-get
# installs it into the system, and the installed program, by both of its
# names, has its manual page and bash completion and runs create and
# convert on the installed example bank in a fresh folder. Every preset
# ends up as a bundle and its decrypted copies equal the example's plain
# texts; the installed files stay unchanged. The package is removed again
# at the end, also after a failure. scripts/test.sh sets
# QEV_DEB_BUILD_DIR=build: the package then holds the program that the test
# suite runs (scripts/package-deb.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
package=qev-preset-bundle-wizard
program=QEV_PRESET_BUNDLE_WIZARD
examples=/usr/share/doc/$package/examples

fail() {
  echo "deb check: $*" >&2
  exit 1
}

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

bash scripts/package-deb.sh
version=$(sed -n 's/^project(qev_preset_bundle_wizard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$root/dist/${package}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "$deb was not built"

echo "deb check: lintian"
lintian --fail-on error --display-level '>=warning' "$deb" || fail "lintian reports errors"

work=$(mktemp -d)
cleanup() {
  $SUDO apt-get remove -y -qq "$package" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null || fail "apt-get install $deb failed"

for name in "$program" "$package"; do
  [ "$(command -v "$name")" = "/usr/bin/$name" ] || fail "$name is not /usr/bin/$name on PATH"
  [ "$("$name" --version)" = "$program $version" ] || fail "$name --version prints '$("$name" --version)'"
  [ -f "/usr/share/man/man1/$name.1.gz" ] || fail "no manual page $name.1.gz"
  completion=/usr/share/bash-completion/completions/$name
  bash --norc -c 'source "$1" && complete -p "$2"' completion "$completion" "$name" >/dev/null ||
    fail "$completion does not complete $name"
done

# The examples are encrypted with the built-in pass phrase.
unset QEV_PRESET_PASSPHRASE
cd "$work"
"$program" create -c "$examples/config.json" -i "$examples/presets" -o . </dev/null >create.txt 2>&1 ||
  { cat create.txt >&2; fail "$program create failed"; }
"$package" convert -c "$examples/config.json" -i preset-bank -o device </dev/null >convert.txt 2>&1 ||
  { cat convert.txt >&2; fail "$package convert failed"; }

presets=$(find "$examples/presets" -name '*.json' | wc -l)
bundles=$(find preset-bank -name '*.qevspk' | wc -l)
[ "$presets" -gt 0 ] && [ "$bundles" = "$presets" ] || fail "$bundles bundles for $presets metadata files"
[ -f preset-bank/qev-preset-bank-manifest.bin ] || fail "create wrote no manifest"
copies=0
for plain in "$examples"/plain/*.txt; do
  name=$(basename "$plain" .txt)
  copy=$(find device/speaker-presets -name "$name.json")
  [ -n "$copy" ] || fail "convert wrote no $name.json"
  [ -f "${copy%.json}.rqspkr" ] || fail "convert wrote no $name.rqspkr"
  cmp -s "$plain" "$copy" || fail "$copy differs from the example's plain text"
  copies=$((copies + 1))
done
dpkg --verify "$package" || fail "the installed files changed"

echo "deb check: $(basename "$deb"): lintian without errors; installed, $bundles bundles made and $copies preset files converted by the installed program"
