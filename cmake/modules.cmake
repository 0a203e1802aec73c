# Batched compiling: a folder's files are compiled a few at a time, each batch one translation unit that includes
# its files, so the Asio, Beast, JSON and fmt templates they share are parsed, instantiated and generated once per
# batch rather than once per file (a cold build costs well under half). The batch files name their sources relative
# to an include folder, so they read the same in every clone and the compiler cache serves a clone elsewhere.
# Off (-DVELMORA_BATCH=OFF), every file is its own translation unit, as when checking that each stands alone.
option(VELMORA_BATCH "Compile each folder's files in batches of up to VELMORA_BATCH_SIZE" ON)
set(VELMORA_BATCH_SIZE 8 CACHE STRING "Most files in one batch")

# Sets `out` to the translation units for `sources` (absolute paths under `root`, which is an include folder of
# the target): the sources themselves, or batch files under the build folder named after `tag`.
function(velmora_batches out tag root)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(NOT VELMORA_BATCH OR count LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  # Batches of even size: 9 files make two batches of 5 and 4, not 8 and 1.
  math(EXPR batches "(${count} + ${VELMORA_BATCH_SIZE} - 1) / ${VELMORA_BATCH_SIZE}")
  math(EXPR per "(${count} + ${batches} - 1) / ${batches}")
  set(units "")
  set(index 0)
  set(text "")
  set(in_batch 0)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH rel "${root}" "${source}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL per)
      set(unit "${PROJECT_BINARY_DIR}/batches/${tag}_${index}.cpp")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}")
      list(APPEND units "${unit}")
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(NOT text STREQUAL "")
    set(unit "${PROJECT_BINARY_DIR}/batches/${tag}_${index}.cpp")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}")
    list(APPEND units "${unit}")
  endif()
  # GCC warns of a type with a member of an anonymous-namespace type (a coroutine's frame, say) when the type is
  # not in the main file, as it would be if a header defined it for several files; in a batch each file is
  # included once, and the build without batches still warns of a header that does.
  set_source_files_properties(${units} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# One static library per folder of src/, built from every .cpp in it.
function(velmora_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  velmora_batches(units ${name} ${PROJECT_SOURCE_DIR}/src ${sources})
  add_library(velmora_${name} STATIC ${units})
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
  velmora_batches(units test_${name} ${PROJECT_SOURCE_DIR}/tests ${sources})
  add_executable(test_${name} ${units})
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
