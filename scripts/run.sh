#!/usr/bin/env bash
# Builds the programs (release) and runs the desktop host zu-net on the example
# faces (examples/faces.toml, or the file BRAMBLE_FACES names). Arguments are
# passed on to zu-net.
#
# With no display ($DISPLAY and $WAYLAND_DISPLAY unset) the same program runs
# under Xvfb in screenshot mode and writes one PNG per face into the folder it
# names (build/shots, or $ZU_NET_SHOTS); each face gets 20 s to settle first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the programs: the desktop host and the identity program it runs for
# joining.
cmake --build build/release -j "$(nproc)" --target zu-net zu-iam-app

bin=build/release/apps/zu-net/zu-net
if [ ! -x "$bin" ]; then
  echo "run: the desktop program was not built: $bin is missing" >&2
  exit 1
fi

# The example faces name their folders relative to the top of the repository.
export BRAMBLE_FACES="${BRAMBLE_FACES:-$PWD/examples/faces.toml}"
# Joining runs the identity program; use the one just built when there is one.
if [ -x build/release/apps/zu-iam/zu-iam ]; then
  export PATH="$PWD/build/release/apps/zu-iam:$PATH"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  shots="${ZU_NET_SHOTS:-$PWD/build/shots}"
  echo "run: no display; zu-net runs under Xvfb and takes one picture per face into $shots"
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$bin" --shots "$shots" "$@"
  echo "run: pictures in $shots:"
  ls -1 "$shots"/*.png
  exit 0
fi

exec "$bin" "$@"
