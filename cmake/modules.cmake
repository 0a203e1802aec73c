# One static library per folder of src/, built from every .cpp in it.
function(velmora_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(velmora_${name} STATIC ${sources})
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmora_${name} PUBLIC ${M_DEPS})
  if(name STREQUAL "core")
    # The version text, generated once from the project's version.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in ${PROJECT_BINARY_DIR}/generated/core/version.hpp @ONLY)
    target_include_directories(velmora_core PUBLIC ${PROJECT_BINARY_DIR}/generated)
    target_compile_definitions(velmora_core PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
    # Named by its include path, so the generated header reads the same in every clone.
    target_precompile_headers(velmora_core PRIVATE <core/pch.hpp>)
  else()
    target_precompile_headers(velmora_${name} REUSE_FROM velmora_core)
  endif()
endfunction()

# One test program per folder of tests/, from every .cpp in it; each test case is its own CTest test.
function(velmora_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  # main() comes from tests/support/test_main.cpp.
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} velmora_test_support GTest::gmock)
  target_precompile_headers(test_${name} REUSE_FROM velmora_core)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Real*"
    PROPERTIES TIMEOUT 120)
  # The tests that run the installed agent tools carry "Real" in their names (tests/support/real_tools.hpp).
  # Each tool is a node program that needs seconds of CPU to start: they run one at a time, so that on a
  # small machine they do not pile up and starve each other under the suite's parallel load.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "*Real*"
    PROPERTIES TIMEOUT 120 RESOURCE_LOCK real_tools LABELS real_tools)
endfunction()
