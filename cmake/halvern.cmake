# One static library per module folder, one test binary per module.
#
#   halvern_module(halvern_foo LIBS halvern_base OpenSSL::Crypto)
#
# takes every .cpp under the folder (tests/ and fuzz/ aside) into the library
# and every .cpp under tests/ into the test binary `<name>_tests`, registered
# with CTest, but those whose path matches TEST_EXCLUDE (a regular
# expression; for a test binary of their own). SOURCE_EXCLUDE (a regular
# expression on paths relative to the module) keeps a sub-folder that is a
# library of its own out. Include paths start at the repository root.

# What a build costs. CI builds everything on a fresh machine that may have
# two cores, so the build keeps its CPU time low:
# - unity builds: each target's sources are compiled in batches, so that the
#   headers and templates the files of one module share are compiled once a
#   batch instead of once a file. `-DHALVERN_NO_UNITY=target;...` compiles
#   those targets one file at a time (for a debugger, or to find a file that
#   only builds inside its batch); `-DHALVERN_UNITY=OFF` does so for all;
# - precompiled headers, on request (`-DHALVERN_PCH=ON`): one set for the
#   test binaries and one for the libraries, each built once and reused by
#   every target of its kind. They are off by default because GCC 12 loses
#   the system-header mark of what a precompiled header holds, so its
#   -Warray-bounds and -Wmaybe-uninitialized false positives inside
#   libstdc++ (string appends, variant moves) surface and fail -Werror;
# - the linker: mold where installed, else lld, else the compiler's default;
# - test code at -O1 (`HALVERN_TEST_OPT`) in the RelWithDebInfo build: the
#   test binaries' own sources and the stand-in backend, whose speed no
#   program depends on, compile in about three quarters of the time they
#   take at -O2. The libraries under test keep the build's own level.
# The lighter debug information (line tables only) is the `default` preset's.
option(HALVERN_UNITY "Compile each target's sources in batches" ON)
set(HALVERN_UNITY_BATCH 8 CACHE STRING "Sources in one unity batch")
set(HALVERN_NO_UNITY "" CACHE STRING "Targets compiled one file at a time (a list)")
option(HALVERN_PCH "Precompiled headers for libraries and tests" OFF)
set(HALVERN_TEST_OPT "-O1" CACHE STRING "Optimisation of test code in RelWithDebInfo builds (empty: the build's own)")

set(CMAKE_UNITY_BUILD ${HALVERN_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${HALVERN_UNITY_BATCH})
# GCC keeps -Wsubobject-linkage quiet for types of the file it compiles, and
# in a unity batch every source is an included file: a coroutine frame or a
# class holding a lambda or a type of the source's anonymous namespace would
# be reported though nothing is defined twice.
if(HALVERN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
# -pthread for every target, not only those whose packages ask for it: it
# defines _REENTRANT, and a precompiled header is usable only where that
# macro is the same.
add_compile_options(-pthread)

find_program(HALVERN_MOLD mold)
find_program(HALVERN_LLD ld.lld)
if(HALVERN_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(HALVERN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The headers nearly every file includes: the standard library's common
# ones, fmt and the base headers below every module. Asio, Beast, OpenSSL and
# the platform's headers stay out: they go only where a file asks for them.
set(HALVERN_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque>
  <expected> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <utility> <variant> <vector>
  <fmt/format.h>
  "${PROJECT_SOURCE_DIR}/base/error.hpp" "${PROJECT_SOURCE_DIR}/base/log/log.hpp"
  "${PROJECT_SOURCE_DIR}/base/time.hpp")
set(HALVERN_PCH_TESTS
  <gtest/gtest.h> <gmock/gmock.h> <filesystem> <thread>
  "${PROJECT_SOURCE_DIR}/base/log/capture_sink.hpp")

# Each set is compiled once, in a holder target with the flags and
# definitions the targets reusing it have (every target sees halvern_base's
# public definitions); -Winvalid-pch makes a header that could not be used a
# warning, so a drift in flags shows instead of slowing the build silently.
function(halvern_pch_holders)
  if(NOT HALVERN_PCH OR TARGET halvern_pch_libs)
    return()
  endif()
  set(stub "${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp")
  add_library(halvern_pch_libs OBJECT "${stub}")
  target_link_libraries(halvern_pch_libs PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
  target_compile_definitions(halvern_pch_libs PRIVATE BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
  target_include_directories(halvern_pch_libs PRIVATE "${PROJECT_SOURCE_DIR}")
  target_precompile_headers(halvern_pch_libs PRIVATE ${HALVERN_PCH_COMMON})
  halvern_warnings(halvern_pch_libs)
  if(HALVERN_BUILD_TESTS)
    add_library(halvern_pch_tests OBJECT "${stub}")
    target_link_libraries(halvern_pch_tests PRIVATE halvern_base GTest::gmock GTest::gtest)
    target_precompile_headers(halvern_pch_tests PRIVATE ${HALVERN_PCH_COMMON} ${HALVERN_PCH_TESTS})
    halvern_warnings(halvern_pch_tests)
  endif()
endfunction()

# kind: libs or tests.
function(halvern_use_pch target kind)
  if(HALVERN_PCH)
    target_precompile_headers(${target} REUSE_FROM halvern_pch_${kind})
  endif()
endfunction()

# Run once all targets exist: the targets asked to build file by file.
function(halvern_apply_no_unity)
  foreach(target IN LISTS HALVERN_NO_UNITY)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "HALVERN_NO_UNITY names ${target}, which is not a target")
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endforeach()
endfunction()

# Test code: the test binaries' sources and the test infrastructure (the
# stand-in backend, the e2e helpers). The option comes after the build
# type's flags, so it wins over their -O2.
function(halvern_test_code target)
  if(HALVERN_TEST_OPT)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${HALVERN_TEST_OPT}>)
  endif()
endfunction()

function(halvern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(HALVERN_PCH)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
  if(HALVERN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # At -O3 (the Release build of the benchmarks) GCC 12 inlines deep
    # enough into libstdc++'s string and vector code to report accesses it
    # cannot rule out (sizes near 2^63, a subscript of an empty array) in
    # code that never runs them; they stay warnings there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
    endif()
  endif()
endfunction()

# A CTest entry: add_test's NAME and COMMAND (the program a target's name
# or a path), with WORKING_DIRECTORY. Every entry runs under
# tests/run-one-test.py, which ends all the entry started however the entry
# ends: a signal to it, ctest's own end, or a test that leaves a process
# behind. Register entries with this, never with add_test itself.
function(halvern_add_test)
  cmake_parse_arguments(T "" "NAME;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(T_UNPARSED_ARGUMENTS OR NOT T_NAME OR NOT T_COMMAND)
    message(FATAL_ERROR "halvern_add_test(NAME name COMMAND program [arg...] [WORKING_DIRECTORY dir]): ${ARGN}")
  endif()
  list(POP_FRONT T_COMMAND program)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  set(where)
  if(T_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${T_NAME} ${where}
           COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/tests/run-one-test.py ${T_NAME} --
                   ${program} ${T_COMMAND})
endfunction()

function(halvern_module name)
  # SOURCE_EXCLUDE: a regex of module-relative paths left out, for a
  # sub-folder that is a library of its own.
  cmake_parse_arguments(ARG "" "TEST_EXCLUDE;SOURCE_EXCLUDE" "LIBS;TEST_LIBS" ${ARGN})
  # Filtered on paths relative to the module, so that a checkout under a
  # folder named like one of these keeps its sources.
  file(GLOB_RECURSE sources RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|fuzz)/")
  if(ARG_SOURCE_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_SOURCE_EXCLUDE}")
  endif()
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    halvern_warnings(${name})
    halvern_use_pch(${name} libs)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()

  if(HALVERN_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(ARG_TEST_EXCLUDE)
      list(FILTER tests EXCLUDE REGEX "${ARG_TEST_EXCLUDE}")
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main)
      halvern_warnings(${name}_tests)
      halvern_test_code(${name}_tests)
      halvern_use_pch(${name}_tests tests)
      halvern_add_test(NAME ${name} COMMAND ${name}_tests)
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "HALVERN_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    endif()
  endif()
endfunction()

# A benchmark program under bench/. The `bench` preset builds them to be
# run (Release); the `default` preset builds them too, only so that none
# stops compiling unseen: there they are test code, at its optimisation,
# and nothing runs them.
function(halvern_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  halvern_warnings(${name})
  halvern_test_code(${name})
endfunction()

# Adds every child folder that holds a CMakeLists.txt, so that a new module
# needs no line elsewhere.
function(halvern_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(leaf "${child}" NAME)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt" AND NOT leaf IN_LIST ARG_EXCLUDE)
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# A fuzz target: `fuzz/<name>.cpp` defines LLVMFuzzerTestOneInput. With
# HALVERN_BUILD_FUZZ (clang) it becomes a libFuzzer program `fuzz_<name>`;
# in every build a replay program runs the seed corpus `fuzz/corpus/<name>/`
# through it as a CTest test, so the targets never rot.
function(halvern_fuzz name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(src "${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp")
  if(HALVERN_BUILD_FUZZ)
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  endif()
  if(HALVERN_BUILD_TESTS)
    add_executable(fuzz_replay_${name} ${src} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
    target_link_libraries(fuzz_replay_${name} PRIVATE ${ARG_LIBS})
    halvern_warnings(fuzz_replay_${name})
    halvern_test_code(fuzz_replay_${name})
    halvern_add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_replay_${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  endif()
endfunction()
