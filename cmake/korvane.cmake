# What every target of ours is built with, and the one form of a test target.

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what it needs but still announces the older level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# The warnings our own code is kept free of (generated code turns them off with -w).
set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Gives each target declared in DIR and the folders below it our warnings and the include root
# (headers are named from the top of the tree); a library hands the root on to what links it.
function(korvane_own_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    elseif(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY)$")
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    else()
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT "-w" IN_LIST options)
      target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    korvane_own_targets(${subdir})
  endforeach()
endfunction()

# The headers most test sources parse (GoogleTest, the JSON library, the standard library's heaviest),
# compiled once for every test program: a program of its own, so that its flags are the tests' flags.
function(korvane_test_headers)
  set(source ${PROJECT_BINARY_DIR}/test_headers.cc)
  file(WRITE ${source} "int main() {}\n")
  add_executable(korvane_test_headers ${source})
  target_link_libraries(korvane_test_headers PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(korvane_test_headers PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <filesystem> <fstream>
    <string> <thread> <vector>)
endfunction()

# A GoogleTest program and its tests:
#   korvane_add_test(NAME name SOURCES file... LIBS target...
#                    [DEFINES NAME=value...] [DEPENDS target...] [PROPERTIES test-property value...])
# It links GoogleTest's main, takes the tests' precompiled headers, builds after DEPENDS (programs the tests run), and registers each
# test case with ctest, with PROPERTIES (TIMEOUT, RESOURCE_LOCK, ...) on every one.
function(korvane_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SOURCES;LIBS;DEFINES;DEPENDS;PROPERTIES")
  if(NOT arg_NAME OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_add_test: needs NAME and SOURCES (unknown: ${arg_UNPARSED_ARGUMENTS})")
  endif()
  add_executable(${arg_NAME} ${arg_SOURCES})
  target_link_libraries(${arg_NAME} PRIVATE ${arg_LIBS} GTest::gtest_main)
  if(NOT TARGET korvane_test_headers)
    korvane_test_headers()
  endif()
  target_precompile_headers(${arg_NAME} REUSE_FROM korvane_test_headers)
  if(arg_DEFINES)
    target_compile_definitions(${arg_NAME} PRIVATE ${arg_DEFINES})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${arg_NAME} ${arg_DEPENDS})
  endif()
  # Listing the cases runs the program once; a loaded machine or a sanitizer build is slow to start.
  set(properties)
  if(arg_PROPERTIES)
    set(properties PROPERTIES ${arg_PROPERTIES})
  endif()
  gtest_discover_tests(${arg_NAME} DISCOVERY_TIMEOUT 30 ${properties})
endfunction()
