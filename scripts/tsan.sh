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
# The KV host's publisher thread and the vault client, and what they stand on;
# the identity program (its service modes and their stop) and the desktop
# program's task threads and calls.
parts="$parts;libs/printer-report-api;libs/printer-report;libs/zu-secrets;libs/zu-iam-core;libs/zu-cli;libs/zu-iam"
parts="$parts;apps/zu-iam;apps/zu-net"
# Left out: the hidden prompt's test of a signal that ends its read (under
# ThreadSanitizer the read waits until the time limit); the window, whose
# WebKit and JavaScriptCore are not built with ThreadSanitizer; and the
# browser build's tests, whose test door writes a test's state on its own
# thread, ordered with the test only through the browser, which
# ThreadSanitizer cannot see.
skip='^(ZuIamReadSecretInput\.EchoComesBackWhenASignalEndsTheRead|([^/]+/)?ZuNet(Window|Web)[A-Za-z]*\..*)$'

echo "== build (tsan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZU_BUILD_BENCH=OFF \
  -DZU_WERROR=ON -DZU_ONLY="$parts" >/dev/null
cmake --build build/tsan -j "$jobs"

echo "== tests (tsan)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -E "$skip" "$@"

echo "== all threaded tests passed"
