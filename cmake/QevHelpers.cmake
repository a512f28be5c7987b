# Per-target settings shared by every library, executable and test.

# qev_set_warnings(<target>) - the compiler settings every target of the
# project gets: C++17 without compiler extensions, and warnings on.
function(qev_set_warnings target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
  # GCC 12 takes the sanitizers' added checks for reads of uninitialised
  # members inside std::function (std::regex shows it); that warning says
  # nothing about this code then.
  if((QEV_SANITIZE OR QEV_BUILD_FUZZERS) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# qev_add_library(<name> <sources...>) - a static library of one folder, with
# the alias qev::<name> and the folder's parent as include root.
function(qev_add_library name)
  add_library(qev_${name} STATIC ${ARGN})
  add_library(qev::${name} ALIAS qev_${name})
  target_include_directories(qev_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_features(qev_${name} PUBLIC cxx_std_17)
  qev_set_warnings(qev_${name})
endfunction()

# qev_add_test(<name> SOURCES <files...> LIBS <targets...>) - one GoogleTest
# executable, registered with CTest test by test. A cross build cannot list
# the tests of the executable while building (it would have to run it), so
# there the executable is one CTest test; scripts/windows/unit-tests.sh runs
# the Windows ones under Wine.
function(qev_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qev::test_support GTest::gmock GTest::gtest_main)
  qev_set_warnings(${name})
  # The tests' own units with line tables only: a failure's backtrace still
  # names file and line, and full debug information was a third of their
  # compile time. The code under test keeps the build's settings.
  if(NOT MSVC)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qev_embed_file(<out.cpp> <input> <symbol>) - a source file holding the bytes
# of <input> as `extern const unsigned char <symbol>[]` and its length as
# `extern const std::size_t <symbol>_size`.
function(qev_embed_file out input symbol)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
endfunction()

# qev_set_instrumentation() - compile and link every target that follows
# with AddressSanitizer and UndefinedBehaviorSanitizer when QEV_SANITIZE or
# QEV_BUILD_FUZZERS is on, and with libFuzzer's coverage hooks for the
# latter. Libraries found outside the tree (FlatBuffers, spdlog, OpenSSL)
# stay as they are.
macro(qev_set_instrumentation)
  if(QEV_SANITIZE OR QEV_BUILD_FUZZERS)
    if(MSVC)
      message(FATAL_ERROR "QEV_SANITIZE and QEV_BUILD_FUZZERS need GCC or Clang")
    endif()
    set(_qev_sanitizers address,undefined)
    add_compile_options(-fsanitize=${_qev_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_qev_sanitizers})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # clang's AddressSanitizer run time as a shared library, as GCC's is:
      # a test puts libfaketime in front of it (LD_PRELOAD), which the
      # static run time cannot stand (it hangs at start). The programs find
      # it by their run path.
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                      OUTPUT_VARIABLE _qev_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      get_filename_component(_qev_asan_runtime_dir "${_qev_asan_runtime}" DIRECTORY)
      add_link_options(-shared-libasan "-Wl,-rpath,${_qev_asan_runtime_dir}")
    endif()
  endif()
  if(QEV_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "QEV_BUILD_FUZZERS needs clang (libFuzzer): "
                          "configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
    endif()
    # Coverage feedback for the fuzzers; the fuzz targets add libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endmacro()
