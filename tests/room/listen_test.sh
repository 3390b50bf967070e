#!/usr/bin/env bash
# anc-room --listen through a private sound server (scripts/sound-server): the null sink is
# the default playback device and its monitor carries what is played, so a recording of the
# monitor holds the virtual microphone. Its 200 Hz tone must start at the microphone's level
# (the left path alone: 0.3 x 26214) and fall as the microphone's own recording (mic.wav, what
# anc-lab's trace measures) does: by 25 dB or more 8 s after it starts, within a few dB of
# mic.wav at the same point. The run ends at the end of its input, with status 0, nothing on
# standard error, and its recording kept. Without a server, one line says that nothing will be
# heard, and the run goes on. With --listen-mix the monitor's two channels differ: the left
# is the microphone and fades as above, the right is the left path alone and keeps its level.
#
# Usage: listen_test.sh ANC_ROOM TONE_LEVEL
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 ANC_ROOM TONE_LEVEL" >&2; exit 2; }
program=$1
tone_level=$2
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../scripts/sound-server

work=$(mktemp -d "${TMPDIR:-/tmp}/anc-listen.XXXXXX")
recorder=""
cleanup() {
    if [ -n "$recorder" ]; then
        kill -KILL "$recorder" 2>/dev/null || true
    fi
    "$server" stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# 1. No sound server, no card: one line, and the run goes on to its end.
printf 'pcm.!default { type pulse }\n' >"$work/asound.conf"
status=0
echo | ALSA_CONFIG_PATH="$work/asound.conf" PULSE_SERVER="unix:$work/no-server" \
    timeout 20 "$program" --listen >/dev/null 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "no device: exit status $status"
{ [ "$(wc -l <"$work/err")" = 1 ] && grep -q '^anc-room: --listen: .*; the run goes on without it$' "$work/err"; } ||
    fail "no device: standard error: $(cat "$work/err")"

# 2. Through the sound server.
eval "$("$server" start "$work/server")"

# listen_run NAME CHANNELS OPTION...: records the monitor (CHANNELS 1: the downmix, 2: both)
# while anc-room runs for 13 s with --record, and checks how the run ended.
listen_run() {
    local name=$1 channels=$2
    shift 2
    parec --raw --format=s16le --rate=8000 --channels="$channels" --latency-msec=50 \
        --device=anc_sink.monitor >"$work/$name.raw" 2>"$work/parec.err" &
    recorder=$!
    sleep 0.5
    mkdir "$work/$name"
    status=0
    (sleep 13) | timeout 60 "$program" "$@" --record "$work/$name" >/dev/null 2>"$work/err" ||
        status=$?
    sleep 0.5
    kill -TERM "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    recorder=""
    [ "$status" = 0 ] || fail "$name: exit status $status"
    [ ! -s "$work/err" ] || fail "$name: standard error: $(cat "$work/err")"
    [ -s "$work/$name/mic.wav" ] || fail "$name: no mic.wav"
}

# amplitudes FILE: the tone's amplitude in each fifth of a second (40 periods of 200 Hz).
amplitudes() {
    local samples windows
    samples=$(($(stat -c %s "$1") / 2))
    windows=$((samples / 1600))
    for w in $(seq 0 $((windows - 1))); do
        "$tone_level" "$1" 8000 200 "$(awk -v w="$w" 'BEGIN { print w * 0.2 }')" 0.2 0.2 |
            awk '{ print $4 }'
    done >"$1.levels"
}

# From a file's amplitudes: the loudest window, the first window of the tone, and the level
# 8 s later in dB below the loudest.
summary() {
    awk '{ a[NR] = $1; if ($1 > max) max = $1 }
         END { for (i = 1; i <= NR && a[i] < max / 2; i++) ; on = i
               later = a[on + 40]; if (later < 1e-3) later = 1e-3
               printf "%.1f %d %.1f\n", max, on, 20 * log(later / max) / log(10) }' "$1.levels"
}

listen_run listen 1 --listen
tail -c +45 "$work/listen/mic.wav" >"$work/mic.raw"
amplitudes "$work/listen.raw"
amplitudes "$work/mic.raw"
read -r monitor_max monitor_on monitor_db <<<"$(summary "$work/listen.raw")"
read -r mic_max mic_on mic_db <<<"$(summary "$work/mic.raw")"
echo "monitor: loudest $monitor_max, tone from window $monitor_on, 8 s later $monitor_db dB"
echo "mic.wav: loudest $mic_max, tone from window $mic_on, 8 s later $mic_db dB"
awk -v a="$monitor_max" -v b="$mic_max" 'BEGIN { exit !(a > 0.98 * b && a < 1.02 * b) }' ||
    fail "listen: the monitor's loudest 200 Hz ($monitor_max) is not the microphone's ($mic_max)"
awk -v d="$monitor_db" 'BEGIN { exit !(d <= -25) }' ||
    fail "listen: the monitor's tone fell by only $monitor_db dB in 8 s"
awk -v a="$monitor_db" -v b="$mic_db" 'BEGIN { d = a - b; exit !(d < 6 && d > -6) }' ||
    fail "listen: the monitor ($monitor_db dB) and mic.wav ($mic_db dB) disagree"

# 3. --listen-mix: the two channels of the monitor apart.
listen_run compare 2 --listen --listen-mix
perl -e 'binmode STDIN; open(my $l, ">", $ARGV[0]); open(my $r, ">", $ARGV[1]);
    while (read(STDIN, my $f, 4) == 4) { print $l substr($f, 0, 2); print $r substr($f, 2, 2) }' \
    "$work/left.raw" "$work/right.raw" <"$work/compare.raw"
amplitudes "$work/left.raw"
amplitudes "$work/right.raw"
read -r left_max _ left_db <<<"$(summary "$work/left.raw")"
read -r right_max _ right_db <<<"$(summary "$work/right.raw")"
echo "--listen-mix: left (microphone) loudest $left_max, 8 s later $left_db dB;" \
    "right (left path alone) loudest $right_max, 8 s later $right_db dB"
awk -v a="$left_max" -v b="$mic_max" 'BEGIN { exit !(a > 0.98 * b && a < 1.02 * b) }' ||
    fail "--listen-mix: the left channel's loudest 200 Hz ($left_max) is not the microphone's"
awk -v d="$left_db" 'BEGIN { exit !(d <= -25) }' ||
    fail "--listen-mix: the left channel's tone fell by only $left_db dB in 8 s"
awk -v a="$right_max" -v b="$mic_max" -v d="$right_db" \
    'BEGIN { exit !(a > 0.98 * b && a < 1.02 * b && d > -0.5) }' ||
    fail "--listen-mix: the right channel is not the uncancelled noise ($right_max, $right_db dB)"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all listen checks passed"
