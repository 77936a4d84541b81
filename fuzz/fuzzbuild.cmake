# Included right after the top-level project() (CMAKE_PROJECT_INCLUDE) by
# scripts/run-fuzz: instruments the whole tree for libFuzzer with ASan and
# UBSan, then adds the fuzzers once every library target is known.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (CXX=clang++-16), not ${CMAKE_CXX_COMPILER_ID}")
endif()

# libstdc++ 12 hides <expected> unless __cpp_concepts >= 202002L. Clang 16
# implements what that header needs (conditionally trivial special members)
# but still reports 201907L, so raise the value for C++ sources.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

set(ORVO_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${ORVO_FUZZ_SANITIZERS}
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=${ORVO_FUZZ_SANITIZERS})

# Deferred calls may not add subdirectories, so the file is included.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL include ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
