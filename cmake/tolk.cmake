# One static library per folder; every *_test.cpp under that folder goes into one test
# executable for the library, discovered by CTest at test time.
# Precompiled headers speed up a GCC build; tools that cannot read GCC's files (clang-tidy,
# clangd) or a shared compiler cache want them off.
option(TOLK_PCH "Use precompiled headers" ON)
# Sanitizers for every target of the build, as -fsanitize takes them ("address,undefined").
# Any finding ends the process, so a test that trips one fails.
set(TOLK_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined")
if(TOLK_SANITIZE)
  # GCC's flow analysis sees uninitialised members inside the instrumented standard library
  # (std::regex, std::function) where there are none; that warning is left to normal builds.
  add_compile_options(-fsanitize=${TOLK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${TOLK_SANITIZE})
endif()

set(TOLK_PCH_HEADERS <nlohmann/json.hpp> <string> <string_view> <vector> <optional> <memory>
    <functional> <map> <mutex> <chrono>)
# A precompiled header costs 6 to 12 s of CPU per target to build and saves about 1 s (0 to
# 5 s, sometimes less than nothing) per source that uses it, measured on a cold cache: a
# target with only a few sources pays more for it than it gets back.
set(TOLK_PCH_MIN_SOURCES 4)

function(tolk_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  # EXCLUDE: regular expressions of sources kept out (e.g. an executable's entry point).
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/libs/tolk-tools ${PROJECT_SOURCE_DIR}/libs/tolk-health
                             ${PROJECT_SOURCE_DIR})
  list(LENGTH srcs src_count)
  list(LENGTH tests test_count)
  if(TOLK_PCH AND src_count GREATER_EQUAL TOLK_PCH_MIN_SOURCES)
    target_precompile_headers(${name} PRIVATE ${TOLK_PCH_HEADERS})
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} tolk_test_support ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(TOLK_PCH AND test_count GREATER_EQUAL TOLK_PCH_MIN_SOURCES)
      target_precompile_headers(${name}_test PRIVATE ${TOLK_PCH_HEADERS} <gtest/gtest.h>)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
