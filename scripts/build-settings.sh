# shellcheck shell=bash
# The settings the scripts share, sourced by them from the top of the
# checkout (not run on its own).
#
# QEV_DEPS_PREFIX (default /opt/qev-deps) is where the libraries built for
# this project go: FlatBuffers for the host (scripts/setup.sh) and the
# libraries cross-built for Windows (scripts/windows-deps*.sh).
QEV_FLATBUFFERS_VERSION=23.5.26
qev_deps_prefix=${QEV_DEPS_PREFIX:-/opt/qev-deps}
qev_flatbuffers_prefix=$qev_deps_prefix/flatbuffers-$QEV_FLATBUFFERS_VERSION

# qev_cmake_settings: what every Linux build folder is configured with.
qev_cmake_settings=(-G Ninja -DQEV_FLATBUFFERS_ROOT="$qev_flatbuffers_prefix")
if command -v ccache >/dev/null 2>&1; then qev_cmake_settings+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# qev_program_settings: sets the array of that name to the settings of the
# program's build in build/, which the tests, the README's example and the
# Debian package share: RelWithDebInfo with Debian's hardening flags (as a
# Debian package is built), so that the package ships the program the tests
# ran and nothing is compiled twice. Needs dpkg-buildflags (dpkg-dev, which
# build-essential brings).
qev_program_settings() {
  local CPPFLAGS CXXFLAGS LDFLAGS
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh | grep -E '^export (CPPFLAGS|CXXFLAGS|LDFLAGS)=')"
  qev_program_settings=("${qev_cmake_settings[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS")
}

# qev_cmake <folder> <cmake arguments...>: runs CMake on one build folder
# while holding a lock on it, so that scripts that scripts/test.sh runs side
# by side never run CMake or ninja in the same folder at once.
qev_cmake() {
  local dir=$1
  shift
  mkdir -p "$dir"
  flock "$dir/.qev-lock" cmake "$@"
}

# qev_instrumented_build: configures and builds build-asan, the one
# instrumented build: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage hooks, at -O1 (as the documentation of both
# advises) and with line tables only (all a sanitizer's report needs to name
# file and line), with the test suite (scripts/checks/20-sanitizers.sh runs it)
# and the fuzz targets (scripts/checks/30-fuzz.sh runs them), so that the
# libraries are compiled once for both. Extra arguments go to the build.
qev_instrumented_build() {
  qev_cmake build-asan -S . -B build-asan "${qev_cmake_settings[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQEV_SANITIZE=ON -DQEV_BUILD_FUZZERS=ON -DBUILD_TESTING=ON >/dev/null || return
  qev_cmake build-asan --build build-asan -j "$(nproc)" "$@"
}
