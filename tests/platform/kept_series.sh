#!/usr/bin/env bash
# The loop kept through disturbed runs, repeated: for each server and each disturbance, RUNS
# runs of tests/platform/cancellation_test.sh (anc with n eight times, disturbed at 9 s, the 200
# Hz level over the second before 30 s), JOBS at a time; prints each run's result line and, per
# cell, how many were back at -30 dB by 30 s.
# Usage: kept_series.sh BUILD_DIR [RUNS] [JOBS]
#   ANC_SERIES_SERVERS (default "pulseaudio pipewire:1024"), ANC_SERIES_DISTURB (default
#   "stop:0.5 server-stop:0.3 suspend restart quantum:256"; suspend on PulseAudio only, quantum:Q on
#   PipeWire only).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RUNS] [JOBS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-10}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
servers=${ANC_SERIES_SERVERS:-pulseaudio pipewire:1024}
disturbances=${ANC_SERIES_DISTURB:-stop:0.5 server-stop:0.3 suspend restart quantum:256}
out=$(mktemp -d "${TMPDIR:-/tmp}/anc-kept-series.XXXXXX")
trap 'rm -rf "$out"' EXIT

cells=()
for server in $servers; do
    for disturb in $disturbances; do
        [ "$disturb" = suspend ] && [ "$server" != pulseaudio ] && continue
        [[ $disturb == quantum:* ]] && [[ $server != pipewire:* ]] && continue
        cells+=("$server $disturb")
    done
done
# one_run SERVER DISTURBANCE RUN: its output into the series' folder.
one_run() {
    ANC_CANCEL_DISTURB="$2@9" ANC_CANCEL_SECONDS=30 \
        bash "$here/cancellation_test.sh" "$build/anc" "$build/tests/tone_level" "$1" 200 \
        >"$out/${1//:/_}.$2.$3" 2>&1 || true
}
running=0
for cell in "${cells[@]}"; do
    read -r server disturb <<<"$cell"
    for run in $(seq "$runs"); do
        if [ "$running" -ge "$jobs" ]; then
            wait -n
            running=$((running - 1))
        fi
        one_run "$server" "$disturb" "$run" &
        running=$((running + 1))
    done
done
wait
for cell in "${cells[@]}"; do
    read -r server disturb <<<"$cell"
    good=0
    for run in $(seq "$runs"); do
        file="$out/${server//:/_}.$disturb.$run"
        line=$(grep '^result ' "$file" || echo "result $server (no result)")
        sed -n "s/^keeper: /$disturb   keeper: /p" "$file"
        echo "$disturb $line"
        grep -q ' converged$' "$file" && good=$((good + 1))
    done
    echo "cell $server $disturb: $good of $runs at -30 dB by 30 s"
done
