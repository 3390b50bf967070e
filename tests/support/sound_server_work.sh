# A private sound server and a private tmux server for the harnesses that run the live program
# on a sound server (sourced). Before sourcing, set server_script (scripts/sound-server or
# scripts/pipewire-server), server_args (an array: what follows DIR in its start command,
# possibly nothing) and work_name (the work folder's name). Sourcing makes the work folder
# ($work, with the tmux socket $socket), starts the server in $work/server with its exports in
# this shell (the harness ends with the start's status if it fails), and sets the terminal up
# for tmux; on exit the tmux server and the recorder whose pid is in $recorder (if any) are
# killed, the sound server is stopped and the folder removed.
# shellcheck shell=bash disable=SC2154,SC2034 # variables set by and for the sourcing harness

work=$(mktemp -d "${TMPDIR:-/tmp}/$work_name.XXXXXX")
socket=$work/tmux.socket
recorder=""
cleanup() {
    tmux -S "$socket" kill-server 2>/dev/null || true
    if [ -n "$recorder" ]; then
        kill -KILL "$recorder" 2>/dev/null || true
    fi
    "$server_script" stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT

# Its exports taken first, so that a server that does not start ends the harness with its status.
exports=$("$server_script" start "$work/server" "${server_args[@]}")
eval "$exports"
unset TMUX
export TERM=${TERM:-xterm}
[ "$TERM" = dumb ] && export TERM=xterm

# Waits up to 10 s for the program's start menu in tmux session $1; the harness fails without it.
wait_for_menu() {
    for _ in $(seq 100); do
        tmux -S "$socket" capture-pane -p -t "$1" | grep -qF "[Enter] Stop" && return 0
        sleep 0.1
    done
    echo "FAIL: the start menu never appeared" >&2
    exit 1
}

# Ends the run in tmux session $1 with Enter: waits up to 10 s for the program to end ($work/status
# written by its run script; the harness fails if it does not), stops the recorder with SIGINT,
# so that it finishes its file (waiting up to 5 s for it), and sets failures to 0, or to 1 when
# the program's exit status was not 0.
end_run() {
    tmux -S "$socket" send-keys -t "$1" Enter
    for _ in $(seq 100); do
        [ -e "$work/status" ] && break
        sleep 0.1
    done
    [ -e "$work/status" ] || { echo "FAIL: the program did not end on Enter" >&2; exit 1; }
    kill -INT "$recorder" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$recorder" 2>/dev/null || break
        sleep 0.1
    done
    recorder=""
    failures=0
    status=$(cat "$work/status")
    [ "$status" = 0 ] || { echo "FAIL: exit status $status" >&2; failures=1; }
}
