# One static library per folder; every *_test.cpp under that folder goes into one test
# executable for the library, discovered by CTest at test time.
# Precompiled headers, off by default: measured on a cold cache with GCC 12, they make no
# source faster to compile (a test 8.9 s of CPU with one against 8.7 s without, json.cpp 12.5 s
# against 13.0 s), the small sources slower (sha256.cpp 3.3 s against 0.8 s: every source maps
# a header of 100 to 130 MB), and each one costs 10 to 12 s to build per target.
option(TOLK_PCH "Use precompiled headers" OFF)
# The sources of each test executable are compiled a few to one translation unit: a test file
# of 200 lines spends nearly all of its 8 to 10 s of CPU on GoogleTest, JSON and the standard
# library, which a batch pays once. Off, every test file compiles on its own: for tools that
# read compile_commands.json per file (clangd, clang-tidy), or to recompile one test file alone.
option(TOLK_UNITY_TESTS "Compile the test sources of an executable in batches" ON)
set(TOLK_UNITY_TESTS_BATCH 8 CACHE STRING "Test sources per batch")
# The same for the sources of each library: a library source spends 2 to 3 s of CPU on the
# standard library and JSON before its own code, and GCC instantiates the same JSON and string
# templates again in each. Batched, a cold build of the whole tree took 26 CPU-minutes
# instead of 41, and the application's executable came out 14 MB smaller. Off for the same
# tools as above.
option(TOLK_UNITY_LIBRARIES "Compile the sources of a library in batches" ON)
set(TOLK_UNITY_LIBRARIES_BATCH 8 CACHE STRING "Library sources per batch")
# Sanitizers for every target of the build, as -fsanitize takes them ("address,undefined").
# Any finding ends the process, so a test that trips one fails.
set(TOLK_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined")
if(TOLK_SANITIZE)
  # GCC's flow analysis sees uninitialised members inside the instrumented standard library
  # (std::regex, std::function) where there are none; that warning is left to normal builds.
  # -Og: the instrumented code compiles in 0.6 to 0.8 of the time it takes at -O1 (sanitized
  # json.cpp 18 s of CPU against 30 s, a 600-line test 28 s against 36 s), and the reports keep
  # their stacks with file and line.
  add_compile_options(-fsanitize=${TOLK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized -Og)
  add_link_options(-fsanitize=${TOLK_SANITIZE})
endif()

# The names a test file declares at file scope: its helpers, types, constants, aliases and
# macros. Two files that share one never go into one batch, where they would clash or, worse,
# quietly overload each other.
function(tolk_file_scope_names file out_var)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_#]")
  set(names "")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace +(${id}) *= *([A-Za-z_:]+)")
      # An alias may be declared twice if it names the same namespace; the standard library's
      # (fs = std::filesystem) always do.
      set(alias ${CMAKE_MATCH_1})
      if(NOT CMAKE_MATCH_2 MATCHES "^(::)?std::")
        list(APPEND names ${alias})
      endif()
    elseif(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE_TEST|namespace|template|return|extern|static_assert)")
      continue()
    elseif(line MATCHES "^using namespace ([A-Za-z_:]+)")
      # A directive reaches every file after it in the batch; only the literal operators are
      # known to be harmless.
      if(NOT CMAKE_MATCH_1 MATCHES "_literals$")
        set(names "<alone>")
        break()
      endif()
    elseif(line MATCHES "^#(define|undef) +(${id})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^(MATCHER|MATCHER_P[0-9]*|ACTION|ACTION_P[0-9]*)\\((${id})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) +(\\[\\[[^]]*\\]\\] +)?(${id})")
      list(APPEND names ${CMAKE_MATCH_3})
    elseif(line MATCHES "^using +(${id}) *=")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[A-Za-z_][^=;(]*[ *&](${id})\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[A-Za-z_][^=;({]*[ *&](${id}) *(\\[[^]]*\\])? *(=|{|;)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# The namespaces directly below tolk (tolk::knowledge, tolk::testing, ...), read once from
# every header and source.
function(tolk_top_namespaces out_var)
  get_property(known GLOBAL PROPERTY tolk_top_namespaces SET)
  if(NOT known)
    file(GLOB_RECURSE files ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.cpp
         ${PROJECT_SOURCE_DIR}/libs/*.hpp ${PROJECT_SOURCE_DIR}/libs/*.cpp)
    set(top "")
    foreach(f IN LISTS files)
      file(STRINGS ${f} opens REGEX "^namespace tolk::[A-Za-z_]+")
      foreach(line IN LISTS opens)
        if(line MATCHES "^namespace tolk::([A-Za-z_]+)")
          list(APPEND top ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES top)
    set_property(GLOBAL PROPERTY tolk_top_namespaces "${top}")
  endif()
  get_property(top GLOBAL PROPERTY tolk_top_namespaces)
  set(${out_var} "${top}" PARENT_SCOPE)
endfunction()

# Whether `file` opens a namespace below another one under the name of a namespace of tolk's
# own (tolk::commands::knowledge, tolk::app::testing, or `namespace consumer {` nested in one).
# After it, `knowledge::` inside tolk::commands means the nested namespace, not tolk::knowledge.
function(tolk_opens_shadowing_namespace file out_var)
  get_property(known GLOBAL PROPERTY "tolk_shadows:${file}" SET)
  if(NOT known)
    tolk_top_namespaces(top)
    set(found FALSE)
    file(STRINGS ${file} opens REGEX "^namespace [A-Za-z_:]+ *{")
    foreach(line IN LISTS opens)
      if(NOT line MATCHES "^namespace ([A-Za-z_:]+)")
        continue()
      endif()
      string(REPLACE "::" ";" parts ${CMAKE_MATCH_1})
      list(GET parts 0 first)
      if(first STREQUAL "tolk")
        # tolk::A itself shadows nothing; every part below it may.
        list(LENGTH parts depth)
        if(depth GREATER 2)
          list(SUBLIST parts 2 -1 parts)
        else()
          set(parts "")
        endif()
      endif()
      foreach(part IN LISTS parts)
        if(part IN_LIST top)
          set(found TRUE)
        endif()
      endforeach()
    endforeach()
    set_property(GLOBAL PROPERTY "tolk_shadows:${file}" ${found})
  endif()
  get_property(found GLOBAL PROPERTY "tolk_shadows:${file}")
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# The files among a source and the project headers it includes that open such a namespace,
# relative to the checkout. Sources batch only with sources that read the same ones, so a
# batch changes what none of their names refer to; a source that opens one itself batches
# with none.
function(tolk_shadowing_files file out_var)
  set(files ${file})
  file(STRINGS ${file} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^#include \"([^\"]+)\"")
      continue()
    endif()
    foreach(base ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/libs/tolk-tools
                 ${PROJECT_SOURCE_DIR}/libs/tolk-health)
      if(EXISTS ${base}/${CMAKE_MATCH_1})
        list(APPEND files ${base}/${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
  endforeach()
  set(shadows "")
  foreach(f IN LISTS files)
    tolk_opens_shadowing_namespace(${f} shadow)
    if(shadow)
      cmake_path(RELATIVE_PATH f BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      list(APPEND shadows ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES shadows)
  list(SORT shadows)
  set(${out_var} "${shadows}" PARENT_SCOPE)
endfunction()

# Puts the sources of `target` (a test executable's or a library's) into batches of at most
# `batch_size`, each batch free of shared file-scope names, and each of sources that read the
# same shadowing namespaces. A source with compile definitions or options of its own, or
# with SKIP_UNITY_BUILD_INCLUSION, compiles alone. Runs when the calling folder's CMakeLists.txt
# is done, so that properties set on a source after the target was made are seen.
# The batch files name their sources relative to the checkout (which is on the include path),
# so a batch compiles alike in every clone and the compiler cache shares it, as it does the
# other sources.
function(tolk_unity_tests target)
  if(TOLK_UNITY_TESTS)
    # A deferred call reads its variables when it runs: the name goes in as text now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tolk_unity_now [[${target}]] ${TOLK_UNITY_TESTS_BATCH} test)")
  endif()
endfunction()

function(tolk_unity_library target)
  if(TOLK_UNITY_LIBRARIES)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tolk_unity_now [[${target}]] ${TOLK_UNITY_LIBRARIES_BATCH} library)")
  endif()
endfunction()

function(tolk_unity_now target batch_size kind)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(group_count 0)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(flags ${src} COMPILE_FLAGS)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
    # A source the build writes (embedded assets, say) does not exist yet, and the build
    # folder may well lie inside the checkout.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
    set(names "<alone>")
    if(in_tree AND NOT generated AND path MATCHES "\\.cpp$" AND NOT defs AND NOT opts AND NOT flags AND NOT skip)
      tolk_file_scope_names(${path} names)
    endif()
    if(names STREQUAL "<alone>")
      list(APPEND kept ${src})
      continue()
    endif()
    tolk_shadowing_files(${path} key)
    set(placed "")
    if(group_count GREATER 0)
      math(EXPR last "${group_count} - 1")
      foreach(g RANGE ${last})
        list(LENGTH group_${g}_files size)
        if(size GREATER_EQUAL batch_size OR NOT group_${g}_key STREQUAL key)
          continue()
        endif()
        set(clash FALSE)
        foreach(name IN LISTS names)
          if(name IN_LIST group_${g}_names)
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(placed ${g})
          break()
        endif()
      endforeach()
    endif()
    if(placed STREQUAL "")
      set(placed ${group_count})
      set(group_${placed}_key "${key}")
      math(EXPR group_count "${group_count} + 1")
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    list(APPEND group_${placed}_files ${rel})
    list(APPEND group_${placed}_names ${names})
  endforeach()
  if(group_count GREATER 0)
    math(EXPR last "${group_count} - 1")
    foreach(g RANGE ${last})
      set(text "// Generated by cmake/tolk.cmake: ${kind} sources of ${target} compiled as one.\n")
      foreach(rel IN LISTS group_${g}_files)
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${g}.cpp)
      # Written only when changed, so that configuring again rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND kept ${batch})
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${kept}")
endfunction()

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
  tolk_unity_library(${name})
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
    tolk_unity_tests(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
