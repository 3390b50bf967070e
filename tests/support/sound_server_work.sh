# A private sound server and a private tmux server for the harnesses that run the live program
# on a sound server (sourced). Before sourcing, set server_script (scripts/sound-server or
# scripts/pipewire-server), server_args (an array: what follows DIR in its start command,
# possibly nothing) and work_name (the work folder's name). Sourcing makes the work folder
# ($work, with the tmux socket $socket), starts the server in $work/server with its exports in
# this shell, and sets the terminal up for tmux; on exit the tmux server and the recorder whose
# pid is in $recorder (if any) are killed, the sound server is stopped and the folder removed.
# shellcheck shell=bash disable=SC2154 # server_script, server_args, work_name: the harness's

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

eval "$("$server_script" start "$work/server" "${server_args[@]}")"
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

# Waits up to 10 s for the program to have ended ($work/status written by its run script); the
# harness fails if it has not.
wait_for_end() {
    for _ in $(seq 100); do
        [ -e "$work/status" ] && return 0
        sleep 0.1
    done
    echo "FAIL: the program did not end on Enter" >&2
    exit 1
}

# Stops the recorder with SIGINT, so that it finishes its file, waiting up to 5 s for it.
stop_recorder() {
    kill -INT "$recorder" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$recorder" 2>/dev/null || break
        sleep 0.1
    done
    recorder=""
}
