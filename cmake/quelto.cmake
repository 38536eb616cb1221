# GoogleTest and GoogleMock are the heaviest headers of every test file: one precompiled
# header, made once and reused by every test executable (the flags that matter are the same).
if(QUELTO_TESTS)
  set(pch_source ${CMAKE_BINARY_DIR}/quelto_test_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "")
  add_library(quelto_test_pch OBJECT ${pch_source})
  target_link_libraries(quelto_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(quelto_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The tests of a GoogleTest executable in ctest, one ctest test per test suite, labelled
# with the executable's name (the tsan test preset picks executables by label). The list is
# read from the executable after each link.
function(quelto_gtest_suites target timeout)
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${suites_file} -D LABEL=${target}
            -D TIMEOUT=${timeout} -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [=[${suites_file}]=])\n"
    "  include([=[${suites_file}]=])\n"
    "else()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# A unit-test executable: the shared precompiled header and its suites in ctest.
function(quelto_unit_tests target)
  target_precompile_headers(${target} REUSE_FROM quelto_test_pch)
  quelto_gtest_suites(${target} 600)
endfunction()

# Every fuzz target, so the fuzz build makes only them and what they link.
if(QUELTO_FUZZ)
  add_custom_target(quelto_fuzz)
endif()

# One library per top-level folder: its sources are the .cpp files of the folder
# (sub-folders listed by the caller), its unit tests the .cpp files of <dir>/tests
# (one test executable per library, with the shared test support linked in), its fuzz targets one per .cpp in <dir>/fuzz.
function(quelto_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(sources "")
  foreach(dir . ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(QUELTO_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} quelto_test_support ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      quelto_unit_tests(${name}_tests)
    endif()
  endif()

  quelto_fuzz_targets(${name})
endfunction()

# One libFuzzer target per .cpp in <dir>/fuzz, linked with `lib` (fuzz builds only); its
# seeds are in <dir>/fuzz/seeds/<name>.
function(quelto_fuzz_targets lib)
  if(QUELTO_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp")
    foreach(src ${fuzz_sources})
      get_filename_component(stem ${src} NAME_WE)
      add_executable(fuzz_${stem} ${src})
      target_link_libraries(fuzz_${stem} PRIVATE ${lib})
      target_compile_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(quelto_fuzz fuzz_${stem})
    endforeach()
  endif()
endfunction()
