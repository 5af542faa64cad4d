#!/usr/bin/env bash
# scripts/fuzz_run.sh with stand-ins for libFuzzer targets: two that fail
# (each leaving its input where -artifact_prefix says, as libFuzzer does) and
# one between them that passes. Every target runs, the inputs of both
# failures are kept under the build folder, both are listed at the end, and
# the status is 1; with no failure the status is 0.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zu-fuzz-run-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  cat "$tmp/out" >&2 || true
  exit 1
}

build=$tmp/build
mkdir -p "$build/fuzzers" "$tmp/corpus"
echo seed >"$tmp/corpus/one"
# stand-in NAME STATUS: notes that it ran and with which corpus files, and
# when STATUS is not 0 leaves an input at the artifact prefix.
stand_in() {
  cat >"$build/fuzzers/$1" <<SCRIPT
#!/usr/bin/env bash
prefix=
corpus=
for arg in "\$@"; do
  case "\$arg" in
    -artifact_prefix=*) prefix=\${arg#-artifact_prefix=} ;;
    -*) ;;
    *) corpus=\$arg ;;
  esac
done
ls "\$corpus" >"$tmp/ran-$1"
if [ "$2" -ne 0 ]; then
  printf 'input of $1' >"\${prefix}crash-$1"
  echo "==1==ERROR: $1 crashed" >&2
fi
exit $2
SCRIPT
  chmod +x "$build/fuzzers/$1"
}
stand_in bad-a 1
stand_in good 0
stand_in bad-b 77
printf 'bad-a %s\ngood -\nbad-b %s\n' "$tmp/corpus" "$tmp/corpus" >"$build/fuzzers.txt"

status=0
ZU_FUZZ_SECONDS=1 "$top/scripts/fuzz_run.sh" "$build" >"$tmp/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the run ended with status $status, not 1"
for name in bad-a good bad-b; do
  [ -f "$tmp/ran-$name" ] || fail "$name did not run"
done
grep -qx one "$tmp/ran-bad-a" || fail "bad-a did not get its seed corpus"
for name in bad-a bad-b; do
  [ "$(cat "$build/crashes/$name/crash-$name" 2>/dev/null)" = "input of $name" ] ||
    fail "the input of $name was not kept under the build folder"
  grep -q "^$name (log: " "$tmp/out" || fail "$name is not listed at the end"
done
grep -q '^== 2 of the 3 fuzz targets found a failure:$' "$tmp/out" || fail "no summary of both failures"

# The inputs stay for the next run; a run without failures ends with 0.
stand_in bad-a 0
stand_in bad-b 0
status=0
ZU_FUZZ_SECONDS=1 "$top/scripts/fuzz_run.sh" "$build" >"$tmp/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a run without failures ended with status $status"
[ -f "$build/crashes/bad-a/crash-bad-a" ] || fail "an earlier run's input was removed"
grep -q '^== none of the 3 fuzz targets found a failure$' "$tmp/out" || fail "no summary of a clean run"
echo "fuzz_run: every target ran, both failures were kept and listed"
