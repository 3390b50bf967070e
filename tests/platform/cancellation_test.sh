#!/usr/bin/env bash
# The live program cancelling through a sound server, as a user with a desktop sound server
# runs it: `anc` in a pseudo-terminal of a private tmux server, its keys at start and nothing
# else (x or z to the tone, then n eight times: a server's loop gain of 0.5 or 0.7071 makes the
# initial step fire the guard), on a private PulseAudio or PipeWire whose monitor is the
# microphone, or in a live room (scripts/pipewire-server --room) whose microphone is the
# convolution of the two speakers with the room's responses. A parallel recording of the
# microphone (ALSA's default capture: the monitor, or the room's microphone) gives the tone's
# level, relative to its level before the anti-noise takes hold; it must be at least DB down
# over the second before SECONDS from the tone's arrival. With the alignment on, the device's
# statistics must report a loop delay that is a whole multiple of 160 frames.
#
# Usage: cancellation_test.sh PROGRAM TONE_LEVEL SERVER FREQUENCY
#   SERVER: pulseaudio, pulseaudio:MS (its keep-alive loopback at MS ms of latency),
#           pipewire:QUANTUM, or room:ROOMDIR[:QUANTUM] (PipeWire at 8000 Hz with the live room
#           of the folder ROOMDIR, room.txt, left.wav and right.wav as anc-probe writes them; its
#           quantum 200 unless given; the live_room helper beside TONE_LEVEL unless
#           ANC_LIVE_ROOM names it)
#   FREQUENCY: the tone, a multiple of 50 Hz from 50 to 3950
# ANC_CANCEL_DISTURB: the run disturbed once, at T seconds from the start, as KIND@T: stop:S (the
# program held up for S seconds: both its streams run out), server-stop:S (the sound server held
# up), suspend (the PulseAudio sink suspended and resumed), restart (the sound server stopped
# and started again in its folder, as a desktop's session restarts it), quantum:Q (PipeWire's
# graph forced to a quantum of Q frames from then on, as a desktop that saves power or a client
# that asks for a longer one does); the level is then still measured over the second before
# SECONDS. ANC_CANCEL_SECONDS (default 20), ANC_CANCEL_DB (default 30; "none": no level
# required, the verdict "measured"); ANC_CANCEL_KEYS: the keys pressed after the tone is set,
# one character a press (default nnnnnnnn; empty: none); ANC_ALSA_ALIGN is passed on.
# Prints what the device's keeper said of the loop through the run ("keeper: loop as last
# verified ...") and how often it played its probe, when more than once, then one line: "result
# SERVER FREQUENCY loop D pad P db10 L10 db20 L20 first30 T30 first40 T40 status": D the loop
# delay and P the silence the device put in to make it (none when not aligned; D - P is the
# loop before), T30 and T40 the seconds from the tone's arrival to its first window at -30 and
# -40 dB (never when it did not get there).
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 PROGRAM TONE_LEVEL SERVER FREQUENCY" >&2; exit 2; }
program=$1
tone_level=$2
server_spec=$3
freq=$4
seconds=${ANC_CANCEL_SECONDS:-20}
need_db=${ANC_CANCEL_DB:-30}
keys=${ANC_CANCEL_KEYS-nnnnnnnn}
here=$(cd "$(dirname "$0")" && pwd)
disturb=${ANC_CANCEL_DISTURB:-}
disturb_at=
if [ -n "$disturb" ]; then
    if ! [[ $disturb =~ ^(stop:[0-9.]+|server-stop:[0-9.]+|suspend|restart|quantum:[0-9]+)@([0-9]+)$ ]]; then
        echo "ANC_CANCEL_DISTURB must be stop:S@T, server-stop:S@T, suspend@T, restart@T or quantum:Q@T" >&2
        exit 2
    fi
    disturb=${BASH_REMATCH[1]}
    disturb_at=${BASH_REMATCH[2]}
fi
if ! [[ $freq =~ ^[0-9]+$ ]] || [ $((freq % 50)) -ne 0 ] || [ "$freq" -lt 50 ] || [ "$freq" -gt 3950 ]; then
    echo "FREQUENCY must be a multiple of 50 Hz from 50 to 3950" >&2
    exit 2
fi
if [ "$need_db" != none ] && ! [[ $need_db =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    echo "ANC_CANCEL_DB must be a number of dB or none" >&2
    exit 2
fi
if ! [[ $keys =~ ^[[:graph:]]*$ ]]; then
    echo "ANC_CANCEL_KEYS must be printable characters without spaces, one a key press" >&2
    exit 2
fi
server_script=$here/../../scripts/sound-server
case $server_spec in
pulseaudio) server_args=() ;;
pulseaudio:*) server_args=("${server_spec#pulseaudio:}") ;;
pipewire:*)
    server_script=$here/../../scripts/pipewire-server
    server_args=("${server_spec#pipewire:}")
    ;;
room:?*)
    server_script=$here/../../scripts/pipewire-server
    room=${server_spec#room:}
    if [[ $room =~ ^(.+):([0-9]+)$ ]]; then
        server_args=("${BASH_REMATCH[2]}" --room "${BASH_REMATCH[1]}")
    else
        server_args=(--room "$room")
    fi
    ANC_LIVE_ROOM=${ANC_LIVE_ROOM:-$(cd "$(dirname "$tone_level")" && pwd)/live_room}
    export ANC_LIVE_ROOM
    ;;
*) echo "SERVER must be pulseaudio, pulseaudio:MS, pipewire:QUANTUM or room:ROOMDIR[:QUANTUM]" >&2; exit 2 ;;
esac
work_name=anc-cancel

# disturb_run KIND PID: the disturbance, to the program of PID or to its sound server.
disturb_run() {
    case $1 in
    stop:*)
        kill -STOP "$2"
        sleep "${1#stop:}"
        kill -CONT "$2"
        ;;
    server-stop:*)
        local server
        server=$(cat "$work/server/pid" 2>/dev/null || cat "$work/server/pipewire.pid")
        kill -STOP "$server"
        sleep "${1#server-stop:}"
        kill -CONT "$server"
        ;;
    suspend)
        pactl suspend-sink @DEFAULT_SINK@ 1
        sleep 0.5
        pactl suspend-sink @DEFAULT_SINK@ 0
        ;;
    quantum:*)
        pw-metadata -n settings 0 clock.force-quantum "${1#quantum:}" >/dev/null
        ;;
    restart)
        "$server_script" stop "$work/server"
        "$server_script" start "$work/server" "${server_args[@]}" >/dev/null
        # The recording goes on in a new recorder (the time the server was away is not in it).
        kill -KILL "$recorder" 2>/dev/null || true
        arecord -q -D default -f S16_LE -r 8000 -c 1 -t raw - >>"$work/monitor.raw" \
            2>>"$work/arecord.err" &
        recorder=$!
        ;;
    esac
}
# shellcheck source=tests/support/sound_server_work.sh
. "$here/../support/sound_server_work.sh"

# ALSA's default capture: the monitor of the null sink, or the live room's microphone.
arecord -q -D default -f S16_LE -r 8000 -c 1 -t raw "$work/monitor.raw" 2>"$work/arecord.err" &
recorder=$!

cat >"$work/run.sh" <<SCRIPT
ANC_ALSA_STATS=1 bash -c 'echo \$\$ >"$work/pid"; exec "\$0"' $(printf '%q' "$program") 2>"$work/stderr"
echo \$? >"$work/status"
exec sleep 120
SCRIPT
tmux -S "$socket" new-session -d -s cancel -x 100 -y 40 "bash --norc --noprofile $work/run.sh"
wait_for_menu cancel
# From the program's 200 Hz: x raises the tone by 50 Hz, z lowers it.
for _ in $(seq $(((freq - 200) / 50))); do
    tmux -S "$socket" send-keys -t cancel x
done
for _ in $(seq $(((200 - freq) / 50))); do
    tmux -S "$socket" send-keys -t cancel z
done
for ((i = 0; i < ${#keys}; i++)); do
    tmux -S "$socket" send-keys -t cancel -l "${keys:i:1}"
done
# The tone reaches the monitor two to three seconds after the start (the device measures the
# loop first).
if [ -n "$disturb" ]; then
    sleep "$disturb_at"
    disturb_run "$disturb" "$(cat "$work/pid")"
    sleep $((seconds + 5 - ${disturb_at%.*}))
else
    sleep $((seconds + 5))
fi
end_run cancel
if grep -v '^alsa ' "$work/stderr" >&2; then
    echo "FAIL: the program wrote more than its device statistics to stderr" >&2
    failures=$((failures + 1))
fi

# A device whose errors keep coming is not running, whatever the level says.
for direction in capture playback; do
    xruns=$(sed -n "s/^alsa $direction: \([0-9]*\) xruns.*/\1/p" "$work/stderr")
    if [ "${xruns:-0}" -gt 100 ]; then
        echo "FAIL: $xruns xruns on $direction:" >&2
        cat "$work/stderr" >&2
        failures=$((failures + 1))
    fi
done

# Every underrun is silence at the speaker, and counted as such (or as time not delivered, when
# the device was lost).
if grep -q '^alsa playback: [1-9][0-9]* xruns, [0-9]* frames dropped, 0 frames of silence, 0 frames not delivered' "$work/stderr"; then
    echo "FAIL: the playback underran, and no frame of silence was counted:" >&2
    cat "$work/stderr" >&2
    failures=$((failures + 1))
fi

# The loop delay the device made, when aligned.
loop=$(sed -n 's/.*loop delay \([0-9]*\) frames.*/\1/p' "$work/stderr")
pad=$(sed -n 's/.* \([0-9]*\) frames of silence first.*/\1/p' "$work/stderr")
if [ "${ANC_ALSA_ALIGN:-1}" != 0 ]; then
    if [ -z "$loop" ] || [ $((loop % 160)) -ne 0 ]; then
        echo "FAIL: not aligned:" >&2
        cat "$work/stderr" >&2
        failures=$((failures + 1))
    fi
fi

summary=$(bash "$here/../support/tone_summary.sh" "$tone_level" "$work/monitor.raw" "$freq" \
    "$seconds") || {
    echo "FAIL: the recording is too short" >&2
    exit 1
}
read -r db10 db20 first30 first40 <<<"$summary"
verdict=converged
if [ "$need_db" = none ]; then
    verdict=measured
elif ! awk -v l="$db20" -v need="$need_db" 'BEGIN { exit !(l <= -need) }'; then
    verdict=failed
    echo "FAIL: $freq Hz at the microphone is $db20 dB over the second before ${seconds} s, not -$need_db dB; the device said:" >&2
    cat "$work/stderr" >&2
    failures=$((failures + 1))
fi
# What the keeper did through the run, for the series.
sed -n 's/^alsa keeper: loop /keeper: loop /p; s/^alsa alignment: the probe was played/keeper: the probe was played/p' "$work/stderr"
echo "result $server_spec $freq loop ${loop:-none} pad ${pad:-none} db10 $db10 db20 $db20" \
    "first30 $first30 first40 $first40 $verdict"
[ "$failures" -eq 0 ]
