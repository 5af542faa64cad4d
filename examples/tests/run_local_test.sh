#!/usr/bin/env bash
# The run command headless, end to end, with the programs of BUILD_DIR:
#   1. examples/run_local.sh runs to its end: the local node and the notes
#      cell start, zu-net takes a picture of every example face, the notes
#      cell answers zu-net's List, the script prints no error of its own, and
#      afterwards nothing the run started is running or listening and
#      nothing it made is left in its temporary folder ($TMPDIR);
#   2. the same run interrupted as Ctrl-C does (SIGINT to the run's process
#      group) once zu-net has called the cell, and again a second later while
#      it stops, as an impatient user does: it ends with status 130 and
#      leaves nothing behind either;
#   3. the run interrupted while the local node is still being started (a
#      start made slow, as under load): it ends at once with status 130 and
#      leaves nothing behind;
#   4. a run whose faces file is missing: it says that zu-net took no
#      picture, ends with a status other than 0 and leaves nothing behind.
#
#   examples/tests/run_local_test.sh BUILD_DIR
set -euo pipefail
# Background jobs get process groups of their own, as from a terminal.
set -m

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zu-run-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$tmp"/*.out; do
    echo "---- $log" >&2
    cat "$log" >&2
  done
  exit 1
}

# Every process of a run inherits this variable, so what a run leaves behind
# can be found however it was started.
mark="ZU_RUN_TEST_MARK=$tmp"

# The run's own temporary folder: whatever the run leaves in it is a leftover.
run_tmp="$tmp/run-tmp"
mkdir "$run_tmp"

# The runs start from another folder than the top of the tree, with the
# pictures' folder named relative to it, as the caller's.
cd "$tmp"
run_headless() {
  env -u DISPLAY -u WAYLAND_DISPLAY "$mark" TMPDIR="$run_tmp" ZU_NET_SHOTS=shots \
    LSAN_OPTIONS="suppressions=$top/apps/zu-net/tests/lsan.supp:print_suppressions=0" \
    "$top/examples/run_local.sh" "$build"
}

leftovers() {
  local proc found=()
  for proc in /proc/[0-9]*; do
    if grep -qzx -- "$mark" "$proc/environ" 2>/dev/null; then
      found+=("${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | cut -c1-120)")
    fi
  done
  if [ ${#found[@]} -gt 0 ]; then printf '%s\n' "${found[@]}"; fi
}

# The ports the run named: the node, the door and the cell.
run_ports() { grep -oE '127\.0\.0\.1:[0-9]+' "$1" | sed 's/.*://' | sort -u; }

check_nothing_left() {
  local out=$1 port scratch
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "still running after the run:
$left"
  [ "$(run_ports "$out" | wc -l)" -eq 3 ] || fail "the run did not name the node, the door and the cell"
  for port in $(run_ports "$out"); do
    [ -z "$(ss -ltnH "sport = :$port")" ] || fail "port $port still listens: $(ss -ltnpH "sport = :$port")"
  done
  scratch=$(sed -n 's/^run: zu-net.s data folder \(.*\)\/share\/zu (.*/\1/p' "$out")
  [ -n "$scratch" ] || fail "the run did not name its data folder"
  [ ! -e "$scratch" ] || fail "the throwaway folder $scratch is still there"
  left=$(ls -A "$run_tmp")
  [ -z "$left" ] || fail "left in the run's temporary folder: $left"
}

# 1. A whole run.
status=0
run_headless >"$tmp/whole.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the run ended with status $status"
# A normal run prints no error of the script's own.
if grep -E '^grep: |integer expression expected|run_local\.sh: line [0-9]+: ' "$tmp/whole.out" >&2; then
  fail "the run printed the errors above"
fi
grep -q '^notes: List answered with 3 notes$' "$tmp/whole.out" || fail "the notes cell did not answer zu-net's List"
for face in welcome notes printers; do
  [ -s "$tmp/shots/$face.png" ] || fail "no picture of the $face face"
  grep -qx "$tmp/shots/$face.png" "$tmp/whole.out" || fail "the run did not list the picture of $face"
done
check_nothing_left "$tmp/whole.out"

# 2. A run interrupted while zu-net is up.
run_headless >"$tmp/interrupted.out" 2>&1 &
run=$!
for _ in $(seq 1 600); do
  grep -q '^notes: List answered' "$tmp/interrupted.out" && break
  kill -0 "$run" 2>/dev/null || fail "the run ended before zu-net called the cell"
  sleep 0.1
done
grep -q '^notes: List answered' "$tmp/interrupted.out" || fail "zu-net did not call the cell within 60 s"
kill -INT -- "-$run"
# The stop gives slow helpers seconds to end; a second Ctrl-C meanwhile must
# not cut the clean-up short.
sleep 1
kill -INT -- "-$run" 2>/dev/null || true
status=0
wait "$run" || status=$?
[ "$status" -eq 130 ] || fail "the interrupted run ended with status $status, not 130"
check_nothing_left "$tmp/interrupted.out"

# 3. Ctrl-C before the node's process has a group of its own: a setsid that
# waits a second before it acts stands for a start slowed by load.
slow="$tmp/slow-bin"
mkdir "$slow"
printf '#!/bin/sh\nexec python3 -c %s %s "$@"\n' \
  "'import os, sys, time; time.sleep(1); os.execv(sys.argv[1], sys.argv[1:])'" "$(command -v setsid)" \
  >"$slow/setsid"
chmod +x "$slow/setsid"
PATH="$slow:$PATH" run_headless >"$tmp/starting.out" 2>&1 &
run=$!
sleep 0.5
kill -INT -- "-$run"
for _ in $(seq 1 150); do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$run" 2>/dev/null; then
  left=$(leftovers)
  # What the hung run started, stopped by its ids, so the test leaves nothing.
  kill -KILL $(printf '%s\n' "$left" | cut -d' ' -f1) 2>/dev/null || true
  fail "the run interrupted while the node started did not end within 15 s; running:
$left"
fi
status=0
wait "$run" || status=$?
[ "$status" -eq 130 ] || fail "the run interrupted while the node started ended with status $status, not 130"
left=$(leftovers)
[ -z "$left" ] || fail "still running after the run interrupted while the node started:
$left"
left=$(ls -A "$run_tmp")
[ -z "$left" ] || fail "left in the run's temporary folder: $left"

# 4. A faces file that is not there: zu-net shows no face and takes no
# picture; the run says so and does not end with status 0.
status=0
BRAMBLE_FACES="$tmp/no-faces.toml" run_headless >"$tmp/nofaces.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the run that took no picture ended with status 0"
grep -q "^run: zu-net took no picture" "$tmp/nofaces.out" || fail "the run did not say that it took no picture"
check_nothing_left "$tmp/nofaces.out"

echo "run_local: the four runs left nothing running or listening"
