#!/usr/bin/env bash
# Builds the programs (release) and runs the desktop host zu-net on the example
# faces (examples/faces.toml, or the file BRAMBLE_FACES names) with, for the
# run's life, a local node and the example notes cell on loopback ports:
# examples/run_local.sh, which lists the settings it reads (ZU_NODE to use a
# real node instead, ZU_DATA_DIR to keep zu-net's data). Arguments are passed
# on to zu-net.
#
# With no display ($DISPLAY and $WAYLAND_DISPLAY unset) the same program runs
# under Xvfb in screenshot mode and writes one PNG per face into the folder it
# names (build/shots, or $ZU_NET_SHOTS); each face gets 20 s to settle first.
set -euo pipefail
# The caller's folder stays the working folder: the settings may name
# folders relative to it.
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/setup.sh"

cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZU_BUILD_EXAMPLES=ON >/dev/null
# Only the programs (the desktop host and the identity program it runs for
# joining), the local node and the example cell the run starts beside them.
cmake --build "$top/build/release" -j "$(nproc)" --target zu-net zu-iam-app zu-localbroker zu-example-notes

exec "$top/examples/run_local.sh" "$top/build/release" "$@"
