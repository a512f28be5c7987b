#!/usr/bin/env bash
# Cross-builds utf8proc (Unicode normalisation and case folding) for Windows
# with Debian's MinGW-w64 compilers, as a static library, from Debian's
# bookworm source package. Kept apart from scripts/windows-deps.sh, whose
# stamp hashes that script: adding a library there would rebuild all of them.
#
# Installs into $QEV_DEPS_PREFIX/mingw64-utf8proc-<recipe version>
# (QEV_DEPS_PREFIX defaults to /opt/qev-deps). A stamp file in the prefix
# holds a hash of this script and of cmake/mingw-w64-x86_64.cmake: while both
# stay the same the prefix is reused and nothing is fetched or built.
#
#   scripts/windows-deps-utf8proc.sh                 build the prefix if needed
#   scripts/windows-deps-utf8proc.sh --print-prefix  print the prefix and exit
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RECIPE_VERSION=1
UPSTREAM=2.8.0
DEPS_PREFIX=${QEV_DEPS_PREFIX:-/opt/qev-deps}
PREFIX="$DEPS_PREFIX/mingw64-utf8proc-$RECIPE_VERSION"
TOOLCHAIN="$root/cmake/mingw-w64-x86_64.cmake"
JOBS=${QEV_JOBS:-2}

if [ "${1:-}" = "--print-prefix" ]; then
  echo "$PREFIX"
  exit 0
fi

recipe_hash=$(cat "$0" "$TOOLCHAIN" | sha256sum | awk '{print $1}')
stamp="$PREFIX/qev-recipe.stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe_hash" ]; then
  echo "windows-deps-utf8proc: utf8proc already in $PREFIX"
  exit 0
fi

renice -n 19 $$ >/dev/null 2>&1 || true
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
for tool in x86_64-w64-mingw32-gcc-posix cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null 2>&1 || { echo "windows-deps-utf8proc: $tool not found; run scripts/setup.sh" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # readable by apt's download user
trap 'rm -rf "$work"' EXIT

# A private apt configuration naming bookworm's source packages; the
# system's own apt sources are never changed.
uri=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
if [ -z "$uri" ]; then
  uri=$(grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
fi
[ -n "$uri" ] || { echo "windows-deps-utf8proc: no Debian archive URI in the apt sources" >&2; exit 1; }
mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/dl"
chmod 755 "$work/dl"
cat > "$work/apt/sources/qev-utf8proc-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/apt/sources"
          -o "Dir::State::Lists=$work/apt/lists" -o Debug::NoLocking=1)
echo "windows-deps-utf8proc: fetching the utf8proc source package from $uri"
apt-get "${apt_opts[@]}" update -qq
(cd "$work/dl" && apt-get "${apt_opts[@]}" source --download-only "utf8proc/bookworm" >/dev/null)
dsc=$(find "$work/dl" -maxdepth 1 -name 'utf8proc_*.dsc' | head -n1)
version=$(awk '/^Version:/{print $2; exit}' "$dsc")
case "${version#*:}" in
  "$UPSTREAM"*) ;;
  *) echo "windows-deps-utf8proc: utf8proc $version is not the expected $UPSTREAM*; update the recipe" >&2; exit 1 ;;
esac
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null

echo "windows-deps-utf8proc: building into $PREFIX"
$SUDO rm -rf "$PREFIX"
$SUDO mkdir -p "$PREFIX"
cmake -S "$work/src" -B "$work/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQEV_MINGW_PREFIX="$PREFIX" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
      -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_ENABLE_TESTING=OFF >"$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
$SUDO cmake --install "$work/build" >/dev/null
echo "utf8proc $version (bookworm)" | $SUDO tee "$PREFIX/qev-sources.txt" >/dev/null
echo "$recipe_hash" | $SUDO tee "$stamp" >/dev/null
echo "windows-deps-utf8proc: done: $PREFIX"
