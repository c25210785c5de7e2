# Build cost: a cold build and test run must stay cheap on a 2-core machine as
# the tree grows (scripts/build-cost.sh measures it; every change reports the
# build CPU it adds). Most of a file's compile time is fixed cost: the standard
# library, nlohmann/json and GoogleTest templates instantiated and optimised
# again in every file, and their debug information. So:
# - Unity build: the .cpp files of one folder compile together, in batches of
#   about TRELVO_UNITY_BATCH_BYTES of source. A batch never spans two folders,
#   except in a target that asks for it (SPAN_FOLDERS: the server, whose many
#   small family folders would each make a batch of their own).
# - The tests' own files compile at -O1; the code they test keeps -O2. Neither
#   has debug information unless TRELVO_LINE_TABLES asks for line tables.
#
# RULE FOR NEW CODE (unity build): the .cpp files of a folder share one
# translation unit, so a name at file scope -- anonymous-namespace or static
# helpers, types, constants, test fixtures, macros -- must be unique within
# its folder (within the whole of kicad-trelvo/, whose batches span folders): name it after what the file does (not `parse`, `Fixture`,
# `kTimeout`), #undef a file's own macros at its end, and write `using
# namespace` only inside functions (std literals excepted). A file that truly
# cannot share starts with the line `// unity: own translation unit`.
# `-DTRELVO_UNITY=OFF` builds every file alone (e.g. to check that a file
# includes what it uses).

option(TRELVO_UNITY "Compile the .cpp files of each folder together, in batches" ON)
# 120 kB batches: a cold 2-core build took 16 CPU-minutes against 19 with 60 kB
# batches and 68 with one file per unit. An edit recompiles its whole batch:
# a developer who edits one folder all day may set a smaller size in their own
# build folder.
set(TRELVO_UNITY_BATCH_BYTES 120000 CACHE STRING "Source bytes per unity batch (0: one batch per folder)")
# The test programs' batches are smaller: a test file is mostly GoogleTest and
# JSON templates, so 120 kB of tests took 35-49 s on one core in a loaded
# 2-core build, the longest units of the build and its tail at -j2. With the
# precompiled header an 80 kB batch took 23 s alone and each batch still costs
# about 7 s of its own (an 80 kB and a 42 kB batch as one: 30 s against 37 s),
# so the batches are 96 kB: fewer units, each under 30 s.
set(TRELVO_TEST_UNITY_BATCH_BYTES 96000 CACHE STRING "Source bytes per unity batch of the test programs (0: one batch per folder)")

# Replaces the target's .cpp files by batch files that include them. The batch
# files include by path from the checkout root, so they read the same in every
# clone and the compiler cache serves one clone's objects to another. With
# SPAN_FOLDERS the batches run on across the target's folders, in path order.
# BATCH_BYTES sets the batch size of this target (default
# TRELVO_UNITY_BATCH_BYTES). With NAMESPACE_PER_FILE each file's code sits in
# a namespace named after the file, after every header the batch's files
# include (so a header's names stay where they belong): for files written as
# programs of their own, whose file-scope names repeat.
function(trelvo_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 unity "SPAN_FOLDERS;NAMESPACE_PER_FILE" "BATCH_BYTES" "")
  if(NOT TRELVO_UNITY)
    return()
  endif()
  set(limit "${TRELVO_UNITY_BATCH_BYTES}")
  if(DEFINED unity_BATCH_BYTES)
    set(limit "${unity_BATCH_BYTES}")
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(out_dir "${CMAKE_BINARY_DIR}/unity/${target}")
  set(batches "")
  set(written "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    # Files with flags of their own, or that ask for it, compile alone.
    set(alone OFF)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${abs}" ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    file(STRINGS "${abs}" marker LIMIT_INPUT 4096 REGEX "^// unity: own translation unit")
    if(alone OR marker)
      continue()
    endif()
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    cmake_path(GET rel PARENT_PATH dir)
    set(label "${dir}/")
    if(unity_SPAN_FOLDERS)
      set(dir "${target}")
      set(label "${target}'s folders")
    endif()
    string(MAKE_C_IDENTIFIER "${dir}" key)
    file(SIZE "${abs}" size)
    if(NOT DEFINED bytes_${key})
      set(bytes_${key} 0)
      set(n_${key} 0)
    endif()
    math(EXPR total "${bytes_${key}} + ${size}")
    if(bytes_${key} GREATER 0 AND limit GREATER 0 AND total GREATER limit)
      math(EXPR n_${key} "${n_${key}} + 1")
      set(total ${size})
    endif()
    set(bytes_${key} ${total})
    set(batch "${key}_${n_${key}}")
    if(NOT batch IN_LIST batches)
      list(APPEND batches ${batch})
      set(head_${batch} "// Generated: the .cpp files of ${label} that compile together (unity build).\n")
      set(includes_${batch} "")
      set(text_${batch} "")
    endif()
    if(unity_NAMESPACE_PER_FILE)
      file(STRINGS "${abs}" includes REGEX "^#include ")
      list(APPEND includes_${batch} ${includes})
      list(REMOVE_DUPLICATES includes_${batch})
      cmake_path(GET abs STEM stem)
      string(APPEND text_${batch} "namespace ${stem} {\n#include \"${rel}\"\n}  // namespace ${stem}\n")
    else()
      string(APPEND text_${batch} "#include \"${rel}\"\n")
    endif()
    set_source_files_properties("${abs}" PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  foreach(batch IN LISTS batches)
    # Written only when it changes, so that a reconfigure rebuilds nothing.
    set(file "${out_dir}/${batch}.cpp")
    list(JOIN includes_${batch} "\n" includes)
    if(includes)
      string(APPEND includes "\n")
    endif()
    file(WRITE "${file}.new" "${head_${batch}}${includes}${text_${batch}}")
    file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
    file(REMOVE "${file}.new")
    target_sources(${target} PRIVATE "${file}")
    # GCC takes every file a batch includes for a header, and warns when a
    # test's class derives from a fixture in an anonymous namespace.
    set_source_files_properties("${file}" PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
    list(APPEND written "${file}")
  endforeach()
  # Batches of an earlier configure (another batch size, a removed file).
  file(GLOB old_batches "${out_dir}/*.cpp")
  foreach(file IN LISTS old_batches)
    if(NOT file IN_LIST written)
      file(REMOVE "${file}")
    endif()
  endforeach()
endfunction()

# Precompiled headers: the third-party headers nearly every unit includes,
# parsed once per family of targets that compile with the same flags, and
# loaded by every unit of the family (about 1 s less for a library unit, 3 s
# for a test unit). Only third-party and standard headers go in, never ours,
# and each unit still includes what it uses: -DTRELVO_PCH=OFF builds without
# them, and the clang check compiles the libraries without them. A family's
# units must match the flags its header was built with; -Winvalid-pch (set
# by CMake) reports a unit that does not, and -DTRELVO_WERROR=ON fails it.
# The fuzz build (clang) has none.
if(TRELVO_FUZZ)
  set(_trelvo_pch_default OFF)
else()
  set(_trelvo_pch_default ON)
endif()
option(TRELVO_PCH "Precompiled headers for JSON, GoogleTest and the standard library" ${_trelvo_pch_default})
set(_trelvo_std_pch <algorithm> <array> <chrono> <cmath> <cstdint> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <variant> <vector>)
# library: the optimised libraries, the server and the benchmarks.
set(TRELVO_PCH_library <nlohmann/json.hpp> ${_trelvo_std_pch})
# core: kicad_core alone, the one library compiled with -pthread (librsvg's
# flags), which a header built without it cannot serve.
set(TRELVO_PCH_core ${TRELVO_PCH_library})
# test: the test programs and their support library (-O1, GoogleTest's defines).
set(TRELVO_PCH_test <gtest/gtest.h> <nlohmann/json.hpp> ${_trelvo_std_pch})

# Gives target the precompiled header of its family: the first target of a
# family builds it, the others load that one (REUSE_FROM), so a family parses
# its headers once.
function(trelvo_pch target family)
  if(NOT TRELVO_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY trelvo_pch_owner_${family})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${TRELVO_PCH_${family}})
    set_property(GLOBAL PROPERTY trelvo_pch_owner_${family} ${target})
  endif()
endfunction()

# A test's own code is mostly GoogleTest and JSON templates: -O1 compiles it
# in half the time of -O2 and keeps the warnings that need optimisation; the
# code under test keeps the build type's flags. Not -O0: it compiles a quarter
# faster, but the linker keeps the tests' copies of inline library code (string,
# vector) for the code under test too, and the parser sweeps ran 70% slower.
function(trelvo_test_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1>")
endfunction()

# Each library is every .cpp under its folder, so adding a module needs no edit
# here. Windows-only code lives in win/ and is left out off Windows. EXCLUDE
# names subfolders that are libraries of their own.
function(trelvo_library target folder)
  cmake_parse_arguments(PARSE_ARGV 2 lib "" "" "EXCLUDE")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT WIN32)
    list(FILTER srcs EXCLUDE REGEX "/win/")
  endif()
  foreach(sub IN LISTS lib_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${folder}/${sub}/")
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_features(${target} PUBLIC cxx_std_20)
  trelvo_unity(${target})
endfunction()

# The fixtures (TEST_F suites) of the files that set something up once for
# their whole suite: a SetUpTestSuite, or a suite base of the test support that
# has one (the one shared server, the one live editor).
function(trelvo_shared_setup_suites out_var)
  set(suites "")
  foreach(src IN LISTS ARGN)
    file(READ "${src}" text)
    if(NOT text MATCHES "SetUpTestSuite|SharedServerTest|LiveEditorSuite")
      continue()
    endif()
    string(REGEX MATCHALL "\nTEST_F\\([A-Za-z0-9_]+," hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE "^\nTEST_F\\(([A-Za-z0-9_]+),$" "\\1" suite "${hit}")
      list(APPEND suites "${suite}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out_var} "${suites}" PARENT_SCOPE)
endfunction()

# One GoogleTest executable per test folder; every *_test.cpp in it.
# ctest runs each test in a process of its own, which would repeat a suite's
# one-time setup (a KiCad editor, a server, a kicad-cli run) for every test.
# So a suite whose file sets up once runs as one ctest test, all its tests in
# one process, as they would in a plain run of the executable; every other
# test stays a ctest test of its own.
function(trelvo_test_suite target folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp")
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARGN} trelvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  trelvo_test_flags(${target})
  trelvo_pch(${target} test)
  trelvo_unity(${target} BATCH_BYTES "${TRELVO_TEST_UNITY_BATCH_BYTES}")
  # One item only: test discovery writes the properties out as one flat list,
  # and a second item would be read as a property name (the sanitizer's
  # LSAN_OPTIONS after it was lost that way). Test servers get their cache
  # folder from tests/support/server_process.cpp.
  set(env "PATH=path_list_prepend:/var/cache/kicad-trelvo/bin")
  set(lsan "")
  if(TRELVO_SANITIZE)
    # Leaks inside third-party libraries are theirs to mend; the file names each.
    set(lsan ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan-suppressions.txt:print_suppressions=0")
  endif()
  trelvo_shared_setup_suites(shared ${srcs})
  set(filter "")
  if(shared)
    list(JOIN shared ".*:" joined)
    set(filter TEST_FILTER "-${joined}.*")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ENVIRONMENT_MODIFICATION "${env}" ${lsan})
  foreach(suite IN LISTS shared)
    add_test(NAME "${suite}.*" COMMAND ${target} "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}.*" PROPERTIES ENVIRONMENT_MODIFICATION "${env}" ${lsan})
  endforeach()
endfunction()
