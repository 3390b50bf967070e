# A private tmux server for the terminal harnesses (sourced): work is a fresh folder, tmx runs a
# tmux command on the server whose socket lies in it, and on exit the server is killed and the
# folder removed.
# shellcheck shell=bash

work=$(mktemp -d)
socket="$work/tmux.socket"
tmx() { tmux -S "$socket" "$@"; }
cleanup() {
    tmx kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
