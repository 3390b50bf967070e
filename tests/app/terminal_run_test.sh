#!/usr/bin/env bash
# Runs the program in a pseudo-terminal of a private tmux server and checks what the
# operator sees: the exact start menu, a key's short menu and message (no echo), Enter
# ending the run with status 0, and the terminal's settings (stty -g) unchanged afterwards;
# then Ctrl+C ending a run at once, by the signal, printing nothing, settings unchanged.
# Also without a terminal: keys from standard input (a file), and at its end no more keys.
#
# Usage: terminal_run_test.sh program [argument...]
# The sound devices: ALSA's default PCM is made a null device (no sound server, no card),
# so the program's opens succeed on any machine.
set -euo pipefail

program=("$@")
[ ${#program[@]} -ge 1 ] || { echo "usage: $0 program [argument...]" >&2; exit 2; }

work=$(mktemp -d)
socket="$work/tmux.socket"
tmx() { tmux -S "$socket" "$@"; }
cleanup() {
    tmx kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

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

start_menu=$'\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[r] Update Direction normal/reverse\n[space] ANC on/off\n[Enter] Stop\n\n'
short_menu=$'\n\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[space] ANC on/off\n[Enter] Stop\n\n'
freq_up=$'Ferquency =   250[Hz]\n'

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
    wait_for "the message of x" pane_has keys "Ferquency" &&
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

# 4. No terminal, and standard input ends without Enter: no key after its end (the run goes
# on until it is stopped).
printf 'x' >"$work/input"
setsid "${program[@]}" <"$work/input" >"$work/out" 2>"$work/err" &
pid=$!
output_has_freq() { grep -qF Ferquency "$work/out"; }
wait_for "the message of x" output_has_freq || true
sleep 0.5
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
[ "$status" = 143 ] || fail "end of input: status $status, expected the SIGTERM default (143)"
[ "$(cat "$work/out")" = "$(printf '%s' "$start_menu$short_menu$freq_up")" ] ||
    fail "end of input: keys after the end: $(wc -c <"$work/out") bytes written"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all terminal checks passed"
