#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (BUILD_DIR/fuzzers.txt lists
# each with its seed corpus, "-" for none) for ZU_FUZZ_SECONDS each (default
# 60). New inputs go to BUILD_DIR/fuzz-work/<target>, not into the checked-in
# corpus; an input that makes a target fail is kept in
# BUILD_DIR/crashes/<target>/ (kept across runs). Every target runs whatever
# the others found; the failures are listed at the end, and the status is 1
# when there was any.
#
#   scripts/fuzz_run.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: scripts/fuzz_run.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${ZU_FUZZ_SECONDS:-60}
work=$build/fuzz-work
crashes=$build/crashes
rm -rf "$work"
mkdir -p "$work" "$crashes"

failed=()
count=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  count=$((count + 1))
  mkdir -p "$work/$name" "$crashes/$name"
  if [ "$corpus" != "-" ] && [ -d "$corpus" ]; then
    cp -r "$corpus/." "$work/$name/"
  fi
  echo "-- $name"
  if ! (cd "$work" && "$build/fuzzers/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$crashes/$name/" "$work/$name" </dev/null 2>"$work/$name.log"); then
    tail -n 60 "$work/$name.log"
    echo "fuzz target $name found a failure; going on with the others" >&2
    failed+=("$name")
  fi
done <"$build/fuzzers.txt"

if [ ${#failed[@]} -eq 0 ]; then
  echo "== none of the $count fuzz targets found a failure"
  exit 0
fi
echo "== ${#failed[@]} of the $count fuzz targets found a failure:" >&2
for name in "${failed[@]}"; do
  echo "$name (log: $work/$name.log), inputs kept:" >&2
  find "$crashes/$name" -type f | sort | sed 's/^/  /' >&2
done
exit 1
