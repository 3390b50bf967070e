#!/usr/bin/env bash
# anc-room's status line in a pseudo-terminal of a private tmux server: the last row shows the
# tone's level at the microphone, which falls below -20 dB within 10 s in the default room;
# the rows above hold the menus exactly, and the bytes the program writes (tmux pipe-pane) are
# the menus' bytes exactly once the status line's own sequences are taken out. The line
# follows a resize and a key's settings; the terminal is put back whole (settings, the whole
# screen scrolling, the last row cleared) after Enter, after Ctrl+C and while Ctrl+Z has
# stopped the run, and the line is back after fg. With --no-status, and with standard output
# a pipe, the bytes are the menus alone.
#
# Usage: status_line_test.sh ANC_ROOM
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 ANC_ROOM" >&2; exit 2; }
program=$1
# shellcheck source=../support/console_texts.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/console_texts.sh"
# shellcheck source=../support/terminal_modes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/terminal_modes.sh"

# shellcheck source=../support/tmux_work.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tmux_work.sh"
export TERM=xterm
export LANG=C.UTF-8
unset TMUX

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# wait_for WHAT SECONDS CHECK...: runs CHECK every 0.1 s for up to SECONDS.
wait_for() {
    local what=$1 seconds=$2
    shift 2
    for _ in $(seq $((seconds * 10))); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    fail "timed out waiting for $what"
    return 1
}

pane() { tmx capture-pane -p -t "$1"; }
last_row() { pane "$1" | tail -n 1; }
pane_has() { pane "$1" | grep -qF -- "$2"; }
region() { tmx display-message -p -t "$1" '#{scroll_region_upper},#{scroll_region_lower}'; }
# The level the status line shows, in dB (empty when there is none).
level() { last_row "$1" | sed -n 's/^mic *\(-\{0,1\}[0-9.]*\) dB.*/\1/p'; }
level_below() { local l; l=$(level "$1"); [ -n "$l" ] && awk -v l="$l" -v t="$2" 'BEGIN { exit !(l < t) }'; }
status_shows() { last_row "$1" | grep -qF -- "$2"; }
# single_keys SESSION: the program's settings are on the session's terminal.
single_keys() { single_keys_on "$(tmx display-message -p -t "$1" '#{pane_tty}')"; }

# The bytes written to the pane, with the line feeds the terminal turned into CR LF back as
# they were and the status line's sequences taken out: what the program's texts were.
texts_written() {
    sed -e 's/\r$//' "$1" | perl -0pe 's/\e7\e\[999;1H\e\[2K[^\e]*\e8//g;
        s/\n\e7\e\[1;\d+r\e8\e\[1A//g; s/\e7\e\[\d+;1H\e\[2K\e8//g; s/\e7\e\[r\e\[999;1H\e\[2K\e8//g'
}

# start NAME ROWS ARGS...: a session whose shell records the terminal's settings, runs
# anc-room with ARGS, records its status and the settings again; the pane's output is copied
# to NAME.bytes.
start() {
    local name=$1 rows=$2
    shift 2
    local dir="$work/$name"
    mkdir "$dir"
    cat >"$dir/run.sh" <<SCRIPT
trap : INT
stty -g >"$dir/before"
$(printf '%q ' "$program" "$@") </dev/null
echo \$? >"$dir/status"
stty -g >"$dir/after"
exec sleep 120
SCRIPT
    tmx new-session -d -s "$name" -x 100 -y "$rows" "sleep 0.5; exec bash --norc --noprofile $dir/run.sh"
    tmx pipe-pane -t "$name" -o "cat >>$dir/bytes"
}

# finished_well NAME STATUS ROWS: the run's status, the settings back, the whole screen
# scrolling again and no status line left.
finished_well() {
    local name=$1 expected=$2 rows=$3 dir="$work/$1"
    wait_for "the end of $name" 20 test -s "$dir/after" || return 0
    [ "$(cat "$dir/status")" = "$expected" ] || fail "$name: exit status $(cat "$dir/status")"
    [ "$(cat "$dir/before")" = "$(cat "$dir/after")" ] || fail "$name: terminal settings changed"
    [ "$(region "$name")" = "0,$((rows - 1))" ] || fail "$name: scroll region $(region "$name") left"
    pane "$name" | grep -q '^mic ' && fail "$name: the status line was left on the screen"
    return 0
}

# 1. The default room: the level falls below -20 dB within 10 s; the menus above intact.
start converge 30
if wait_for "the status line" 10 status_shows converge " dB ["; then
    started=$SECONDS
    wait_for "the level below -20 dB" 10 level_below converge -20 &&
        echo "converge: $(last_row converge) after $((SECONDS - started)) s"
    [ "$(region converge)" = "0,28" ] || fail "converge: scroll region $(region converge)"
    [ "$(pane converge | head -n 29)" = "$(printf '%s' "$start_menu" | head -c -1; printf '\n%.0s' $(seq 22))" ] ||
        fail "converge: the rows above the status line are not the start menu: $(pane converge)"
    status_shows converge "200 Hz, step 0.00001000, normal, updating, ANC on" ||
        fail "converge: settings: $(last_row converge)"
    tmx send-keys -t converge x
    wait_for "the settings after x" 5 status_shows converge "250 Hz" &&
        { pane_has converge "$freq_up_250" || fail "converge: the message of x is missing"; }
    # Resizes, narrower and lower, then wider: the line moves to the new last row, the region
    # follows, and no copy of the line is left on the screen or in its history.
    for size in "80 24" "60 20" "100 26"; do
        read -r columns rows <<<"$size"
        tmx resize-window -t converge -x "$columns" -y "$rows"
        sleep 0.5
        wait_for "the line after a resize to $size" 5 status_shows converge " dB [" &&
            { [ "$(region converge)" = "0,$((rows - 2))" ] ||
                fail "converge: region after resize to $size: $(region converge)"; }
        copies=$(tmx capture-pane -p -S - -t converge | grep -c "^mic " || true)
        [ "$copies" = 1 ] || fail "converge: $copies status lines after a resize to $size: $(pane converge)"
    done
    tmx send-keys -t converge Enter
    finished_well converge 0 26
    [ "$(texts_written "$work/converge/bytes")" = "$(printf '%s' "$start_menu$short_menu$freq_up_250$short_menu")" ] ||
        fail "converge: the program's texts differ: $(texts_written "$work/converge/bytes" | od -c | head -30)"
fi

# 2. Ctrl+C: the process ends by the signal, the terminal put back whole.
start interrupt 30
if wait_for "the status line" 10 status_shows interrupt " dB ["; then
    tmx send-keys -t interrupt C-c
    finished_well interrupt 130 30
fi

# 3. Ctrl+Z: while stopped the terminal is whole; after fg the line is back.
dir="$work/suspend"
mkdir "$dir"
tmx new-session -d -s suspend -x 100 -y 30 "bash --norc --noprofile -i"
# The status comes from a shell of its own, which waits through the stop.
printf '%q </dev/null; echo $? >%q\n' "$program" "$dir/status" >"$dir/run.sh"
tmx send-keys -t suspend -l "PS1='$ '; sh $dir/run.sh"
tmx send-keys -t suspend Enter
if wait_for "the status line" 10 status_shows suspend " dB ["; then
    tmx send-keys -t suspend C-z
    stopped() { pane suspend | grep -qi stopped; }
    if wait_for "the job to stop" 10 stopped; then
        [ "$(region suspend)" = "0,29" ] || fail "suspend: scroll region while stopped: $(region suspend)"
        tmx send-keys -t suspend -l "fg"
        tmx send-keys -t suspend Enter
        wait_for "the line after fg" 10 status_shows suspend " dB [" &&
            { [ "$(region suspend)" = "0,28" ] || fail "suspend: region after fg $(region suspend)"; }
        tmx send-keys -t suspend Enter
        wait_for "the end after fg" 10 test -s "$dir/status" &&
            { [ "$(cat "$dir/status")" = 0 ] || fail "suspend: exit status $(cat "$dir/status")"; }
    fi
fi

# 4. --no-status in a terminal, and standard output a pipe: the bytes are the menus alone.
start plain 30 --no-status
if wait_for "the start menu" 10 pane_has plain "[Enter] Stop" &&
    wait_for "single keys" 10 single_keys plain; then
    tmx send-keys -t plain x
    wait_for "the message of x" 5 pane_has plain "$(freq_up_message 250)"
    tmx send-keys -t plain Enter
    finished_well plain 0 30
    [ "$(sed -e 's/\r$//' "$work/plain/bytes")" = "$(printf '%s' "$start_menu$short_menu$freq_up_250$short_menu")" ] ||
        fail "--no-status: the bytes differ: $(od -c "$work/plain/bytes" | head -30)"
fi
dir="$work/piped"
mkdir "$dir"
tmx new-session -d -s piped -x 100 -y 30 \
    "$(printf '%q' "$program") </dev/null >$dir/out; echo \$? >$dir/status; exec sleep 120"
if wait_for "the start menu" 10 test -s "$dir/out" &&
    wait_for "single keys" 10 single_keys piped; then
    tmx send-keys -t piped x
    sleep 0.5
    tmx send-keys -t piped Enter
    wait_for "the end of the piped run" 10 test -s "$dir/status"
    [ "$(cat "$dir/out")" = "$(printf '%s' "$start_menu$short_menu$freq_up_250$short_menu")" ] ||
        fail "piped: the output differs: $(od -c "$dir/out" | head -30)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all status line checks passed"
