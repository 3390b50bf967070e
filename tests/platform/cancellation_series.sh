#!/usr/bin/env bash
# By hand, not in CI: series of runs per sound server and latency, with the alignment on and
# off: the loop delay D as the ALSA device test measures it (AlsaLoop), and `anc` cancelling
# 200 Hz with n eight times (cancellation_test.sh): the level at 10 s and 20 s and whether it
# reached -30 dB. Prints every run, then one line per server and setting.
#
# Usage: cancellation_series.sh BUILD_DIR [RUNS [JOBS]]   (default 10 runs, 4 at a time)
# ANC_SERIES_SERVERS: the servers (default "pulseaudio pulseaudio:20 pipewire:1024
# pipewire:256 pipewire:960 pipewire:2048"); ANC_SERIES_UNALIGNED_RUNS: cancellation runs with
# the alignment off (default 3).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RUNS [JOBS]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-10}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
servers=${ANC_SERIES_SERVERS:-pulseaudio pulseaudio:20 pipewire:1024 pipewire:256 pipewire:960 pipewire:2048}
unaligned_runs=${ANC_SERIES_UNALIGNED_RUNS:-3}

# One job: KIND SERVER ALIGN. Prints "KIND SERVER ALIGN figures...".
job() {
    local kind=$1 spec=$2 align=$3 out
    case $kind in
    loop)
        local with=(bash "$here/with-sound-server")
        case $spec in
        pulseaudio:*) export ANC_SERVER_LOOPBACK=${spec#pulseaudio:} ;;
        pipewire:*) with=(bash "$here/with-pipewire-server" "${spec#pipewire:}") ;;
        esac
        out=$(ANC_ALSA_ALIGN=$align "${with[@]}" "$build/tests/alsa_device_test" \
            --gtest_filter=AlsaLoop.* 2>&1 || true)
        echo "loop $spec $align $(sed -n 's/^loop delay: \([0-9.]*\) frames.*/\1/p' <<<"$out")"
        ;;
    cancel)
        out=$(ANC_ALSA_ALIGN=$align bash "$here/cancellation_test.sh" "$build/anc" \
            "$build/tests/tone_level" "$spec" 200 2>/dev/null || true)
        echo "cancel $spec $align $(sed -n 's/^result [^ ]* [0-9]* //p' <<<"$out")"
        ;;
    esac
}
export -f job
export build here

results=$(mktemp "${TMPDIR:-/tmp}/anc-series.XXXXXX")
trap 'rm -f "$results"' EXIT
for spec in $servers; do
    for _ in $(seq "$runs"); do
        echo "loop $spec 0"
        echo "loop $spec 1"
        echo "cancel $spec 1"
    done
    for _ in $(seq "$unaligned_runs"); do
        echo "cancel $spec 0"
    done
done | xargs -P "$jobs" -L 1 bash -c 'job "$@"' _ | tee "$results"

echo
echo "server align | D (AlsaLoop) | dB at 10 s | dB at 20 s | converged (-30 dB by 20 s)"
for spec in $servers; do
    for align in 0 1; do
        awk -v spec="$spec" -v align="$align" '
            $2 == spec && $3 == align && $1 == "loop" { d = d (d ? "," : "") ($4 == "" ? "?" : $4) }
            $2 == spec && $3 == align && $1 == "cancel" {
                n++; if ($NF == "converged") ok++
                l10 = l10 (l10 ? "," : "") $7; l20 = l20 (l20 ? "," : "") $9
            }
            END { if (n || d != "") printf "%s %s | %s | %s | %s | %d of %d\n", spec,
                  align ? "on" : "off", d, l10, l20, ok, n }' "$results"
    done
done
