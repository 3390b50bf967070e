#!/usr/bin/env bash
# Runs the program in a pseudo-terminal of a private tmux server and checks what the
# operator sees: the exact start menu, a key's short menu and message (no echo), Enter
# ending the run with status 0, and the terminal's settings (stty -g) unchanged afterwards;
# then Ctrl+C ending a run at once, by the signal, printing nothing, settings unchanged;
# Ctrl+Z and `fg` in an interactive shell, after which the keys and Enter work as before;
# standard output a pipe that closes (writes fail quietly, Enter still ends the run); the
# terminal going away under a run that ignores hang-ups (the run ends as on Enter).
# Also without a terminal: keys from standard input (a file), and at its end the run ends as
# on Enter; standard input and output closed (no keys from whatever file takes their place).
#
# Usage: terminal_run_test.sh program [argument...]
# The sound devices: ALSA's default PCM is made a null device (no sound server, no card),
# so the program's opens succeed on any machine.
set -euo pipefail

program=("$@")
[ ${#program[@]} -ge 1 ] || { echo "usage: $0 program [argument...]" >&2; exit 2; }

# shellcheck source=../support/tmux_work.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/tmux_work.sh"

printf 'pcm.!default { type null }\n' >"$work/asound.conf"
export ALSA_CONFIG_PATH="$work/asound.conf"
export PULSE_SERVER="unix:$work/no-sound-server"
export TERM=${TERM:-xterm}
[ "$TERM" = dumb ] && export TERM=xterm

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=../support/console_texts.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/console_texts.sh"
# shellcheck source=../support/terminal_modes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/terminal_modes.sh"
freq_up=$freq_up_250

# wait_for WHAT CHECK...: runs CHECK every 0.1 s for up to 20 s.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 200); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    fail "timed out waiting for $what"
    return 1
}

pane() { tmx capture-pane -p -S - -t "$1"; }
# single_keys SESSION: the program's settings are on the session's terminal.
single_keys() { single_keys_on "$(tmx display-message -p -t "$1" '#{pane_tty}')"; }
pane_has() { pane "$1" | grep -qF -- "$2"; }

# compare NAME EXPECTED ACTUAL (trailing line feeds do not count: a pane has blank rows)
compare() {
    local expected actual
    expected=$(printf '%s' "$2")
    actual=$(printf '%s' "$3")
    if [ "$expected" != "$actual" ]; then
        fail "$1"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    fi
}

# A session whose shell records the terminal's settings, runs the program, records its
# status and the settings again. The trap keeps the shell alive when Ctrl+C ends the
# program, without making the program inherit an ignored interrupt.
run_in_terminal() {
    local name=$1
    local dir="$work/$name"
    mkdir "$dir"
    printf '%q ' "${program[@]}" >"$dir/command"
    cat >"$dir/run.sh" <<SCRIPT
trap : INT
stty -g >"$dir/before"
$(cat "$dir/command") </dev/null
echo \$? >"$dir/status"
stty -g >"$dir/after"
touch "$dir/finished"
exec sleep 120
SCRIPT
    tmx new-session -d -s "$name" -x 100 -y 60 "bash --norc --noprofile $dir/run.sh"
}

finished() { [ -e "$work/$1/finished" ]; }

check_after_run() {
    local name=$1 expected_status=$2
    local dir="$work/$name"
    [ "$(cat "$dir/status")" = "$expected_status" ] ||
        fail "$name: exit status $(cat "$dir/status"), expected $expected_status"
    [ "$(cat "$dir/before")" = "$(cat "$dir/after")" ] ||
        fail "$name: terminal settings changed: $(cat "$dir/before") -> $(cat "$dir/after")"
}

# 1. Start menu, one key, Enter.
run_in_terminal keys
if wait_for "the start menu" pane_has keys "[Enter] Stop"; then
    compare "keys: the start menu" "$start_menu" "$(pane keys)"
    tmx send-keys -t keys x
    wait_for "the message of x" pane_has keys "$(freq_up_message 250)" &&
        compare "keys: short menu and message of x, no echo" "$start_menu$short_menu$freq_up" "$(pane keys)"
    tmx send-keys -t keys Enter
    if wait_for "the end of the run" finished keys; then
        compare "keys: nothing after the short menu of Enter" \
            "$start_menu$short_menu$freq_up$short_menu" "$(pane keys)"
        check_after_run keys 0
    fi
fi

# 2. Ctrl+C: the default action of SIGINT (status 128 + 2), nothing printed.
run_in_terminal interrupt
if wait_for "the start menu" pane_has interrupt "[Enter] Stop"; then
    tmx send-keys -t interrupt C-c
    if wait_for "the end of the run" finished interrupt; then
        compare "interrupt: nothing printed" "$start_menu" "$(pane interrupt)"
        check_after_run interrupt 130
    fi
fi

# 3. No terminal: keys from standard input, a file.
printf 'x\r' >"$work/input"
status=0
timeout 20 setsid "${program[@]}" <"$work/input" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "no terminal: exit status $status"
[ "$(cat "$work/out")" = "$(printf '%s' "$start_menu$short_menu$freq_up$short_menu")" ] ||
    fail "no terminal: output differs: $(od -c "$work/out" | head -20)"

# 4. No terminal, and standard input ends without Enter: the run ends there as on Enter
# (status 0), with nothing printed for the end.
printf 'x' >"$work/input"
status=0
timeout 20 setsid "${program[@]}" <"$work/input" >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "end of input: exit status $status, expected 0"
[ "$(cat "$work/out")" = "$(printf '%s' "$start_menu$short_menu$freq_up")" ] ||
    fail "end of input: output differs: $(od -c "$work/out" | head -20)"

# 5. No terminal, standard input closed: no key comes from a file the program opened in its
# place; the input has ended, so the run ends at once. Standard output closed as well: the
# run still ends normally.
status=0
timeout 20 setsid "${program[@]}" <&- >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "standard input closed: exit status $status, expected 0"
[ "$(cat "$work/out")" = "$(printf '%s' "$start_menu")" ] ||
    fail "standard input closed: keys from somewhere: $(od -c "$work/out" | head -20)"
status=0
timeout 20 setsid "${program[@]}" <&- >&- 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "standard input and output closed: exit status $status, expected 0"

# 6. Ctrl+Z in an interactive shell, then fg: while stopped, the terminal has its settings
# back; after fg the keys are single keys again (no echo) and Enter ends the run.
dir="$work/suspend"
mkdir "$dir"
tmx new-session -d -s suspend -x 100 -y 60 "bash --norc --noprofile -i"
tmx send-keys -t suspend -l "PS1='$ '; stty -g >$dir/before"
tmx send-keys -t suspend Enter
# The status is written by a shell of its own, which waits through the stop (an interactive
# shell would go on with its command line when the job stops).
printf '%s </dev/null; echo $? >%q\n' "$(cat "$work/keys/command")" "$dir/status" >"$dir/run.sh"
tmx send-keys -t suspend -l "sh $dir/run.sh"
tmx send-keys -t suspend Enter
if wait_for "the start menu" pane_has suspend "[Enter] Stop"; then
    tmx send-keys -t suspend C-z
    stopped() { pane suspend | grep -qi stopped; }
    wait_for "the job to stop" stopped
    tmx send-keys -t suspend -l "stty -g >$dir/during"
    tmx send-keys -t suspend Enter
    wait_for "the settings while stopped" test -s "$dir/during"
    [ "$(cat "$dir/before")" = "$(cat "$dir/during" 2>/dev/null)" ] ||
        fail "suspend: terminal settings while stopped: $(cat "$dir/during" 2>/dev/null)"
    # x is sent once the program has the terminal in single-key mode again (a key typed
    # before that is the shell's, in line mode).
    tmx send-keys -t suspend "fg" Enter
    wait_for "single-key mode after fg" single_keys suspend
    tmx send-keys -t suspend x
    if wait_for "the message of x after fg" pane_has suspend "$(freq_up_message 250)"; then
        pane suspend | grep -qx "x" && fail "suspend: the key x was echoed after fg"
        tmx send-keys -t suspend Enter
        if wait_for "the end of the run after fg" test -s "$dir/status"; then
            [ "$(cat "$dir/status")" = 0 ] || fail "suspend: exit status $(cat "$dir/status")"
            tmx send-keys -t suspend -l "stty -g >$dir/after"
            tmx send-keys -t suspend Enter
            wait_for "the settings after the run" test -s "$dir/after" &&
                { [ "$(cat "$dir/before")" = "$(cat "$dir/after")" ] ||
                    fail "suspend: terminal settings changed after the run"; }
        fi
    fi
fi

# 7. Standard output a pipe whose reader has gone (head exits after the first line): the
# key's menu finds the pipe closed; the write fails quietly and Enter still ends the run,
# with status 0 and the terminal's settings back.
dir="$work/pipe"
mkdir "$dir"
cat >"$dir/run.sh" <<SCRIPT
trap : INT
stty -g >"$dir/before"
$(cat "$work/keys/command") </dev/null | head -1 >/dev/null
echo \${PIPESTATUS[0]} >"$dir/status"
stty -g >"$dir/after"
touch "$dir/finished"
exec sleep 120
SCRIPT
tmx new-session -d -s pipe -x 100 -y 60 "bash --norc --noprofile $dir/run.sh"
if wait_for "single-key mode" single_keys pipe; then
    tmx send-keys -t pipe x
    sleep 0.5
    tmx send-keys -t pipe Enter
    wait_for "the end of the run" finished pipe && check_after_run pipe 0
fi

# 8. The terminal goes away (its tmux session is killed) under a run that ignores hang-ups,
# as under nohup: the key read ends, and the run ends as on Enter, with status 0.
dir="$work/hangup"
mkdir "$dir"
cat >"$dir/run.sh" <<SCRIPT
trap '' HUP
$(cat "$work/keys/command") </dev/null &
echo \$! >"$dir/pid"
wait \$!
echo \$? >"$dir/status"
SCRIPT
tmx new-session -d -s hangup -x 100 -y 60 "bash --norc --noprofile $dir/run.sh"
if wait_for "the start menu" pane_has hangup "[Enter] Stop"; then
    tmx kill-session -t hangup
    if wait_for "the end of the run after the hang-up" test -s "$dir/status"; then
        [ "$(cat "$dir/status")" = 0 ] || fail "hang-up: exit status $(cat "$dir/status")"
    fi
fi
if [ -s "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    fail "hang-up: the program still runs without its terminal"
    kill -KILL "$(cat "$dir/pid")" 2>/dev/null || true
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all terminal checks passed"
