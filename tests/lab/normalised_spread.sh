#!/usr/bin/env bash
# How far the right step of filtered-x LMS moves from tone to tone in one room, plain (fxlms)
# and normalised (nfxlms): a sweep of every tone and step press (m*30 to n*30, normal
# direction, 20 s runs; every second press count and every second tone) in a generated room, then for each algorithm the spread of each tone's
# fastest step presses (the run held at or below -40 dB soonest) and the one press count that
# converges at the most tones.
# Usage: normalised_spread.sh ANC_LAB [ROOM OPTIONS...]  (default room: --rt60 0.3 --length 512)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 ANC_LAB [ROOM OPTIONS...]" >&2; exit 2; }
lab=$1
shift
room_options=("$@")
[ ${#room_options[@]} -gt 0 ] || room_options=(--rt60 0.3 --length 512)
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-normalised.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$lab" room "${room_options[@]}" --out "$work/room" >/dev/null
"$lab" sweep --room-dir "$work/room" --freq 100:3900:100 --step-keys -30:30:2 \
    --algorithm fxlms,nfxlms --jobs 4 --out "$work/sweep" >/dev/null

awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
    {
        a = $column["algorithm"]; f = $column["freq_hz"]; s = $column["step_keys"]
        held = $column["held_minus40_s"]
        if (held == "") next
        works[a, s]++
        if (!((a, f) in best) || held + 0 < best[a, f]) { best[a, f] = held + 0; keys[a, f] = s }
        algorithms[a] = 1; tones[a, f] = 1
    }
    END {
        for (a in algorithms) {
            lo = 1e9; hi = -1e9; n = 0
            for (k in keys) {
                split(k, p, SUBSEP)
                if (p[1] != a) continue
                n++
                if (keys[k] < lo) lo = keys[k]
                if (keys[k] > hi) hi = keys[k]
            }
            top = -1; at = 0
            for (s = -30; s <= 30; s += 2) if (works[a, s] > top) { top = works[a, s]; at = s }
            printf "%s: fastest presses from %d to %d over %d tones (a step ratio of %.1f); " \
                "%+d presses converge at %d of them\n", a, lo, hi, n, 1.1 ^ (hi - lo), at, top
        }
    }' "$work/sweep/sweep.csv" | sort
