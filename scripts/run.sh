#!/usr/bin/env bash
# Builds the programs (release) and runs the desktop host. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

if [ -x build/release/apps/zu-net/zu-net ]; then
  exec build/release/apps/zu-net/zu-net "$@"
fi
echo "run: the desktop program zu-net is not built yet; this command will start build/release/apps/zu-net/zu-net"
