#!/usr/bin/env bash
# The live program on a real sound path without a sound card: a private PulseAudio server
# (scripts/sound-server) whose null sink at 8000 Hz is the default output and whose monitor is
# the default input. The program runs in a pseudo-terminal of a private tmux server; the space
# key turns the anti-noise off at once, so the right channel stays silent and the monitor,
# the mono downmix (L + R) / 2, carries half the left channel's tone: 0.8 x 32768 / 2 =
# 13107.2 at 200 Hz. A parallel recording of the monitor must hold that tone, steadily, with
# nothing else in it; the program must end on Enter with status 0 and print nothing on stderr.
#
# Usage: sound_path_test.sh PROGRAM TONE_LEVEL
# ANC_SOUND_SECONDS: how long the program runs before Enter (default 10, at least 8).
# ANC_ALSA_STATS: passed on; the device counts the program prints at exit are shown.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 PROGRAM TONE_LEVEL" >&2; exit 2; }
program=$1
tone_level=$2
seconds=${ANC_SOUND_SECONDS:-10}
[ "$seconds" -ge 8 ] || { echo "ANC_SOUND_SECONDS must be at least 8" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
server_script=$here/../../scripts/sound-server
server_args=()
work_name=anc-sound-path
# shellcheck source=tests/support/sound_server_work.sh
. "$here/../support/sound_server_work.sh"

parec --raw --format=s16le --rate=8000 --channels=1 --latency-msec=50 \
    --device=anc_sink.monitor >"$work/monitor.raw" 2>"$work/parec.err" &
recorder=$!

cat >"$work/run.sh" <<SCRIPT
$(printf '%q' "$program") 2>"$work/stderr"
echo \$? >"$work/status"
exec sleep 120
SCRIPT
tmux -S "$socket" new-session -d -s sound -x 100 -y 40 "bash --norc --noprofile $work/run.sh"
wait_for_menu sound
tmux -S "$socket" send-keys -t sound Space
sleep "$seconds"
end_run sound
if [ -n "${ANC_ALSA_STATS:-}" ]; then
    cat "$work/stderr"
elif [ -s "$work/stderr" ]; then
    echo "FAIL: the program wrote to stderr:" >&2
    cat "$work/stderr" >&2
    failures=$((failures + 1))
fi

# From 5 s into the recording (past the device's measurement of the loop, about 2.5 s, and the
# program's one-second ring, with room for a slow start) to 1 s before its end.
analysed=$((seconds - 6))
if ! level=$("$tone_level" "$work/monitor.raw" 8000 200 5 "$analysed" 0.25); then
    echo "FAIL: the recording is too short ($(stat -c %s "$work/monitor.raw") bytes)" >&2
    exit 1
fi
echo "monitor, 200 Hz in 0.25 s windows from 5 s for $analysed s: $level"
read -r _ windows _ amplitude_min _ amplitude_max _ residual_max <<<"$level"
# Within 0.5 % of 13107.2 in every window, and less than 1 % of it left over.
awk -v lo="$amplitude_min" -v hi="$amplitude_max" -v res="$residual_max" -v n="$windows" \
    'BEGIN { exit !(n > 0 && lo > 13041.7 && hi < 13172.7 && res < 131.1) }' || {
    echo "FAIL: the tone is not at 13107.2 throughout, or something else is heard" >&2
    failures=$((failures + 1))
}

[ "$failures" -eq 0 ] || exit 1
echo "sound path checks passed"
