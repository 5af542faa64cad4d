#!/usr/bin/env bash
# Builds the threaded libraries under ThreadSanitizer and runs their tests.
# Not part of the test command (it needs a build of its own); run it after
# changing threads, locks or the asynchronous clients and servers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
parts="libs/zu-common;libs/zu-identity;libs/zu-cap;libs/zu-json;libs/zu-wire;libs/zu-gate"
parts="$parts;libs/printer-pair-api;libs/printer-pair;libs/wire-ws-client;libs/zu-http;libs/zu-node-client;libs/zu-coord"
# The KV host's publisher thread and the vault client, and what they stand on
# (not the identity program: under ThreadSanitizer its test of a signal that
# ends the hidden prompt's read waits until the time limit).
parts="$parts;libs/printer-report-api;libs/printer-report;libs/zu-secrets;libs/zu-iam-core;libs/zu-cli;libs/zu-iam"

echo "== build (tsan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZU_BUILD_BENCH=OFF \
  -DZU_WERROR=ON -DZU_ONLY="$parts" >/dev/null
cmake --build build/tsan -j "$jobs"

echo "== tests (tsan)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 "$@"

echo "== all threaded tests passed"
