#!/usr/bin/env bash
# The probed loop predicts the live run (under tests/platform/with-sound-server): anc-probe
# measures the loop of the private server as the room has it, anc-lab advise --keeper gives the
# keys for 200 Hz in it with the loop keeper that anc's device runs, anc-lab run --keeper in the
# probed room with those keys at the start gives the predicted curve, and anc
# with the same keys runs live while the server's monitor (the program's own microphone) is
# recorded; the live run must reach -40 dB, as predicted. The 200 Hz tone's level in 25 ms windows, against
# what the left path alone gives, measured alike in both, must agree within 3 dB over the first
# 10 s from the tone's arrival (levels below -40 dB count as -40 dB: the floor of the measure),
# from the first window the tone fills.
# The ALSA device keeps the loop at a whole multiple of 160 frames, so the loop's phase at 200 Hz
# is the same in the probe's stream and in the program's, and its equalizer is the one the
# keeper of the lab decides from the probed right path.
# Usage: probe_prediction_test.sh ANC ANC_PROBE ANC_LAB TONE_LEVEL
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 ANC ANC_PROBE ANC_LAB TONE_LEVEL" >&2; exit 2; }
anc=$1 probe=$2 lab=$3 tone_level=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-prediction.XXXXXX")
recorder=""
cleanup() {
    { [ -n "$recorder" ] && kill -KILL "$recorder" 2>/dev/null; } || true
    rm -rf "$work"
}
trap cleanup EXIT

"$probe" --out "$work/probe"
gain=$(awk '$1 == "left_gain" { print $2 }' "$work/probe/room.txt")
"$lab" advise --keeper --room-dir "$work/probe" --algorithm lms --freq 200 --out "$work/advice"
# "keys:" and the keys (none, when the initial settings are the fastest).
advised=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
    $column["converges"] == "yes" { print "keys:" $column["keys"] }' "$work/advice/advise.csv")
[ -n "$advised" ] || { echo "FAIL: advise gives no keys that converge at 200 Hz"; exit 1; }
keys=${advised#keys:}
echo "advised keys: ${keys:-none}"
key_option=()
[ -z "$keys" ] || key_option=(--key "0:$keys")
"$lab" run --keeper --room-dir "$work/probe" "${key_option[@]}" --seconds 12 --out "$work/lab"

parec --raw --format=s16le --rate=8000 --channels=1 --latency-msec=25 \
    --device=anc_sink.monitor >"$work/monitor.raw" 2>"$work/parec.err" &
recorder=$!
sleep 0.5
# The tone reaches the monitor about 2.5 s after the start (the device measures the loop first).
{ printf '%s' "$keys"; sleep 15; printf '\r'; } | ANC_ALSA_STATS=1 "$anc" >/dev/null 2>"$work/stats"
# What the device's keeper did through the live run (a measurement again mixes its sequence into
# the anti-noise for 128 ms).
grep '^alsa keeper: loop \|^alsa alignment: the probe was played' "$work/stats" || true
sleep 0.3
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
recorder=""

# The lab's microphone stream without its WAV header (44 bytes: a plain 16-bit PCM file).
[ "$(dd if="$work/lab/mic.wav" bs=1 skip=36 count=4 2>/dev/null)" = data ] ||
    { echo "FAIL: mic.wav has another header than expected"; exit 1; }
tail -c +45 "$work/lab/mic.wav" >"$work/lab.raw"
"$tone_level" "$work/lab.raw" 8000 200 0 12 0.025 each | grep -v '^windows' >"$work/lab.txt"
"$tone_level" "$work/monitor.raw" 8000 200 0 15 0.025 each | grep -v '^windows' >"$work/live.txt"

awk -v ref="$(awk -v g="$gain" 'BEGIN { print g * 0.8 * 32768 }')" '
    function level(a) { l = a > 0 ? 20 * log(a / ref) / log(10) : -40; return l < -40 ? -40 : l }
    FNR == 1 { file++ }
    { a = $2 + 0; if (file == 1) lab[n1++] = a; else live[n2++] = a }
    END {
        for (i = 0; i < n1 && lab[i] < ref / 2; i++) ; l0 = i
        for (i = 0; i < n2 && live[i] < ref / 2; i++) ; v0 = i
        worst = 0
        # From the first whole window of tone: the windows of the recording do not start where
        # the blocks of the program do, so the tone arrives part way into its first one.
        for (i = 1; i <= 400; i++) {
            if (l0 + i >= n1 || v0 + i >= n2) { print "FAIL: a run is shorter than 10 s of tone"; exit 1 }
            d = level(lab[l0 + i]) - level(live[v0 + i]); if (d < 0) d = -d
            if (d > worst) { worst = d; at = i }
            if (i % 40 == 1)
                printf "%5.2f s: predicted %7.2f dB, live %7.2f dB\n", i * 0.025,
                       level(lab[l0 + i]), level(live[v0 + i])
        }
        printf "largest difference %.2f dB at %.3f s\n", worst, at * 0.025
        for (i = 1; i <= 400 && level(live[v0 + i]) > -40; i++) ;
        if (i > 400) { print "FAIL: the live run does not reach -40 dB within 10 s"; exit 1 }
        printf "live: -40 dB at %.3f s of tone\n", i * 0.025
        exit worst > 3
    }' "$work/lab.txt" "$work/live.txt" || { echo "FAIL: the live curve is not the predicted one"; exit 1; }
echo "PASS"
