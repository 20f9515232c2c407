# qw_add_tests(<prefix> <dir> LIBS <libs...>): one GoogleTest program per <dir>/*_test.cpp.
# Tests find the built programs and tools through QW_BIN_DIR and QW_SOURCE_DIR.
function(qw_add_tests prefix dir)
  if(NOT QW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(source ${test_sources})
    get_filename_component(name "${source}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} ${source})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} qw_test_support qw_test_failure_output GTest::gtest
                          GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 900 LABELS ${prefix})
  endforeach()
endfunction()
