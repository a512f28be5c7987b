# Tool chain file for building 64-bit Windows programs on Debian with the
# MinGW-w64 cross compilers (packages g++-mingw-w64-x86-64-posix and
# gcc-mingw-w64-x86-64-posix).
#
# The "-posix" compilers use the POSIX thread model (winpthreads): the default
# "win32" model of GCC 12 has no std::mutex, std::recursive_mutex or
# std::thread, which spdlog and the tool need.
#
# Libraries and packages are searched only in the MinGW-w64 system root and in
# the prefix of the cross-built libraries, given as QEV_MINGW_PREFIX (cache
# variable, or the environment variable of that name); programs (the host's
# flatc, perl, ...) are searched on the host. Programs are linked statically,
# so the .exe needs none of the MinGW run-time DLLs (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QEV_MINGW_TRIPLET}-windres)

if(NOT QEV_MINGW_PREFIX AND DEFINED ENV{QEV_MINGW_PREFIX})
  set(QEV_MINGW_PREFIX "$ENV{QEV_MINGW_PREFIX}")
endif()
set(QEV_MINGW_PREFIX "${QEV_MINGW_PREFIX}" CACHE PATH
    "Prefix of the libraries cross-built for Windows (scripts/windows-deps.sh)")
# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEV_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QEV_MINGW_TRIPLET})
if(QEV_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QEV_MINGW_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${QEV_MINGW_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only, static run time.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "Build shared libraries")
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "Link OpenSSL statically")
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "Link zlib statically")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
