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

function(halvern_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(HALVERN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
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
      add_test(NAME ${name} COMMAND ${name}_tests)
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "HALVERN_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    endif()
  endif()
endfunction()

# A benchmark program under bench/.
function(halvern_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  halvern_warnings(${name})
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
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_replay_${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  endif()
endfunction()
