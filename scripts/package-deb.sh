#!/usr/bin/env bash
# Packs the Linux program for Debian 12 users:
# dist/qev-preset-bundle-wizard_<version>_<arch>.deb, holding
#   /usr/bin/QEV_PRESET_BUNDLE_WIZARD (stripped) and the link
#   /usr/bin/qev-preset-bundle-wizard,
#   the manual page docs/QEV_PRESET_BUNDLE_WIZARD.1 under both names,
#   the bash completion (made by the build from the mode table) under both
#   names in /usr/share/bash-completion/completions, where bash-completion
#   looks a command's completion up by its name,
#   the README, the example bank (examples/), the copyright file and the
#   Debian changelog under /usr/share/doc/qev-preset-bundle-wizard/.
# The program is built in build-deb (no tests) with the settings of the
# program's build in build/ (scripts/build-settings.sh: RelWithDebInfo with
# Debian's hardening flags); QEV_DEB_BUILD_DIR=build packs the program of
# build/ instead, as scripts/test.sh does, with nothing compiled again.
# Depends comes from dpkg-shlibdeps over the program, plus libcurl4,
# which the program opens at run time (libcurl.so.4) instead of linking it.
# <version> is the project's version in CMakeLists.txt; the top entry of
# packaging/deb/changelog must carry the same.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
package=qev-preset-bundle-wizard
program=QEV_PRESET_BUNDLE_WIZARD

fail() {
  echo "package-deb: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(qev_preset_bundle_wizard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
changelog_version=$(sed -n "1s/^$package (\([^)]*\)).*/\1/p" packaging/deb/changelog)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/deb/changelog starts with version '$changelog_version', CMakeLists.txt has '$version'"
arch=$(dpkg --print-architecture)

# --- The program ---------------------------------------------------------------
source scripts/build-settings.sh
build_dir=${QEV_DEB_BUILD_DIR:-build-deb}
qev_program_settings
# The folder of its own has no tests; another keeps its own choice.
testing=()
[ "$build_dir" != build-deb ] || testing=(-DBUILD_TESTING=OFF)
qev_cmake "$build_dir" -S . -B "$build_dir" "${qev_program_settings[@]}" "${testing[@]}" >/dev/null
qev_cmake "$build_dir" --build "$build_dir" -j "$(nproc)" --target "$program" bash_completion

# --- The file tree ---------------------------------------------------------------
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tree=$stage/tree
doc=$tree/usr/share/doc/$package
man1=$tree/usr/share/man/man1
completions=$tree/usr/share/bash-completion/completions
install -d "$tree/DEBIAN" "$tree/usr/bin" "$doc" "$man1" "$completions"
install -m 0755 "$build_dir/app/$program" "$tree/usr/bin/$program"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree/usr/bin/$program"
ln -s "$program" "$tree/usr/bin/$package"

gzip -9n <"docs/$program.1" >"$man1/$program.1.gz"
ln -s "$program.1.gz" "$man1/$package.1.gz"

install -m 0644 "$build_dir/app/bash-completion/$program" "$completions/$program"
ln -s "$program" "$completions/$package"

install -m 0644 README.md packaging/deb/copyright "$doc/"
# The version has no Debian revision, so this is a native package, whose
# changelog is changelog.gz.
gzip -9n <packaging/deb/changelog >"$doc/changelog.gz"
cp -r examples "$doc/examples"
# Whatever the checkout's umask left: files 0644, folders 0755.
find "$doc" -type d -exec chmod 0755 {} +
find "$doc" -type f -exec chmod 0644 {} +
chmod 0644 "$man1/$program.1.gz" "$doc/changelog.gz"

# --- Control files ---------------------------------------------------------------
# dpkg-shlibdeps wants a source package's debian/control around it.
mkdir -p "$stage/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$stage/src/debian/control"
shlibs=$(cd "$stage/src" && dpkg-shlibdeps -O "$tree/usr/bin/$program")
shlibs=${shlibs#shlibs:Depends=}
[ -n "$shlibs" ] || fail "dpkg-shlibdeps found no libraries"
installed_size=$(du -k -s --apparent-size "$tree/usr" | cut -f1)

cat >"$tree/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: QEV Preset Bundle Wizard maintainers <maintainers@qev-cloud.example>
Installed-Size: $installed_size
Depends: $shlibs, libcurl4
Section: utils
Priority: optional
Description: packs and unpacks loudspeaker preset bundles for KEEL4 amplifiers
 A console tool for the people who prepare loudspeaker presets for the
 KEEL4 line of networked DSP amplifiers. "create" packs preset metadata and
 the encrypted per-channel preset files beside it into .qevspk bundles and
 keeps the preset bank's manifest; "convert" unpacks bundles into the folder
 layout that goes onto a device, with a decrypted copy of every preset file;
 "download" fetches a bank from its server over HTTP or HTTPS and converts
 it.
EOF
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"

mkdir -p dist
deb=dist/${package}_${version}_${arch}.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
echo "package-deb: $deb ($(stat -c %s "$deb") bytes), Depends: $shlibs, libcurl4"
