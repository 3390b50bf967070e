#!/usr/bin/env bash
# The live room of scripts/pipewire-server --room, on a synthetic room folder that live_room
# makes (left 0.3, 0.12, 0.05 from delay 7; right a high-pass-like 0.4, -0.7, 0.35, -0.05 from
# delay -2, so both responses are shifted by 2 for the convolvers).
#
# Usage: live_room_test.sh exact LIVE_ROOM [QUANTUM]
#   Three seconds of two known noises played with aplay on ALSA's default, the room's
#   microphone recorded with pw-record: the recording must be the offline convolution of what
#   was played with the room's responses, within 1e-5 at every sample (the best offset found),
#   and not that of the room with its two paths swapped. Up to three tries (a recorder on a
#   loaded machine may lose a quantum). Prints the comparison's line for each try.
# Usage: live_room_test.sh anc LIVE_ROOM PROGRAM TONE_LEVEL [QUANTUM]
#   cancellation_test.sh with the program in the room for ANC_CANCEL_SECONDS (default 20),
#   no level required: it must end with status 0 and print its result line.
set -euo pipefail
usage() {
    echo "usage: $0 exact LIVE_ROOM [QUANTUM] | anc LIVE_ROOM PROGRAM TONE_LEVEL [QUANTUM]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
mode=$1
live_room=$2
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../scripts/pipewire-server
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-live-room.XXXXXX")
recorder=""
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    if [ -n "$recorder" ]; then
        kill -KILL "$recorder" 2>/dev/null || true
    fi
    "$server" stop "$work/server"
    rm -rf "$work"
}
trap cleanup EXIT
"$live_room" make "$work/room"

case $mode in
anc)
    if [ $# -lt 4 ] || [ $# -gt 5 ]; then
        usage
    fi
    room_server=room:$work/room${5:+:$5}
    status=0
    out=$(ANC_CANCEL_DB=none ANC_LIVE_ROOM=$live_room bash "$here/cancellation_test.sh" "$3" "$4" \
        "$room_server" 200) || status=$?
    echo "$out"
    if [ "$status" -ne 0 ]; then
        echo "FAIL: cancellation_test.sh in the room ended with status $status" >&2
        exit 1
    fi
    grep -qE "^result $room_server 200 loop [0-9]+ pad [0-9]+ db10 -?[0-9.]+ db20 -?[0-9.]+ first30 [0-9.a-z]+ first40 [0-9.a-z]+ measured$" \
        <<<"$out" || {
        echo "FAIL: no result line" >&2
        exit 1
    }
    exit 0
    ;;
exact) [ $# -le 3 ] || usage ;;
*) usage ;;
esac

export ANC_LIVE_ROOM=$live_room
exports=$("$server" start "$work/server" ${3:+"$3"} --room "$work/room")
eval "$exports"
"$live_room" signal "$work/signal.wav" 3
# The same room with its paths swapped: the recording must not match it.
mkdir -p "$work/swapped"
cp "$work/room/left.wav" "$work/swapped/right.wav"
cp "$work/room/right.wav" "$work/swapped/left.wav"
sed -e 's/^left_start/x_start/' -e 's/^right_start/left_start/' -e 's/^x_start/right_start/' \
    "$work/room/room.txt" >"$work/swapped/room.txt"

# One try: records the microphone while the signal plays; the comparison's status.
try() {
    rm -f "$work/mic.wav"
    pw-record --target "$ANC_ROOM_MIC" --rate 8000 --channels 1 --format f32 "$work/mic.wav" \
        2>"$work/pw-record.err" &
    recorder=$!
    # Recording once the file holds a tenth of a second or more (its header is 44 bytes).
    for _ in $(seq 100); do
        [ "$(stat -c %s "$work/mic.wav" 2>/dev/null || echo 0)" -gt 4000 ] && break
        sleep 0.1
    done
    timeout 30 aplay -q -D default "$work/signal.wav"
    sleep 0.5
    kill -INT "$recorder" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$recorder" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$recorder" 2>/dev/null || true
    recorder=""
    "$live_room" compare "$work/room" "$work/signal.wav" "$work/mic.wav" 1e-5
}
for attempt in 1 2 3; do
    if try; then
        if "$live_room" compare "$work/swapped" "$work/signal.wav" "$work/mic.wav" 1e-5 \
            >/dev/null 2>&1; then
            echo "FAIL: the recording matches the room with its paths swapped too" >&2
            exit 1
        fi
        echo "the live room is exact (try $attempt)"
        exit 0
    fi
    echo "try $attempt: not exact" >&2
done
echo "FAIL: the microphone was not the room's convolution in three tries" >&2
exit 1
