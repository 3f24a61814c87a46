# wayfold_library(NAME DEPS dep...) — one static library from every *.cpp below the calling folder
# that is not a test, plus one test binary NAME_tests from the *_test.cpp files, registered with CTest.
include(GoogleTest)

# Test sources are compiled without optimisation: they only drive the libraries (which keep the
# build's flags), and optimising the code that gtest's macros expand to was most of the compile
# time of a build (a test source compiles in about half the time at -O0).
function(wayfold_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

function(wayfold_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(_src "")
  set(_tests "")
  foreach(f ${_all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(NOT f MATCHES "/testdata/")
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    add_library(wayfold_${name} STATIC ${_src})
    target_link_libraries(wayfold_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(wayfold_${name} INTERFACE)
    target_link_libraries(wayfold_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(_tests AND NOT WAYFOLD_FUZZ)
    add_executable(${name}_tests ${_tests})
    wayfold_test_compile_options(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE wayfold_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
