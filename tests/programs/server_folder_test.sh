#!/usr/bin/env bash
# The folders scripts/sound-server and scripts/pipewire-server take: a folder that exists and is
# not the script's own (shared, of mode 1777; holding someone's files; a file; a link) is
# refused with one line, status 2, and left exactly as it was; a second start in a folder whose
# server still runs is refused, and stop then stops that first server. A process of the test
# stands in for the running server, so no server starts here.
# Usage: server_folder_test.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
scripts=$1/scripts
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-server-folder.XXXXXX")
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# state DIR: what a folder is, to see that a refusal changed nothing.
state() {
    if [ -L "$1" ]; then echo "link $(readlink "$1")"; fi
    stat -c '%F %a' -- "$1"
    if [ -d "$1" ] && [ ! -L "$1" ]; then ls -A -- "$1"; fi
}

for script in sound-server pipewire-server; do
    mark=.anc-$script
    base=$work/$script
    mkdir -p "$base/empty"
    chmod 700 "$base/empty"
    cases=(shared busy file link)
    mkdir "$base/shared" && chmod 1777 "$base/shared"
    mkdir "$base/busy" && echo notes >"$base/busy/notes.txt"
    echo text >"$base/file"
    ln -s "$base/empty" "$base/link"
    for c in "${cases[@]}"; do
        dir=$base/$c
        before=$(state "$dir")
        status=0
        err=$("$scripts/$script" start "$dir" 2>&1 >/dev/null) || status=$?
        [ $status -eq 2 ] || fail "$script start $c: status $status, wanted 2"
        [ "$err" = "$script: $dir exists and is not a folder of this script's (give a missing folder, or an empty one of mode 700 as mktemp -d makes); nothing was changed" ] ||
            fail "$script start $c: said '$err'"
        [ "$(state "$dir")" = "$before" ] || fail "$script start $c: the folder was changed"
        "$scripts/$script" stop "$dir" || fail "$script stop $c: status $?"
        [ "$(state "$dir")" = "$before" ] || fail "$script stop $c: the folder was changed"
    done

    # A folder of the script's whose server runs: the second start is refused, stop ends it.
    own=$base/own
    mkdir -m 700 "$own"
    : >"$own/$mark"
    sleep 60 &
    server=$!
    if [ "$script" = sound-server ]; then
        echo $server >"$own/pid"
        want="sound-server: the server started with $own still runs (pid $server): stop it first"
    else
        echo $server >"$own/pipewire.pid"
        want="pipewire-server: what was started with $own still runs (pids $server): stop it first"
    fi
    status=0
    err=$("$scripts/$script" start "$own" 2>&1 >/dev/null) || status=$?
    [ $status -eq 2 ] || fail "$script second start: status $status, wanted 2"
    [ "$err" = "$want" ] || fail "$script second start: said '$err'"
    kill -0 $server 2>/dev/null || fail "$script second start: the first server was stopped"
    "$scripts/$script" stop "$own" || fail "$script stop: status $?"
    wait $server 2>/dev/null || true
    kill -0 $server 2>/dev/null && fail "$script stop: the first server still runs"
    # A pid file in a folder that is not the script's is never acted on.
    sleep 60 &
    server=$!
    echo $server >"$base/busy/pid"
    echo $server >"$base/busy/pipewire.pid"
    "$scripts/$script" stop "$base/busy" || fail "$script stop busy: status $?"
    kill -0 $server 2>/dev/null || fail "$script stop busy: a process not its own was stopped"
    kill $server
    wait $server 2>/dev/null || true
done

if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "server folders: refused and left alone, a running server kept and stopped"
