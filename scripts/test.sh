#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UBSan and runs every test, then
# builds the libFuzzer targets with clang and runs each one briefly from its
# seed corpus. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${ZU_FUZZ_SECONDS:-5}

# -O1 with line tables only: the tests run fast enough and the build takes half
# the time of -O2 -g.
quick="-O1 -g1"

echo "== build (asan+ubsan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$quick" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$quick" >/dev/null
cmake --build build/asan -j "$jobs"

echo "== tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

echo "== fuzz (${fuzz_seconds}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$quick" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$quick" -DZU_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target zu-fuzzers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r name corpus; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name"
  if [ "$corpus" != "-" ] && [ -d "$corpus" ]; then
    cp -r "$corpus/." "$work/$name/"
  fi
  echo "-- $name"
  (cd "$work" && "$root/build/fuzz/fuzzers/$name" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
    -print_final_stats=0 "$work/$name" 2>"$work/$name.log") || {
    tail -n 60 "$work/$name.log"
    echo "fuzz target $name found a failure" >&2
    exit 1
  }
done < build/fuzz/fuzzers.txt
echo "== all tests passed"
