#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UBSan and runs every test,
# including each fuzz target over its seed corpus (scripts/fuzz.sh runs the
# coverage-guided search with clang). Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

# -Og with line tables only: the tests run as fast as at -O1 (most of their
# time is spent waiting on peers, browsers and child programs) and the build
# takes two thirds of -O1's time, a third of -O2 -g's.
quick="-Og -g1"
# The standard library's own bound checks (an index past a container's size
# within its capacity, front() of an empty one): AddressSanitizer misses them.
# Its vector annotations are left off: Debian's GoogleTest is built without
# them, and they report its start-up as an overflow.
quick+=" -D_GLIBCXX_ASSERTIONS"

echo "== build (asan+ubsan)"
# With the example cell of the run command, whose tests run the run headless.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$quick" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$quick" -DZU_BUILD_BENCH=OFF -DZU_WERROR=ON \
  -DZU_BUILD_EXAMPLES=ON -DZU_BOOST_SEPARATE=ON >/dev/null
cmake --build build/asan -j "$jobs"

echo "== tests"
# Also a use of a function's stack after it returned (a reference a callback
# or coroutine kept). (No check of the order statics are initialised in: it
# needs the globals' red zones, which this build leaves out; see zu.cmake.)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
# Twice as many tests as cores: the browser, window and network tests spend
# about half their time waiting (on the browser, the X server, a peer's
# deadline), the process-heavy ones about a tenth.
ctest --test-dir build/asan --output-on-failure -j "$((jobs * 2))" --timeout 300

echo "== all tests passed"
