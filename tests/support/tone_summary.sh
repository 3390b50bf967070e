#!/usr/bin/env bash
# The tone's course in a recording of the microphone (raw 16-bit mono at 8000 Hz), as the
# cancellation harnesses judge it: levels in 0.2 s windows (a whole number of periods of every
# multiple of 50 Hz), the reference the loudest window, the tone's arrival the first window at
# half of it. Prints "L10 L20 T30 T40": the power means over the seconds before 10 s and
# SECONDS from the arrival, in dB, and the seconds from the arrival to the first window at -30
# and -40 dB ("never" when it did not get there). Status 1 when the recording is too short.
# Usage: tone_summary.sh TONE_LEVEL RECORDING FREQUENCY SECONDS
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 TONE_LEVEL RECORDING FREQUENCY SECONDS" >&2; exit 2; }
tone_level=$1 recording=$2 freq=$3 seconds=$4
length=$(($(stat -c %s "$recording") / 16000 - 1))
levels=$("$tone_level" "$recording" 8000 "$freq" 0 "$length" 0.2 each) || {
    echo "the recording is too short" >&2
    exit 1
}
awk -v seconds="$seconds" '
    NF == 3 { t[n] = $1; a[n] = $2; n++; if ($2 > ref) ref = $2 }
    function level(from, to,   i, p, k) {
        for (i = 0; i < n; i++) if (t[i] >= from && t[i] < to) { p += (a[i] / ref)^2; k++ }
        return k ? 10 * log(p / k + 1e-30) / log(10) : 0
    }
    END {
        for (i = 0; i < n && a[i] < ref / 2; i++) {}
        onset = t[i]
        printf "%.1f %.1f %s %s\n", level(onset + 9, onset + 10),
            level(onset + seconds - 1, onset + seconds), first(i, -30), first(i, -40)
    }
    function first(from, db,   j) {
        for (j = from; j < n; j++) if (20 * log(a[j] / ref + 1e-15) / log(10) <= db) return t[j] - t[from]
        return "never"
    }' <<<"$levels"
