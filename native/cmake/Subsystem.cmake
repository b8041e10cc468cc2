# fv_subsystem(name [SUBDIRS folder...] PUBLIC_DEPS ... PRIVATE_DEPS ...)
# Builds native/src/<name>/*.cpp (and the listed subfolders' *.cpp) into the
# static library fv_<name>. A folder that has no sources yet becomes an
# interface library so that dependants still link.
function(fv_subsystem name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/${sub}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  if(sources)
    add_library(fv_${name} STATIC ${sources})
    target_include_directories(fv_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(fv_${name} PRIVATE ${FV_WARNINGS})
    target_link_libraries(fv_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(fv_${name} INTERFACE)
    target_include_directories(fv_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(fv_${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# fv_test_headers(target): the headers every test file includes (most of
# each test file's build time), compiled once, for the util tests, and reused
# by every other test program (theirs are built with the same options).
function(fv_test_headers target)
  if(target STREQUAL "fv_util_tests")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <filesystem>
                                                <string> <vector>)
  else()
    target_precompile_headers(${target} REUSE_FROM fv_util_tests)
  endif()
endfunction()

# fv_test_program(name [DIR folder] DEPS ...)
# One GoogleTest program per subsystem from native/tests/<name>/*.cpp (or
# native/tests/<folder>/*.cpp).
function(fv_test_program name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(fv_${name}_tests ${sources})
  target_include_directories(fv_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(fv_${name}_tests PRIVATE -Wall -Wextra)
  target_link_libraries(fv_${name}_tests PRIVATE ${ARG_DEPS} fv_testsupport GTest::gtest_main GTest::gmock)
  fv_test_headers(fv_${name}_tests)
  gtest_discover_tests(fv_${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
