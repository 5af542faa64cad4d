#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while from its
# seed corpus (default 60 s each; ZU_FUZZ_SECONDS changes it). New inputs go
# to a scratch folder, not into the checked-in corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${ZU_FUZZ_SECONDS:-60}
quick="-O1 -g1"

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
echo "== no fuzz target found a failure"
