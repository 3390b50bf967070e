#!/usr/bin/env bash
# anc-probe with something else playing on the same private sound server (run under
# tests/platform/with-sound-server): a second anc-probe started 0.3 s after the first (each hears
# the other's copy of the sequence), anc running with its tone and its anti-noise off (the probe
# begun once the tone is heard), and the server held up for 0.3 s mid-probe (which moved the loop by
# 160 frames between the two speakers). Each probe must refuse: exit status 1, one line on standard
# error (for two probes: that a second copy of the probe was heard; for the hold-up: that the
# capture stalled), and no folder; never a room measured with a false delay or from two loops.
# Usage: probe_interference_test.sh ANC_PROBE ANC
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ANC_PROBE ANC" >&2; exit 2; }
probe=$1 anc=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-probe-interference.XXXXXX")
trap 'rm -rf "$work"' EXIT
bad=0

# refused NAME STATUS REASON: the probe's run NAME (its stderr in NAME.err, folder NAME/).
refused() {
    local name=$1 status=$2 reason=$3 err
    err=$(cat "$work/$name.err")
    echo "$name: exit $status: $err"
    if [ "$status" != 1 ] || [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] ||
        [ -e "$work/$name/room.txt" ] || [[ $err != *"$reason"* ]]; then
        echo "FAIL: $name was not refused with '$reason', or wrote its folder"
        bad=1
    fi
}

first=0 second=0
"$probe" --out "$work/first" >/dev/null 2>"$work/first.err" &
pid=$!
sleep 0.3
"$probe" --out "$work/second" >/dev/null 2>"$work/second.err" || second=$?
wait "$pid" || first=$?
refused first "$first" "a second copy of the probe"
refused second "$second" "a second copy of the probe"

# Waits (at most 20 s) until the monitor carries anc's tone, its keeper's first part over: a
# sample louder than anything that part plays.
tone_on() {
    for _ in $(seq 40); do
        timeout 0.4 arecord -q -D default -f S16_LE -r 8000 -c 1 -t raw >"$work/listen.raw" \
            2>/dev/null || true
        if od -An -v -td2 -w2 "$work/listen.raw" |
            awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { exit !(m > 6000) }'; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# anc's tone, from before the probe begins on (a busy machine may take seconds to start it), its
# anti-noise off (Space), so that the tone stays as loud as it began (cancelled, it would leave
# the probe nothing to hear but the probe).
{ printf ' '; sleep 20; printf '\r'; } | "$anc" >/dev/null 2>&1 &
pid=$!
tone_on || { echo "FAIL: anc's tone never sounded"; bad=1; }
with_anc=0
"$probe" --out "$work/with_anc" >/dev/null 2>"$work/with_anc.err" || with_anc=$?
wait "$pid" || true
refused with_anc "$with_anc" "anc-probe: the left speaker "

# The server (its pid in its runtime folder) held up 4 s into the probe, for 0.3 s.
held=0
"$probe" --out "$work/held" >/dev/null 2>"$work/held.err" &
pid=$!
sleep 4
server=$(cat "$XDG_RUNTIME_DIR/pid")
kill -STOP "$server"
sleep 0.3
kill -CONT "$server"
wait "$pid" || held=$?
refused held "$held" "the capture stalled for "

[ "$bad" = 0 ] && echo PASS
exit "$bad"
