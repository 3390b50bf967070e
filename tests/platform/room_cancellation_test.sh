#!/usr/bin/env bash
# The live program cancelling in a room, as a user at a desk runs it: anc-lab room writes the
# room from its options (the default desk: speakers 0.6 and 0.3 m from the microphone, a small
# speaker's 120 Hz high-pass, RT60 0.3 s; or the options given), PipeWire's live room plays the
# program through it (scripts/pipewire-server --room), and cancellation_test.sh runs anc there
# with no keys: the tone at the microphone must be ANC_CANCEL_DB (default 30) dB down over the
# second before 20 s from its arrival.
# Usage: room_cancellation_test.sh ANC ANC_LAB TONE_LEVEL FREQUENCY [ROOM OPTION...]
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 ANC ANC_LAB TONE_LEVEL FREQUENCY [ROOM OPTION...]" >&2; exit 2; }
anc=$1 lab=$2 tone_level=$3 freq=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-room-cancel.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$lab" room --out "$work/room" "$@" >/dev/null
ANC_CANCEL_KEYS="" bash "$here/cancellation_test.sh" "$anc" "$tone_level" "room:$work/room:400" "$freq"
