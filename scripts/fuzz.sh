#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs every one for a while from
# its seed corpus (default 60 s each; ZU_FUZZ_SECONDS changes it), through
# scripts/fuzz_run.sh: new inputs go to build/fuzz/fuzz-work, not into the
# checked-in corpus, inputs that make a target fail are kept in
# build/fuzz/crashes, and the failures of all targets are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${ZU_FUZZ_SECONDS:-60}
quick="-O1 -g1"

echo "== fuzz (${fuzz_seconds}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$quick" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$quick" -DZU_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target zu-fuzzers
scripts/fuzz_run.sh build/fuzz
