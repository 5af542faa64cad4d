#!/usr/bin/env bash
# Runs zu-net on the example faces with, for the run's life, a local node
# (zu-localbroker) and the example notes cell behind a door of its own, all
# on loopback ports, and stops everything it started when zu-net ends or the
# run is interrupted (Ctrl-C, SIGTERM, SIGHUP).
#
#   examples/run_local.sh BUILD_DIR [zu-net arguments...]
#
# BUILD_DIR holds apps/zu-net/zu-net, libs/zu-coord/zu-localbroker and
# examples/zu-example-notes; apps/zu-iam/zu-iam, when there, is the identity
# program zu-net runs for joining. scripts/run.sh builds them and calls this.
#
# zu-net is pointed at the helpers through the settings it reads: the door
# (ZU_DOOR_PORT), net.find (ZU_NET_FIND), the node's API (ZU_NODE and the
# api.token file of its data folder) and no mesh peers (ZU_WIRE_PEERS).
#
# Settings of the run:
#   ZU_NODE        set: use that node as it is. No helper is started and
#                  zu-net keeps its defaults and your ZU_* settings.
#   ZU_DATA_DIR    zu-net's data folder for the run. Unset: a throwaway folder,
#                  removed at the end, that also holds the identity program's
#                  data, the printer pairings and the web view's storage.
#   BRAMBLE_FACES  the faces file (default examples/faces.toml).
#   ZU_NET_SHOTS   with no display: the folder for the pictures (build/shots).
#
# With no display ($DISPLAY and $WAYLAND_DISPLAY unset) zu-net runs under Xvfb
# in screenshot mode: one PNG per face, each face given 20 s to settle first.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: examples/run_local.sh BUILD_DIR [zu-net arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
# Folders and files the settings name relative to the caller's folder stay
# the caller's after the move to the top of the tree.
for setting in ZU_DATA_DIR ZU_NET_SHOTS BRAMBLE_FACES; do
  value=${!setting:-}
  if [ -n "$value" ] && [ "${value#/}" = "$value" ]; then export "$setting=$PWD/$value"; fi
done
cd "$(dirname "$0")/.."

net_bin=$build/apps/zu-net/zu-net
broker_bin=$build/libs/zu-coord/zu-localbroker
notes_bin=$build/examples/zu-example-notes
local_node=1
[ -n "${ZU_NODE:-}" ] && local_node=0

need=("$net_bin")
[ "$local_node" = 1 ] && need+=("$broker_bin" "$notes_bin")
for bin in "${need[@]}"; do
  if [ ! -x "$bin" ]; then
    echo "run: $bin is missing; build it first (scripts/run.sh builds everything the run needs)" >&2
    exit 1
  fi
done

# Every process started here leads a process group of its own (setsid), so
# that stopping it also stops what it started (Xvfb, the web view's helpers).
groups=()
scratch=

# Asks every group to stop, gives them 5 s, then kills what is left. A second
# Ctrl-C while it waits is ignored: it would end the script with helpers still
# running and the throwaway folder left behind.
stop_all() {
  trap - EXIT
  trap '' INT TERM HUP
  local pid
  # The process itself too: stopped just after it was started, it may not
  # lead its group yet, and would then live on while this waits for it.
  for pid in "${groups[@]}"; do kill -TERM -- "-$pid" "$pid" 2>/dev/null || true; done
  for pid in "${groups[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Made only once the traps are set: a Ctrl-C just before (a start slowed by
# load) would otherwise end the script with the folder left behind.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zu-run.XXXXXX")

# start OUTPUT_FILE COMMAND...: starts COMMAND in a group of its own with its
# standard output in OUTPUT_FILE ("-": ours; its standard error stays ours)
# and leaves its process id in $started. The file exists once this returns,
# so it can be read at once.
started=
start() {
  local out=$1
  shift
  if [ "$out" = - ]; then
    setsid "$@" &
  else
    : >"$out"
    setsid "$@" >"$out" &
  fi
  started=$!
  groups+=("$started")
}

# wait_for FILE PATTERN COUNT PID WHAT: waits until FILE has COUNT lines
# that match PATTERN, while process PID runs.
wait_for() {
  local file=$1 pattern=$2 count=$3 pid=$4 what=$5
  for _ in $(seq 1 300); do
    [ "$(grep -c "$pattern" "$file")" -ge "$count" ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: $what ended before it was ready" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run: $what was not ready within 30 s" >&2
  exit 1
}

if [ "$local_node" = 1 ]; then
  start "$scratch/broker.out" "$broker_bin" --port 0 --clients 2
  broker_pid=$started
  wait_for "$scratch/broker.out" '^client ' 2 "$broker_pid" "the local node (zu-localbroker)"
  node_url=$(awk '$1 == "listening" { print $2 }' "$scratch/broker.out")
  # Two identities on the node: one for the notes cell, one for zu-net.
  cell_token=$(awk '$1 == "client" { print $2 }' "$scratch/broker.out" | sed -n 1p)
  net_token=$(awk '$1 == "client" { print $2 }' "$scratch/broker.out" | sed -n 2p)

  start "$scratch/notes.out" "$notes_bin" --node "$node_url" --token "$cell_token"
  notes_pid=$started
  wait_for "$scratch/notes.out" '^node ' 1 "$notes_pid" "the notes cell (zu-example-notes)"
  door=$(awk '$1 == "door" { print $2 }' "$scratch/notes.out")
  cell=$(awk '$1 == "cell" { print $2 }' "$scratch/notes.out")

  if [ -z "${ZU_DATA_DIR:-}" ]; then
    # The throwaway folder stands in for ~/.local/share: zu-net's data is zu/
    # in it and the identity program's zu/data, as by default.
    export XDG_DATA_HOME="$scratch/share"
    export ZU_DATA_DIR="$XDG_DATA_HOME/zu"
    mkdir -p -m 0700 "$XDG_DATA_HOME" "$ZU_DATA_DIR"
    (umask 077 && printf '%s\n' "$net_token" >"$ZU_DATA_DIR/api.token")
    # Printer pairings and the report consent stay in the folder too, not in
    # the keyring and the settings of the user.
    export PRINTER_PAIR_TEST_STORE="$ZU_DATA_DIR/printers.json"
    export PRINTER_REPORT_CONSENT="$ZU_DATA_DIR/printer-report-consent.json"
    data_note="a throwaway folder, removed when the run ends"
  else
    data_note="yours; it is kept"
  fi
  export ZU_NODE="${node_url#http://}"
  export ZU_DOOR_PORT="${door##*:}"
  export ZU_NET_FIND="$door"
  export ZU_WIRE_PEERS=""

  echo "run: local node (zu-localbroker) at $node_url"
  echo "run: notes cell at $cell, behind the door $door"
  echo "run: zu-net's data folder $ZU_DATA_DIR ($data_note)"
else
  echo "run: using the node at $ZU_NODE; no local node or example cell is started"
fi

# The example faces name their folders relative to the top of the repository.
export BRAMBLE_FACES="${BRAMBLE_FACES:-$PWD/examples/faces.toml}"
# Joining runs the identity program; use the one just built when there is one.
if [ -x "$build/apps/zu-iam/zu-iam" ]; then
  export PATH="$build/apps/zu-iam:$PATH"
fi

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  shots="${ZU_NET_SHOTS:-$PWD/build/shots}"
  mkdir -p "$shots"
  touch "$scratch/started"
  echo "run: no display; zu-net runs under Xvfb and takes one picture per face into $shots"
  # The display's key file lives in the run's folder: xvfb-run, stopped by a
  # signal, would leave a folder of its own behind with the key in it.
  start - env NO_AT_BRIDGE=1 xvfb-run -a -f "$scratch/Xauthority" -s "-screen 0 1280x1024x24" \
    "$net_bin" --shots "$shots" "$@"
  wait "$started" || status=$?
  echo "run: pictures in $shots:"
  taken=$(find "$shots" -maxdepth 1 -name '*.png' -newer "$scratch/started" | sort)
  if [ -n "$taken" ]; then
    printf '%s\n' "$taken"
  elif [ "$status" -eq 0 ]; then
    # zu-net ends with 0 also when its page had no face to walk through.
    echo "run: zu-net took no picture; does $BRAMBLE_FACES list faces it can read?" >&2
    status=1
  fi
else
  start - "$net_bin" "$@"
  wait "$started" || status=$?
fi
exit "$status"
