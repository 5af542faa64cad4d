#!/bin/sh
# TEST DOUBLE of the identity program zu-iam, for the join tests only.
#   whoami                    prints $FAKE_ZU_IAM_NODE, or fails like zu-iam
#                             when it is "fail" (nothing on stdout, "Error: ..." on stderr);
#                             when it is "hang", writes its process id to
#                             $FAKE_ZU_IAM_PID and never answers
#   wallet add ALIAS NODE     reads the token from stdin and keeps it in
#                             $XDG_DATA_HOME/zu/data/fake-wallet/ALIAS; refuses an
#                             alias it already holds and a node id that is not hex
# Only shell built-ins and absolute paths: the tests run it with a bare PATH.
wallet="$XDG_DATA_HOME/zu/data/fake-wallet"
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
    token=$(/bin/cat)
    case "$4" in
      *[!0-9a-fA-F]*) printf 'Error: node_id must be 64 hex chars\n' >&2; exit 1 ;;
    esac
    if [ -e "$wallet/$3" ]; then
      printf "Error: wallet already has '%s' (remove it first to replace)\n" "$3" >&2
      exit 1
    fi
    /bin/mkdir -p "$wallet"
    printf '%s %s' "$4" "$token" > "$wallet/$3"
    printf "stored capability '%s' for node %.16s…\n" "$3" "$4"
    ;;
  *)
    exit 2
    ;;
esac
