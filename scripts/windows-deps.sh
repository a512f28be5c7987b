#!/usr/bin/env bash
# Cross-builds the libraries the tool needs on Windows with Debian's MinGW-w64
# compilers (POSIX thread model), as static libraries, from Debian's source
# packages: fmt, spdlog, OpenSSL's libcrypto, libcurl (Schannel, HTTP only,
# gzip and deflate through Debian's MinGW-w64 zlib, libz-mingw-w64-dev),
# GoogleTest from bookworm, and the FlatBuffers library from the same trixie
# source package as the host's flatc (scripts/setup.sh). OpenSSL builds beside
# the others: its configuration and code generation are one process each,
# while CMake's configure steps are another.
#
# Installs into $QEV_DEPS_PREFIX/mingw64-<recipe version> (QEV_DEPS_PREFIX
# defaults to /opt/qev-deps). A stamp file in the prefix holds a hash of this
# script and of cmake/mingw-w64-x86_64.cmake: while both stay the same the
# prefix is reused and nothing is fetched or built.
#
#   scripts/windows-deps.sh                 build the prefix if needed
#   scripts/windows-deps.sh --print-prefix  print the prefix and exit
#
# Needs the host tools of scripts/setup.sh (cmake, ninja-build, dpkg-dev,
# g++-mingw-w64-x86-64, which brings the -posix compilers).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Bump when the list of sources or the way they are built changes in a way
# that old prefixes must not be mixed with the new ones.
RECIPE_VERSION=3
DEPS_PREFIX=${QEV_DEPS_PREFIX:-/opt/qev-deps}
PREFIX="$DEPS_PREFIX/mingw64-$RECIPE_VERSION"
TOOLCHAIN="$root/cmake/mingw-w64-x86_64.cmake"
JOBS=${QEV_JOBS:-2}
TRIPLET=x86_64-w64-mingw32

if [ "${1:-}" = "--print-prefix" ]; then
  echo "$PREFIX"
  exit 0
fi

# Source package, suite, expected upstream version (prefix match).
sources=(
  "fmtlib bookworm 9.1.0"
  "spdlog bookworm 1.10.0"
  "openssl bookworm 3.0."
  "curl bookworm 7.88.1"
  "googletest bookworm 1.12.1"
  "flatbuffers trixie 23.5.26"
)

recipe_hash=$(cat "$0" "$TOOLCHAIN" | sha256sum | awk '{print $1}')
stamp="$PREFIX/qev-recipe.stamp"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe_hash" ]; then
  echo "windows-deps: libraries already in $PREFIX"
  exit 0
fi

# The machine is shared: every compiler started from here runs at the lowest
# priority.
renice -n 19 $$ >/dev/null 2>&1 || true

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

[ -f "/usr/$TRIPLET/include/zlib.h" ] || {
  echo "windows-deps: MinGW-w64's zlib (libz-mingw-w64-dev) not found; run scripts/setup.sh" >&2
  exit 1
}
for tool in "$TRIPLET-gcc-posix" "$TRIPLET-g++-posix" "$TRIPLET-ar" "$TRIPLET-windres" \
            cmake ninja dpkg-source make perl; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "windows-deps: $tool not found; run scripts/setup.sh" >&2
    exit 1
  }
done

start=$(date +%s)
work=$(mktemp -d)
chmod 755 "$work"  # readable by apt's download user
openssl_pid=""
# The OpenSSL build runs in a process group of its own: a failure elsewhere
# ends it with all its compilers.
trap '[ -z "$openssl_pid" ] || kill -- -"$openssl_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# --- Sources -----------------------------------------------------------------
# A private apt configuration naming the source packages of bookworm and
# trixie; the system's own apt sources are never changed. The archive comes
# from the system's sources.
uri=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
if [ -z "$uri" ]; then
  uri=$(grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
fi
[ -n "$uri" ] || { echo "windows-deps: no Debian archive URI in the apt sources" >&2; exit 1; }
mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/dl" "$work/src"
chmod 755 "$work/dl"
cat > "$work/apt/sources/qev-windows-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/apt/sources"
          -o "Dir::State::Lists=$work/apt/lists" -o Debug::NoLocking=1)
echo "windows-deps: fetching source packages from $uri"
apt-get "${apt_opts[@]}" update -qq

declare -A tree
versions=()
for entry in "${sources[@]}"; do
  read -r package suite upstream <<<"$entry"
  (cd "$work/dl" && apt-get "${apt_opts[@]}" source --download-only "$package/$suite" >/dev/null 2>"$work/apt-$package.log") || {
    cat "$work/apt-$package.log" >&2
    echo "windows-deps: could not fetch the source package $package from $suite" >&2
    exit 1
  }
  dsc=$(find "$work/dl" -maxdepth 1 -name "${package}_*.dsc" | head -n1)
  version=$(awk '/^Version:/{print $2; exit}' "$dsc")
  plain=${version#*:}
  case "$plain" in
    "$upstream"*) ;;
    *) echo "windows-deps: $package $version from $suite is not the expected $upstream*; update the recipe" >&2; exit 1 ;;
  esac
  # Unpacks the upstream sources with Debian's patches applied. apt has
  # already checked every file against the signed index, so the signature of
  # the .dsc (whose key this machine may not have) is not checked again.
  dpkg-source --no-check -x "$dsc" "$work/src/$package" >/dev/null
  tree[$package]="$work/src/$package"
  versions+=("$package $version ($suite)")
done

# --- Build -------------------------------------------------------------------
echo "windows-deps: building into $PREFIX (${JOBS} jobs)"
$SUDO rm -rf "$PREFIX"
$SUDO mkdir -p "$PREFIX"

cross_cmake() {  # cross_cmake <name> <source dir> <cmake options...>
  local name=$1 src=$2 began=$SECONDS
  shift 2
  echo "windows-deps: $name"
  cmake -S "$src" -B "$work/build/$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQEV_MINGW_PREFIX="$PREFIX" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name-configure.log" 2>&1 \
    || { tail -n 40 "$work/$name-configure.log" >&2; exit 1; }
  cmake --build "$work/build/$name" -j "$JOBS" >"$work/$name-build.log" 2>&1 \
    || { tail -n 40 "$work/$name-build.log" >&2; exit 1; }
  $SUDO cmake --install "$work/build/$name" >/dev/null
  echo "windows-deps: $name done in $(( SECONDS - began )) s"
}

# OpenSSL: its own build system, libcrypto alone (libcurl uses Windows' own
# TLS, so nothing needs libssl): no tests, programs, documentation, engines or
# loadable modules, and only the algorithms the tool uses or will: AES-256-CBC,
# MD5 (the key derivation of stored preset files), the SHA-2 family, EC with
# Ed25519 (signatures), base64 BIOs and the error texts. Everything else is
# left out: 650 files to compile instead of 1030.
openssl_options=(
  no-shared no-module no-dso no-engine no-tests no-legacy
  no-ssl no-tls no-dtls no-psk no-srtp no-nextprotoneg no-sock no-async no-ui-console
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-poly1305 no-des no-idea no-rc2 no-rc4
  no-seed no-sm2 no-sm3 no-sm4 no-md4 no-mdc2 no-rmd160 no-whirlpool no-siphash no-ocb no-siv
  no-cmac no-scrypt no-srp no-dh no-dsa no-ec2m no-gost
  no-cms no-cmp no-ct no-ocsp no-ts no-rfc3779 no-comp
)
build_openssl() {
  cd "${tree[openssl]}"
  # The cross prefix is put in front of CC: x86_64-w64-mingw32-gcc-posix.
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$TRIPLET-" \
    --prefix="$PREFIX" --libdir=lib "${openssl_options[@]}" \
    || { echo "windows-deps: openssl: Configure failed"; return 1; }
  # The generated headers first: the objects' rules do not name them.
  make -j "$JOBS" build_generated && make -j "$JOBS" libcrypto.a && make LIBS=libcrypto.a libcrypto.pc \
    || { echo "windows-deps: openssl: build failed"; return 1; }
  $SUDO install -d "$PREFIX/include/openssl" "$PREFIX/lib/pkgconfig"
  $SUDO install -m 0644 include/openssl/*.h "$PREFIX/include/openssl/"
  $SUDO install -m 0644 libcrypto.a "$PREFIX/lib/"
  $SUDO install -m 0644 libcrypto.pc "$PREFIX/lib/pkgconfig/"
  echo "$(( SECONDS - openssl_began ))" >"$work/openssl.seconds"
}
echo "windows-deps: openssl (beside the others)"
openssl_began=$SECONDS
set -m
build_openssl >"$work/openssl.log" 2>&1 &
openssl_pid=$!
set +m

cross_cmake fmt "${tree[fmtlib]}" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON

cross_cmake spdlog "${tree[spdlog]}" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
  -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON

cross_cmake googletest "${tree[googletest]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

cross_cmake flatbuffers "${tree[flatbuffers]}" -DFLATBUFFERS_BUILD_TESTS=OFF \
  -DFLATBUFFERS_BUILD_FLATC=OFF -DFLATBUFFERS_BUILD_FLATHASH=OFF -DFLATBUFFERS_BUILD_FLATLIB=ON

# libcurl: Windows' own TLS (Schannel), HTTP(S) only, gzip and deflate
# (zlib, linked statically: the tool chain file asks for ZLIB_USE_STATIC_LIBS)
# and no other optional libraries; the exported CURL::libcurl target carries
# CURL_STATICLIB, ZLIB::ZLIB and the Windows libraries it needs.
cross_cmake curl "${tree[curl]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

status=0
wait "$openssl_pid" || status=$?
openssl_pid=""
[ "$status" = 0 ] || { tail -n 40 "$work/openssl.log" >&2; exit 1; }
echo "windows-deps: openssl done in $(cat "$work/openssl.seconds") s"

printf '%s\n' "${versions[@]}" | $SUDO tee "$PREFIX/qev-sources.txt" >/dev/null
echo "$recipe_hash" | $SUDO tee "$stamp" >/dev/null
echo "windows-deps: done in $(( $(date +%s) - start )) s: $PREFIX"
printf '  %s\n' "${versions[@]}"
