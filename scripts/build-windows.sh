#!/usr/bin/env bash
# Builds the whole tool for 64-bit Windows on Debian 12 with the MinGW-w64
# cross compilers: build-mingw/app/QEV_PRESET_BUNDLE_WIZARD.exe, one static
# program that needs only DLLs that come with Windows.
#
#   bash scripts/build-windows.sh           build (and check the DLL imports)
#   bash scripts/build-windows.sh --wine    also run the usage text under Wine
#                                           (packages wine and wine64)
#   bash scripts/build-windows.sh --tests   build the unit tests of core/,
#                                           presets/ and convert/ instead of
#                                           the program (run under Wine by
#                                           scripts/windows/unit-tests.sh)
#
# Runs scripts/setup.sh when the host's flatc or the MinGW-w64 compilers are
# missing, then scripts/windows-deps.sh and scripts/windows-deps-utf8proc.sh
# side by side (cross-built libraries, reused while their recipe stays the
# same). The build folder is configured with testing
# on either way; only the tests that need no POSIX process tools (fork,
# the openssl command, nginx) are part of it.
set -euo pipefail
cd "$(dirname "$0")/.."

run_wine=0
build_tests=0
for arg in "$@"; do
  case "$arg" in
    --wine) run_wine=1 ;;
    --tests) build_tests=1 ;;
    *) echo "usage: $0 [--wine | --tests]" >&2; exit 2 ;;
  esac
done
if [ "$run_wine" = 1 ] && [ "$build_tests" = 1 ]; then
  echo "usage: $0 [--wine | --tests]" >&2
  exit 2
fi

source scripts/build-settings.sh
HOST_FLATC="$qev_flatbuffers_prefix/bin/flatc"
BUILD_DIR=${QEV_MINGW_BUILD_DIR:-build-mingw}
BUILD_TYPE=${QEV_MINGW_BUILD_TYPE:-Release}
JOBS=${QEV_JOBS:-2}
TRIPLET=x86_64-w64-mingw32
EXE="$BUILD_DIR/app/QEV_PRESET_BUNDLE_WIZARD.exe"
# The unit test executables built for Windows (one per folder).
TEST_TARGETS=(core_tests presets_tests convert_tests)

# The machine is shared: every compiler started from here runs at the lowest
# priority.
renice -n 19 $$ >/dev/null 2>&1 || true

if [ ! -x "$HOST_FLATC" ] || ! command -v "$TRIPLET-g++-posix" >/dev/null 2>&1; then
  bash scripts/setup.sh
fi

# The two sets of libraries side by side (utf8proc is small, but fetching
# and configuring it are waits).
utf8proc_log=$(mktemp)
bash scripts/windows-deps-utf8proc.sh >"$utf8proc_log" 2>&1 &
utf8proc_pid=$!
trap 'kill "$utf8proc_pid" 2>/dev/null || true; rm -f "$utf8proc_log"' EXIT
bash scripts/windows-deps.sh
status=0
wait "$utf8proc_pid" || status=$?
cat "$utf8proc_log"
trap - EXIT
rm -f "$utf8proc_log"
[ "$status" = 0 ] || exit "$status"
prefix=$(bash scripts/windows-deps.sh --print-prefix)
utf8proc_prefix=$(bash scripts/windows-deps-utf8proc.sh --print-prefix)

# A build folder configured against another prefix (an older recipe) keeps
# that prefix's package paths in its cache: configure it afresh.
stale=$(grep -E '^(CURL|fmt|spdlog|GTest|flatbuffers)_DIR:PATH=' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null |
        grep -v "=$prefix/" | head -n1 || true)
if [ -n "$stale" ]; then
  echo "build-windows: $BUILD_DIR was configured with ${stale#*=}; configuring it afresh for $prefix"
  rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles"
fi

# FlatBuffers: the library (headers and CMake package) from the cross-built
# prefix, the schema compiler from the host.
cmake -S . -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DQEV_MINGW_PREFIX="$prefix" \
      -DQEV_FLATBUFFERS_ROOT="$prefix" \
      -DQEV_FLATC="$HOST_FLATC" \
      -DQEV_UTF8PROC_ROOT="$utf8proc_prefix" \
      -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
      -DBUILD_TESTING=ON >/dev/null

if [ "$build_tests" = 1 ]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TEST_TARGETS[@]}"
  built=()
  for target in "${TEST_TARGETS[@]}"; do
    built+=("$BUILD_DIR/${target%_tests}/$target.exe")
  done
  echo "build-windows: unit tests built: ${built[*]}"
  exit 0
fi

cmake --build "$BUILD_DIR" -j "$JOBS" --target QEV_PRESET_BUNDLE_WIZARD

# Only DLLs that come with Windows may be imported: the MinGW run time
# (libstdc++, libgcc, winpthread) and the libraries are linked in.
system_dlls='^(kernel32|user32|gdi32|comdlg32|comctl32|ole32|oleaut32|shell32|shlwapi|advapi32|ws2_32|crypt32|bcrypt|secur32|wldap32|normaliz|iphlpapi|userenv|rpcrt4|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$("$TRIPLET-objdump" -p "$EXE" | awk '/DLL Name:/{print $3}')
bad=$(printf '%s\n' "$imports" | tr '[:upper:]' '[:lower:]' | grep -Ev "$system_dlls" || true)
if [ -n "$bad" ]; then
  echo "build-windows: $EXE imports DLLs that do not come with Windows:" >&2
  printf '%s\n' "$bad" | sed 's/^/  /' >&2
  exit 1
fi
echo "build-windows: $EXE ($(stat -c %s "$EXE") bytes) imports only $(printf '%s\n' "$imports" | paste -sd ' ')"

if [ "$run_wine" = 1 ]; then
  wine=$(command -v wine64 || command -v wine || true)
  if [ -z "$wine" ]; then
    echo "build-windows: Wine not found (Debian packages wine and wine64)" >&2
    exit 1
  fi
  wineprefix=$(mktemp -d /tmp/qev-wine.XXXXXX)
  trap 'WINEPREFIX="$wineprefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$wineprefix"' EXIT
  # An argument that is no mode word prints the usage text, waits for Enter
  # (end of input here) and exits with 1.
  set +e
  out=$(WINEPREFIX="$wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" "$EXE" no-such-mode </dev/null 2>&1)
  status=$?
  set -e
  printf '%s\n' "$out"
  if [ "$status" != 1 ] || ! printf '%s\n' "$out" | grep -q '^Usage: QEV_PRESET_BUNDLE_WIZARD.exe <mode> \[options\]'; then
    echo "build-windows: no usage text under Wine (exit code $status)" >&2
    exit 1
  fi
  echo "build-windows: $EXE prints its usage text under Wine"
fi
