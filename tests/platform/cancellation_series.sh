#!/usr/bin/env bash
# By hand, not in CI: series of runs per sound server and latency. `anc` cancelling 200 Hz with
# n eight times, or the keys of ANC_CANCEL_KEYS (cancellation_test.sh), with the alignment on
# and off: the loop delay and the silence put in for it as the device reports them
# (ANC_ALSA_STATS), the level at 10 s and 20 s, and when it first reached -30 and -40 dB; and
# the loop delay as the ALSA device test measures it (AlsaLoop), on and off (off: the loop
# before the alignment). Prints every run, then one line per server and setting.
#
# Usage: cancellation_series.sh BUILD_DIR [RUNS [JOBS]]   (default 10 runs, 4 at a time)
# ANC_SERIES_SERVERS: the servers (default "pulseaudio pulseaudio:20 pipewire:1024
# pipewire:256 pipewire:960 pipewire:2048"; room:ROOMDIR[:QUANTUM] runs in a live room, see
# cancellation_test.sh, and has no AlsaLoop runs: its loop is the room's);
# ANC_SERIES_UNALIGNED_RUNS: cancellation runs with the alignment off (default 3);
# ANC_SERIES_LOOP_RUNS: AlsaLoop runs, each way (default RUNS); ANC_SERIES_TONES: single runs at
# other tones, SERVER,FREQUENCY (default none; FREQUENCY from 50 to 3950). ANC_CANCEL_KEYS,
# ANC_CANCEL_DB and ANC_CANCEL_SECONDS are passed on to cancellation_test.sh.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RUNS [JOBS]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-10}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
servers=${ANC_SERIES_SERVERS:-pulseaudio pulseaudio:20 pipewire:1024 pipewire:256 pipewire:960 pipewire:2048}
unaligned_runs=${ANC_SERIES_UNALIGNED_RUNS:-3}
loop_runs=${ANC_SERIES_LOOP_RUNS:-$runs}
tones=${ANC_SERIES_TONES:-}

# One job: KIND SERVER ALIGN [FREQUENCY]. Prints "KIND SERVER ALIGN FREQUENCY figures...": for
# loop, D; for cancel, cancellation_test.sh's result after its frequency.
job() {
    local kind=$1 spec=$2 align=$3 freq=${4:-200} out
    case $kind in
    loop)
        local with=(bash "$here/with-sound-server")
        case $spec in
        pulseaudio:*) export ANC_SERVER_LOOPBACK=${spec#pulseaudio:} ;;
        pipewire:*) with=(bash "$here/with-pipewire-server" "${spec#pipewire:}") ;;
        esac
        out=$(ANC_ALSA_ALIGN=$align "${with[@]}" "$build/tests/alsa_device_test" \
            --gtest_filter=AlsaLoop.* 2>&1 || true)
        echo "loop $spec $align $freq $(sed -n 's/^loop delay: \([0-9.]*\) frames.*/\1/p' <<<"$out")"
        ;;
    cancel)
        out=$(ANC_ALSA_ALIGN=$align bash "$here/cancellation_test.sh" "$build/anc" \
            "$build/tests/tone_level" "$spec" "$freq" 2>/dev/null || true)
        echo "cancel $spec $align $freq $(sed -n 's/^result [^ ]* [0-9]* //p' <<<"$out")"
        ;;
    esac
}
export -f job
export build here

results=$(mktemp "${TMPDIR:-/tmp}/anc-series.XXXXXX")
trap 'rm -f "$results"' EXIT
{
    for spec in $servers; do
        for _ in $(seq "$runs"); do
            echo "cancel $spec 1"
        done
        for _ in $(seq "$unaligned_runs"); do
            echo "cancel $spec 0"
        done
        [[ $spec == room:* ]] && continue
        for _ in $(seq "$loop_runs"); do
            echo "loop $spec 0"
            echo "loop $spec 1"
        done
    done
    for tone in $tones; do
        echo "cancel ${tone%,*} 1 ${tone#*,}"
    done
} | xargs -P "$jobs" -L 1 bash -c 'job "$@"' _ | tee "$results"

# The summary. A cancel line's fields: cancel SERVER ALIGN FREQUENCY loop D pad P db10 L10
# db20 L20 first30 T30 first40 T40 verdict (a run that printed no result has none of them).
# field SPEC ALIGN FREQUENCY KIND N: field N of the matching lines of KIND, one a line.
field() {
    awk -v spec="$1" -v align="$2" -v freq="$3" -v kind="$4" -v n="$5" \
        '$1 == kind && $2 == spec && $3 == align && $4 == freq { print ($n == "" ? "?" : $n) }' \
        "$results"
}
# The values read, each with how many times it came: "8000 (9), 7999.67 (1)".
tally() {
    sort | uniq -c | sort -k1,1nr | awk '{ printf "%s%s (%d)", (NR > 1 ? ", " : ""), $2, $1 }'
}
# Median and worst (the highest; "never" above every number) of the values read.
median_worst() {
    sed 's/^never$/1e9/' | grep -E '^-?[0-9.e]+$' | sort -g | awk '
        function show(x) { return x == 1e9 ? "never" : sprintf("%.1f", x) }
        { v[n++] = $1 }
        END { if (!n) { printf "-"; exit }
              m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
              printf "%s / %s", (m >= 1e9 ? "never" : show(m)), show(v[n - 1]) }'
}
# How many of the values read are at or below $1 dB, of how many.
at_or_below() {
    awk -v db="$1" '{ n++; if ($1 != "?" && $1 <= db) k++ } END { printf "%d of %d", k, n }'
}
summary_line() { # SPEC ALIGN FREQUENCY
    local spec=$1 align=$2 freq=$3 runs loops
    runs=$(field "$spec" "$align" "$freq" cancel 1 | wc -l)
    loops=$(field "$spec" "$align" "$freq" loop 1 | wc -l)
    [ "$runs" -gt 0 ] || [ "$loops" -gt 0 ] || return 0
    echo "$spec at $freq Hz, alignment $([ "$align" = 1 ] && echo on || echo off):"
    [ "$loops" -eq 0 ] || echo "  D (AlsaLoop): $(field "$spec" "$align" "$freq" loop 5 | tally)"
    [ "$runs" -gt 0 ] || return 0
    echo "  D (device): $(field "$spec" "$align" "$freq" cancel 6 | tally);" \
        "silence put in: $(field "$spec" "$align" "$freq" cancel 8 | tally)"
    echo "  dB at 10 s, median / worst: $(field "$spec" "$align" "$freq" cancel 10 | median_worst);" \
        "at 20 s: $(field "$spec" "$align" "$freq" cancel 12 | median_worst)"
    echo "  at or below -30 dB at 20 s: $(field "$spec" "$align" "$freq" cancel 12 | at_or_below -30);" \
        "-40 dB: $(field "$spec" "$align" "$freq" cancel 12 | at_or_below -40)"
    echo "  seconds to -30 dB, median / worst: $(field "$spec" "$align" "$freq" cancel 14 | median_worst);" \
        "to -40 dB: $(field "$spec" "$align" "$freq" cancel 16 | median_worst)"
}
echo
for spec in $servers; do
    for align in 1 0; do
        summary_line "$spec" "$align" 200
    done
done
for tone in $tones; do
    summary_line "${tone%,*}" 1 "${tone#*,}"
done
