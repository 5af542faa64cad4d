# Shared build rules: warnings for our own code, sanitizers, ccache, and the
# helpers every library, test, benchmark and fuzzer is declared with.

find_program(ZU_CCACHE ccache)
if(ZU_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZU_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZU_CCACHE})
endif()

add_library(zu_warnings INTERFACE)
target_compile_options(zu_warnings INTERFACE -Wall -Wextra -Wshadow)
# The test command turns warnings into errors; a user's release build does
# not stop on a new compiler's false positives (g++ 12 at -O3 reports object
# sizes inside the standard library that the code never reaches).
if(ZU_WERROR)
  target_compile_options(zu_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports -Wrestrict inside std::string concatenation at -O3 where
  # there is no overlap, and -Wmaybe-uninitialized inside std::optional and
  # std::variant members depending on the optimisation level (compiler
  # faults fixed in 13).
  target_compile_options(zu_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.74 only detects standard coroutines under clang with libc++; with
  # libstdc++ they work the same, so say so for every file.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

if(ZU_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns that TSan does not model the fences Boost.Asio uses; the
    # fences sit beside atomics it does model.
    add_compile_options(-Wno-tsan)
  endif()
elseif(ZU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Fixed-address programs: the sanitizers' per-check data makes millions of
  # load-time relocations in a position-independent program, and the tests
  # start thousands of them (a third less CPU per start). Link option only, so
  # the compiled objects and their cache entries stay as they are.
  add_link_options(-no-pie)
  # lld links these programs in a fifth of the time the default linker takes
  # (1.3 s against 5.8 s for the largest test program).
  find_program(ZU_LLD ld.lld)
  if(ZU_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizers' instrumentation makes g++'s object-size warnings report
    # sizes the code never uses; the uninstrumented builds keep them.
    target_compile_options(zu_warnings INTERFACE -Wno-stringop-overflow -Wno-array-bounds)
    # No red zones around globals: g++ 12 gives one to each of UBSan's
    # per-check records too (366,000 in zu-iam, 46 of its 47 MB of data), so
    # every start registered them all and every leak check at exit scanned
    # them, twice the CPU of a short run; the tests start some 3,500
    # programs. Out-of-range indexing of global arrays is still caught (UBSan
    # bounds, the library's assertions); copies past a global's end, and the
    # order-of-initialisation check that needs registered globals, are not.
    add_compile_options(--param=asan-globals=0)
  endif()
endif()

if(ZU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZU_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Without the function check: clang 14 cannot assemble a coroutine that has
  # both it and the fuzzer's coverage ("Cannot represent a difference across
  # sections"). g++, which builds the tests, has no such check at all.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(zu-fuzzers)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
endif()

# zu_add_library(<name> SOURCES ... [DEPS public...] [PRIVATE_DEPS ...])
# A static library with its public headers in include/.
function(zu_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zu_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# Every test file starts with GoogleTest's header, a second of parsing each
# under the sanitizers (a fifth of a typical test file's compile with one or
# two compiles at a time; with eight at once, mapping the shared copy's pages
# costs about what it saves): one precompiled copy serves them all. Its
# compile options must be those of the test files: the compiler warns of a
# copy that does not fit (an error in the test build) and reads the header.
function(zu_test_pch name)
  if(NOT TARGET zu_test_pch)
    add_library(zu_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(zu_test_pch PRIVATE zu_warnings GTest::gtest)
    target_precompile_headers(zu_test_pch PRIVATE <gtest/gtest.h>)
    zu_pch_launcher(zu_test_pch)
  endif()
  target_precompile_headers(${name} REUSE_FROM zu_test_pch)
  zu_pch_launcher(${name})
endfunction()

# The test files of a program are compiled in batches of eight, each batch
# one translation unit: the templates and inline code they share (GoogleTest's,
# the standard library's, Boost's, our headers') are compiled once a batch
# instead of once a file, about half the test files' compile time (a change
# to one file recompiles its batch). So the files of one test program keep
# their file-local names apart: a helper defined twice in one namespace fails
# the batch. Only where the precompiled header is used; the other builds
# still compile each file alone, so a file that leans on an include another
# file of its batch has still fails there.
function(zu_test_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A file-local type used in a template of a file that is not the batch's
  # own source file (all of them, in a batch) is reported as if that file were
  # a header.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

# ccache caches a file compiled with a precompiled header only when told to
# overlook the header's build time and the macros it holds; the user's own
# sloppiness settings are kept beside them.
function(zu_pch_launcher target)
  if(NOT ZU_CCACHE)
    return()
  endif()
  if(NOT DEFINED ZU_CCACHE_SLOPPINESS)
    execute_process(COMMAND ${ZU_CCACHE} --get-config sloppiness OUTPUT_VARIABLE sloppy
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE " " "" sloppy "${sloppy}")
    if(sloppy)
      set(sloppy "${sloppy},")
    endif()
    set(ZU_CCACHE_SLOPPINESS "${sloppy}pch_defines,time_macros" CACHE INTERNAL "")
  endif()
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
               env "CCACHE_SLOPPINESS=${ZU_CCACHE_SLOPPINESS}" ${ZU_CCACHE})
endfunction()

# zu_add_test(<name> SOURCES ... DEPS ... [COST seconds])
# A GoogleTest program whose cases are registered with CTest one by one.
# COST: about how long each case takes; a parallel run without timings of its
# own (a fresh build) starts the costly cases first instead of last.
function(zu_add_test name)
  if(NOT ZU_BUILD_TESTS OR ZU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zu_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  # The shared header and the batches only in the test command's build: with
  # the header precompiled, g++ 12 also reports warnings from inside the
  # standard library's inlined code (the TSan build at -O1 gets an
  # -Warray-bounds false positive there, a warning the ASan build turns off),
  # and the other builds compiling each file alone keep every test file
  # compilable on its own.
  if(ZU_SANITIZE AND NOT ZU_SANITIZE STREQUAL "thread")
    zu_test_pch(${name})
    zu_test_unity(${name})
  endif()
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZU_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" ${cost})
endfunction()

# zu_add_fuzzer(<name> SOURCES ... DEPS ... [CORPUS dir] [INCLUDES dir...])
# A libFuzzer target in the fuzz configuration. In the other builds the same
# target runs as a test over its checked-in seed corpus (and cut-short and
# bit-flipped variants of it) under that build's sanitizers.
function(zu_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT ZU_FUZZ)
    if(ZU_BUILD_TESTS)
      add_executable(${name}-corpus ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_corpus_main.cpp)
      target_link_libraries(${name}-corpus PRIVATE ${ARG_DEPS} zu_warnings)
      target_include_directories(${name}-corpus PRIVATE ${ARG_INCLUDES})
      if(ARG_CORPUS)
        add_test(NAME ${name}.corpus COMMAND ${name}-corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
      else()
        add_test(NAME ${name}.corpus COMMAND ${name}-corpus)
      endif()
    endif()
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zu_warnings)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  if(ARG_CORPUS)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}\n")
  else()
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} -\n")
  endif()
  add_dependencies(zu-fuzzers ${name})
endfunction()

# zu_add_bench(<name> SOURCES ... DEPS ...)
function(zu_add_bench name)
  if(NOT ZU_BUILD_BENCH OR ZU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zu_warnings benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
