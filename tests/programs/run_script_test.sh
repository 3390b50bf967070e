#!/usr/bin/env bash
# scripts/run on a private sound server, where the default devices open: without arguments it
# starts anc, with arguments (for anc-room) it says that the devices open and runs anc-room
# with them. Standard input at its end stops either program at once.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR (run under tests/platform/with-sound-server)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
export ANC_BUILD_DIR=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# check WANT [ARG...]: scripts/run ARG... says WANT (after the build's lines), and nothing of
# sound devices not opening.
check() {
    local want=$1 out
    shift
    out=$("$source_dir/scripts/run" "$@" </dev/null 2>/dev/null) || true
    grep -Fxq "$want" <<<"$out" || fail "scripts/run $*: did not say '$want': $out"
    ! grep -q "No sound device" <<<"$out" || fail "scripts/run $*: said no device opens: $out"
}
source_dir=$1
check "Running anc on the default sound devices."
check "The sound devices open, but anc takes no arguments: running anc-room, the program in a virtual room, with yours." \
    --no-status
if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "scripts/run: the devices' check made whatever the arguments"
