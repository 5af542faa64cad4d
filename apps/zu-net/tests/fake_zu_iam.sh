#!/bin/sh
# TEST DOUBLE of the identity program zu-iam, for the join tests only.
#   whoami                    prints $FAKE_ZU_IAM_NODE, or fails like zu-iam
#                             when it is "fail" (nothing on stdout, "Error: ..." on stderr);
#                             when it is "hang", writes its process id to
#                             $FAKE_ZU_IAM_PID and never answers
#   wallet add [--] ALIAS NODE
#                             reads the token from stdin and keeps it in
#                             $XDG_DATA_HOME/zu/data/fake-wallet/ALIAS; refuses an
#                             alias it already holds and a node id that is not hex.
#                             Words are taken as zu-cli takes them: before "--",
#                             one that starts with "-" is an option, of which it
#                             knows none. Each refusal is also added to
#                             $XDG_DATA_HOME/zu/data/fake-wallet.log.
# Only shell built-ins and absolute paths: the tests run it with a bare PATH.
wallet="$XDG_DATA_HOME/zu/data/fake-wallet"
# refuse STATUS TEXT: says why on stderr and in the log, and ends.
refuse() {
  /bin/mkdir -p "$XDG_DATA_HOME/zu/data"
  printf 'Error: %s\n' "$2" >> "$wallet.log"
  printf 'Error: %s\n' "$2" >&2
  exit "$1"
}
case "$1" in
  whoami)
    if [ "$FAKE_ZU_IAM_NODE" = hang ]; then
      printf '%s\n' "$$" > "$FAKE_ZU_IAM_PID"
      exec /bin/sleep 600
    fi
    if [ "$FAKE_ZU_IAM_NODE" = fail ]; then
      printf 'Error: node key file is corrupt\n' >&2
      exit 1
    fi
    printf '%s\n' "$FAKE_ZU_IAM_NODE"
    ;;
  wallet)
    [ "$2" = add ] || exit 2
    shift 2
    token=$(/bin/cat)
    label= node= ended=
    for word in "$@"; do
      if [ -z "$ended" ]; then
        case "$word" in
          --) ended=1; continue ;;
          -?*) refuse 2 "unexpected argument '$word' found" ;;
        esac
      fi
      if [ -z "$label" ]; then label=$word; else node=$word; fi
    done
    case "$node" in
      *[!0-9a-fA-F]*) refuse 1 "node_id must be 64 hex chars, got '$node'" ;;
    esac
    if [ -e "$wallet/$label" ]; then
      refuse 1 "wallet already has '$label' (remove it first to replace)"
    fi
    /bin/mkdir -p "$wallet"
    printf '%s %s' "$node" "$token" > "$wallet/$label"
    printf "stored capability '%s' for node %.16s…\n" "$label" "$node"
    ;;
  *)
    exit 2
    ;;
esac
