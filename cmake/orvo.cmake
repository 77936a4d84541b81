# ORVO_PCH: precompile the standard and third-party headers that most sources
# include (two header sets: libraries and programs, and tests with GoogleTest).
# Every target reuses one of the two, so the headers are parsed twice in the
# whole build instead of once per source batch. Project headers stay out, so a
# change of them rebuilds only what includes them.
option(ORVO_PCH "Precompile the common standard and third-party headers" OFF)
set(ORVO_PCH_HEADERS <algorithm> <any> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
    <thread> <unordered_map> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>)
# ORVO_TEST_COMPILE_OPTIONS: options added to the compile of the GoogleTest
# binaries' own sources (and of their precompiled headers), after the build
# type's: "-O0;-g0" compiles them in little more than half the time, which a
# small CI machine uses; the libraries they test keep the build type's flags.
set(ORVO_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test binaries' own sources")
if(ORVO_PCH)
  # -pthread (which defines _REENTRANT) on every source, so that the sources of
  # targets with and without the thread library can use the same headers.
  add_compile_options(-pthread)
  add_library(orvo_pch_lib STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(orvo_pch_lib PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json)
  target_precompile_headers(orvo_pch_lib PRIVATE ${ORVO_PCH_HEADERS})
  if(ORVO_TESTS)
    add_library(orvo_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(orvo_pch_test PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json GTest::gtest
                          GTest::gmock)
    target_precompile_headers(orvo_pch_test PRIVATE ${ORVO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(orvo_pch_test PRIVATE ${ORVO_TEST_COMPILE_OPTIONS})
  endif()
endif()

# orvo_library(NAME SOURCES... [DEPS ...])
# A static library of one package; NAME is the CMake target.
function(orvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(ORVO_PCH)
    target_precompile_headers(${name} REUSE_FROM orvo_pch_lib)
  endif()
endfunction()

# orvo_test(NAME SOURCES... [DEPS ...]): one GoogleTest binary, registered with CTest.
# Without ORVO_TESTS the binary is left out of the default build and out of
# CTest (its helper libraries do not exist then).
function(orvo_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ORVO_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} orvo_testmain)
  target_compile_options(${name} PRIVATE ${ORVO_TEST_COMPILE_OPTIONS})
  if(ORVO_PCH)
    target_precompile_headers(${name} REUSE_FROM orvo_pch_test)
  endif()
  # One CTest entry per binary: suites share fixtures (a PostgreSQL server)
  # that are started once per process.
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ORVO_TEST_SRC=${CMAKE_SOURCE_DIR}" TIMEOUT 900)
endfunction()

# orvo_embed(TARGET VAR FILES...): compiles the files into TARGET as a
# std::map<std::string, std::string_view> returned by function VAR().
# Each file is keyed by its base name.
function(orvo_embed target fn)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${fn}_embed.cpp)
  set(files ${ARGN})
  set(abs)
  foreach(f ${files})
    get_filename_component(p ${f} ABSOLUTE)
    list(APPEND abs ${p})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFN=${fn} "-DFILES=${abs}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# orvo_subdirs(dirs...): adds the subdirectories that have a CMakeLists.txt.
macro(orvo_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endmacro()
