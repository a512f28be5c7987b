#!/usr/bin/env bash
# Installs everything the project needs on Debian 12: compiler tool chain, the
# libraries from Debian's packages, and FlatBuffers 23 built from Debian's
# "trixie" source package into a versioned prefix outside the work tree
# ($QEV_DEPS_PREFIX/flatbuffers-<version>, QEV_DEPS_PREFIX defaulting to
# /opt/qev-deps). Safe to run again: finished steps are skipped.
#
#   bash scripts/setup.sh            everything: tests, checks, packages
#   bash scripts/setup.sh --minimal  only what building and running the
#                                    Linux program needs (no tests), as
#                                    scripts/run-example.sh does
set -euo pipefail
minimal=false
case "${1:-}" in
  "") ;;
  --minimal) minimal=true ;;
  *) echo "usage: $0 [--minimal]" >&2; exit 2 ;;
esac
source "$(dirname "$0")/build-settings.sh"
FLATBUFFERS_VERSION=$QEV_FLATBUFFERS_VERSION
FLATBUFFERS_PREFIX=$qev_flatbuffers_prefix

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# --- Debian packages ---------------------------------------------------------
# Building and running the program (build-essential brings dpkg-dev).
packages=(build-essential cmake ninja-build pkg-config ca-certificates
          libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libutf8proc-dev)
if ! $minimal; then
  # The tests, the checks of scripts/checks and the packages.
  packages+=(dpkg-dev openssl libgtest-dev libgmock-dev nginx-light
             xvfb zenity xdotool g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 x11-apps netpbm zip unzip
             clang libclang-rt-14-dev libbenchmark-dev time lintian libfaketime)
fi
# One query for every package: on a machine that has them all, this and the
# nginx check below are the whole cost of a rerun.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The tests start their own nginx; never leave the system service running.
if ! $minimal && { pgrep -x nginx >/dev/null 2>&1 || [ ${#missing[@]} -gt 0 ]; }; then
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi

# --- FlatBuffers 23 ----------------------------------------------------------
have_flatc_23() {
  local flatc=$1 v
  [ -x "$flatc" ] || return 1
  v=$("$flatc" --version 2>/dev/null | awk '{print $3}')
  [ -n "$v" ] && [ "${v%%.*}" -ge 23 ] 2>/dev/null
}

if have_flatc_23 "$FLATBUFFERS_PREFIX/bin/flatc" && [ -f "$FLATBUFFERS_PREFIX/include/flatbuffers/flatbuffers.h" ]; then
  echo "setup: FlatBuffers $FLATBUFFERS_VERSION already in $FLATBUFFERS_PREFIX"
else
  work=$(mktemp -d)
  chmod 755 "$work"  # readable by apt's download user
  trap 'rm -rf "$work"' EXIT
  # A private apt configuration that knows trixie's source packages, so the
  # system's own apt sources are never changed. The archive comes from the
  # system's sources.
  uri=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | head -n1 || true)
  fi
  [ -n "$uri" ] || { echo "setup: no Debian archive URI in the apt sources" >&2; exit 1; }
  mkdir -p "$work/sources" "$work/lists/partial" "$work/src"
  cat > "$work/sources/trixie-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/sources"
            -o "Dir::State::Lists=$work/lists" -o Debug::NoLocking=1)
  echo "setup: fetching the FlatBuffers source package from $uri (trixie)"
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "flatbuffers=$FLATBUFFERS_VERSION*" >/dev/null 2>&1 \
     || apt-get "${apt_opts[@]}" source --download-only flatbuffers >/dev/null)
  orig=$(ls "$work/src"/flatbuffers_*.orig.tar.* | head -n1)
  mkdir -p "$work/tree"
  tar -xf "$orig" -C "$work/tree" --strip-components=1
  echo "setup: building FlatBuffers into $FLATBUFFERS_PREFIX"
  cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$FLATBUFFERS_PREFIX" \
        -DFLATBUFFERS_BUILD_TESTS=OFF -DFLATBUFFERS_BUILD_FLATHASH=OFF \
        -DFLATBUFFERS_BUILD_FLATLIB=ON -DFLATBUFFERS_BUILD_FLATC=ON >/dev/null
  cmake --build "$work/build" -j "$(nproc)" >/dev/null
  $SUDO cmake --install "$work/build" >/dev/null
  have_flatc_23 "$FLATBUFFERS_PREFIX/bin/flatc" || { echo "setup: FlatBuffers build failed" >&2; exit 1; }
fi
echo "setup: done (FlatBuffers in $FLATBUFFERS_PREFIX)"
