#!/usr/bin/env bash
# anc-probe through a private sound server (run under tests/platform/with-sound-server or
# with-pipewire-server): both speakers found at the server's gain within 1 %, in a loop of
# 6000 to 12000 frames, and its folder complete. With the ALSA device's alignment on, each
# speaker's loop is a whole multiple of 160 frames and the loop delay that the ALSA device test
# measures, within one frame. A server may settle on one of a few latencies when a stream
# starts, and the device test is a stream of its own, so up to three rounds of the two are run
# for the same loop. OPTIONS are anc-probe's (--periods: a longer probe, whose capture and
# timeout follow its length).
# Usage: probe_sound_server_test.sh ANC_PROBE ALSA_DEVICE_TEST GAIN [OPTIONS...]
set -euo pipefail
probe=$1 device_test=$2 gain=$3
shift 3
options=("$@")
out=$(mktemp -d "${TMPDIR:-/tmp}/anc-probe-test.XXXXXX")
trap 'rm -rf "$out"' EXIT

# One probe: its report checked; "name gain loop-with-fraction whole-loop" per speaker.
probe_once() {
    rm -rf "$out/probe"
    local report
    # The ALSA device's statistics (what its keeper did) go with a failure.
    report=$(ANC_ALSA_STATS=1 "$probe" "${options[@]}" --out "$out/probe" 2>"$out/stats") || {
        cat "$out/stats" >&2
        return 1
    }
    echo "$report" >&2
    for name in room.txt left.wav right.wav probe.png; do
        [ -s "$out/probe/$name" ] || { echo "FAIL: $name missing from the folder" >&2; return 1; }
    done
    # "left  speaker: gain G, delay D samples (F; the loop L), S dB above the noise", the
    # fraction F only where the delay has one
    echo "$report" | awk -v want="$gain" -v aligned="$1" '/ speaker: gain / {
        g = $4; gsub(",", "", g); f = $6
        if (match($0, /samples \([-0-9.]+;/)) f = substr($0, RSTART + 9, RLENGTH - 10)
        match($0, /the loop [0-9]+/); l = substr($0, RSTART + 9, RLENGTH - 9)
        g += 0; f += 0; l += 0; speakers++
        if (g < want * 0.99 || g > want * 1.01) { print "FAIL: " $1 " gain " g ", not " want > "/dev/stderr"; bad = 1 }
        if (l < 6000 || l > 12000) { print "FAIL: " $1 " loop " l " out of range" > "/dev/stderr"; bad = 1 }
        off = l % 160; if (off > 80) off = 160 - off
        if (aligned && off > 1) { print "FAIL: " $1 " loop " l " is no multiple of 160" > "/dev/stderr"; bad = 1 }
        print $1, g, 8000 + f, l }
        END { if (speakers != 2) { print "FAIL: two speakers not reported" > "/dev/stderr"; bad = 1 }
              exit bad }' || {
        grep -v "Hz: before" "$out/stats" >&2
        return 1
    }
}

if [ "${ANC_ALSA_ALIGN:-1}" = 0 ]; then
    probe_once 0 > /dev/null
    echo "PASS (unaligned)"
    exit 0
fi
for round in 1 2 3; do
    speakers=$(probe_once 1)
    # A failing device test is said, with its output, and the round tried again.
    if ! device_output=$("$device_test" --gtest_filter='AlsaLoop.*' 2>&1); then
        echo "round $round: the ALSA device test failed:"
        printf '%s\n' "$device_output" | tail -n 20
    fi
    measured=$(printf '%s\n' "$device_output" | sed -n 's/^loop delay: \([0-9.]*\) frames.*/\1/p')
    echo "round $round: the ALSA device test's loop delay: $measured"
    if [ -n "$measured" ] && echo "$speakers" | awk -v m="$measured" '
        { if ($3 - m > 1 || m - $3 > 1) missing = 1 } END { exit missing }'; then
        echo "PASS"
        exit 0
    fi
done
echo "FAIL: the device test did not measure the probe's loop in three rounds"
exit 1
