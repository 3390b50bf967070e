#!/usr/bin/env bash
# By hand, not in CI: the loop keeper over rooms as users have them. Eight rooms from
# `anc-lab room` (speakers 0.3 to 1.1 m from the microphone, RT60 0.2 to 0.5 s, small speakers'
# high-pass at 100 to 150 Hz with Q 0.7 to 2, one headphone-like cup; --gain left at the default
# 0.4 unless the room refuses it), then
#   LAB:  in every room, every tone from 100 to 1000 Hz in steps of 50, `anc-lab run` for 20 s
#         bare and with --keeper, with no keys but the tone's and with n pressed eight times
#         (--key 0:<z or x to the tone>nnnnnnnn);
#   LIVE: in ANC_SERIES_LIVE_ROOMS of them, at ANC_SERIES_LIVE_TONES, the live program
#         (cancellation_test.sh in a live room at quantum 400) with no keys and with eight n,
#         with the keeper as it starts and with ANC_ALSA_EQ=0 (the loop made whole, no
#         equalizer), RUNS times each.
# A cell is feasible when the anti-noise it needs stays within full scale: 0.8 |H_L(f)| /
# |H_R(f)| (the program's tone of 0.8 through the left path, cancelled through the right; its
# largest over the 79 tones is room.txt's anti_noise_peak, which the figures are checked
# against). An infeasible cell cannot be cancelled and counts as such, apart from the shares.
# A lab cell is at -30 dB when its trace's level (the last half second) is at or below -30 dB
# in every block of the last second; a live cell when its level over the second before 20 s
# from the tone's arrival (cancellation_test.sh's db20) is. Prints every run, then the tables.
#
# Usage: room_series.sh BUILD_DIR [RUNS]   (RUNS: live runs per cell, default 1)
# ANC_SERIES_WORK: the work folder (kept; default a fresh one, removed at the end);
# ANC_SERIES_JOBS: lab runs at a time (default the cores); ANC_SERIES_LIVE_JOBS: live runs at a
# time, each with a server of its own (default 4); ANC_SERIES_LIVE_ROOMS (default "1 2 3 8");
# ANC_SERIES_LIVE_TONES (default "100 200 500 1000"; empty: no live runs); ANC_SERIES_LAB=0:
# no lab runs.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
runs=${2:-1}
[[ $runs =~ ^[0-9]+$ ]] || { echo "RUNS must be a whole number" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
jobs=${ANC_SERIES_JOBS:-$(nproc)}
live_jobs=${ANC_SERIES_LIVE_JOBS:-4}
live_rooms=${ANC_SERIES_LIVE_ROOMS:-1 2 3 8}
live_tones=${ANC_SERIES_LIVE_TONES-100 200 500 1000}
lab_on=${ANC_SERIES_LAB:-1}
for tool in "$build/anc-lab" "$build/anc" "$build/tests/tone_level" "$build/tests/live_room"; do
    [ -x "$tool" ] || { echo "$tool is not built" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "python3 is needed (standard library only)" >&2; exit 2; }

if [ -n "${ANC_SERIES_WORK:-}" ]; then
    mkdir -p "$ANC_SERIES_WORK"
    work=$(cd "$ANC_SERIES_WORK" && pwd)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/anc-room-series.XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi

# The rooms: name, then anc-lab room's options.
rooms=(
    "r1 --noise-distance 0.3 --anti-distance 0.3 --rt60 0.2 --cutoff 100 --q 0.7"
    "r2 --noise-distance 0.6 --anti-distance 0.3 --rt60 0.3 --cutoff 120 --q 1"
    "r3 --noise-distance 1.1 --anti-distance 0.5 --rt60 0.5 --cutoff 150 --q 2"
    "r4 --noise-distance 0.8 --anti-distance 1.1 --rt60 0.4 --cutoff 100 --q 1.4 --gain 0.3"
    "r5 --noise-distance 0.4 --anti-distance 0.8 --rt60 0.25 --cutoff 150 --q 0.7 --size 3,3.5,2.5 --gain 0.3"
    "r6 --noise-distance 1.0 --anti-distance 0.6 --rt60 0.35 --cutoff 130 --q 1.2 --size 6,7,3"
    "r7 --noise-distance 0.5 --anti-distance 0.4 --rt60 0.45 --cutoff 110 --q 2 --desk 0"
    "r8 --cup --noise-distance 0.6 --rt60 0.3 --cutoff 140 --q 1.5"
)
lab_tones=$(seq 100 50 1000)

# The anti-noise each tone needs, in full scale: "feasible ROOM FREQUENCY NEED" lines.
need_lines() { # ROOMDIR NAME
    python3 - "$1" "$2" "$lab_tones $live_tones" <<'PY'
import cmath, math, struct, sys

def read(path):
    data = open(path, "rb").read()
    i, fmt = 12, None
    while i + 8 <= len(data):
        cid, size = data[i:i + 4], struct.unpack("<I", data[i + 4:i + 8])[0]
        body = data[i + 8:i + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            if fmt[0] == 3:
                return struct.unpack("<%df" % (size // 4), body)
            return [x / 32768 for x in struct.unpack("<%dh" % (size // 2), body)]
        i += 8 + size + (size & 1)
    raise SystemExit(path + ": no data")

def gain(h, f):
    return abs(sum(x * cmath.exp(-2j * math.pi * f * k / 8000) for k, x in enumerate(h)))

room, name, tones = sys.argv[1], sys.argv[2], sorted({int(t) for t in sys.argv[3].split()})
left, right = read(room + "/left.wav"), read(room + "/right.wav")
peak = max(0.8 * gain(left, f) / gain(right, f) for f in range(50, 4000, 50))
told = [float(l.split()[1]) for l in open(room + "/room.txt") if l.startswith("anti_noise_peak ")]
if told and abs(peak - told[0]) > 1e-3 * told[0]:
    raise SystemExit("%s: anti-noise peak %.4f, room.txt says %.4f" % (name, peak, told[0]))
for f in tones:
    print("feasible %s %d %.4f" % (name, f, 0.8 * gain(left, f) / gain(right, f)))
PY
}

echo "rooms in $work/rooms:"
for spec in "${rooms[@]}"; do
    read -r name opts <<<"$spec"
    # shellcheck disable=SC2086 # the options, word by word
    "$build/anc-lab" room $opts --out "$work/rooms/$name" >/dev/null
    echo "  $name: $opts (anti_noise_peak $(sed -n 's/^anti_noise_peak //p' "$work/rooms/$name/room.txt")" \
        "at $(sed -n 's/^anti_noise_peak_hz //p' "$work/rooms/$name/room.txt") Hz)"
    need_lines "$work/rooms/$name" "$name"
done >"$work/rooms.txt"
grep -v '^feasible ' "$work/rooms.txt"
results=$work/results.txt
grep '^feasible ' "$work/rooms.txt" >"$results"

# The keys from the program's 200 Hz to FREQUENCY: x up, z down, 50 Hz a press.
tone_keys() {
    local f=$1 k=""
    while [ "$f" -gt 200 ]; do k+=x; f=$((f - 50)); done
    while [ "$f" -lt 200 ]; do k+=z; f=$((f + 50)); done
    echo "$k"
}

# A lab run: ROOM FREQUENCY MODE(bare|keeper) KEYS(none|n8). Prints "lab ROOM FREQUENCY MODE
# KEYS final F worst W guard G": F the summary's final attenuation, W the trace's highest level
# over the last second ("?" when the run gave none).
lab_job() {
    local room=$1 freq=$2 mode=$3 keys=$4 out args=() line final worst guard
    out=$work/lab/$room-$freq-$mode-$keys
    rm -rf "$out"
    local k
    k=$(tone_keys "$freq")
    [ "$keys" = n8 ] && k+=nnnnnnnn
    [ -z "$k" ] || args+=(--key "0:$k")
    [ "$mode" = keeper ] && args+=(--keeper)
    line=$(timeout 120 "$build/anc-lab" run --room-dir "$work/rooms/$room" --seconds 20 \
        "${args[@]}" --out "$out" 2>&1 | grep '^final attenuation' || true)
    final=$(sed -n 's/^final attenuation \([^ ]*\) dB.*/\1/p' <<<"$line")
    guard=$(sed -n 's/.*guard firings \([0-9]*\).*/\1/p' <<<"$line")
    worst=$(awk -F, 'NR > 1 && $1 >= 18.9999 && $2 != "" { v = ($2 == "-inf" ? -999 : $2 + 0)
            if (!n || v > w) w = v; n++ }
        END { print n ? w : "?" }' "$out/trace.csv" 2>/dev/null || echo "?")
    rm -rf "$out"
    [ "$final" != -inf ] || final=-999
    echo "lab $room $freq $mode $keys final ${final:-?} worst ${worst:-?} guard ${guard:-?}"
}

# A live run: ROOM FREQUENCY MODE(keeper|eq0) KEYS(none|n8) RUN. Prints "live ROOM FREQUENCY
# MODE KEYS RUN" and cancellation_test.sh's result from "loop" on (nothing more when it gave none).
live_job() {
    local room=$1 freq=$2 mode=$3 keys=$4 run=$5 cancel_keys="" out eq=()
    [ "$keys" = n8 ] && cancel_keys=nnnnnnnn
    [ "$mode" = eq0 ] && eq=(ANC_ALSA_EQ=0)
    out=$(env -u ANC_ALSA_EQ "${eq[@]}" ANC_CANCEL_DB=none ANC_CANCEL_KEYS="$cancel_keys" \
        timeout -k 30 150 bash "$here/cancellation_test.sh" "$build/anc" "$build/tests/tone_level" \
        "room:$work/rooms/$room:400" "$freq" 2>"$work/live/$room-$freq-$mode-$keys-$run.err" || true)
    echo "live $room $freq $mode $keys $run $(sed -n 's/^result [^ ]* [0-9]* //p' <<<"$out")"
}
export -f lab_job live_job tone_keys
export build here work

mkdir -p "$work/lab" "$work/live"
if [ "$lab_on" != 0 ]; then
    echo
    echo "lab runs ($((${#rooms[@]} * $(wc -w <<<"$lab_tones") * 4)), $jobs at a time):"
    for spec in "${rooms[@]}"; do
        for f in $lab_tones; do
            for mode in bare keeper; do
                echo "${spec%% *} $f $mode none"
                echo "${spec%% *} $f $mode n8"
            done
        done
    done | xargs -P "$jobs" -L 1 bash -c 'lab_job "$@"' _ | sort -k2,2 -k3,3n -k4,4 -k5,5 | tee -a "$results"
fi
if [ -n "$live_tones" ]; then
    echo
    echo "live runs, $live_jobs at a time (about 30 s each):"
    for r in $live_rooms; do
        for f in $live_tones; do
            for mode in keeper eq0; do
                for keys in none n8; do
                    for i in $(seq "$runs"); do
                        echo "r$r $f $mode $keys $i"
                    done
                done
            done
        done
    done | xargs -P "$live_jobs" -L 1 bash -c 'live_job "$@"' _ | tee -a "$results"
fi

# The tables, from the results' lines:
#   feasible ROOM FREQUENCY NEED
#   lab ROOM FREQUENCY MODE KEYS final F worst W guard G
#   live ROOM FREQUENCY MODE KEYS RUN loop D pad P db10 L10 db20 L20 first30 T30 first40 T40 verdict
#   (db20 is field 14)
awk -v lab_tones="$lab_tones" '
    function ok(x) { return x != "" && x != "?" && x + 0 <= -30 }
    function show(x) { return x == "" || x == "?" ? "?" : (x + 0 <= -100 ? "<=-100" : sprintf("%.1f", x)) }
    function share(k, n) { return n ? sprintf("%d/%d (%.0f%%)", k, n, 100 * k / n) : "-" }
    $1 == "feasible" { need[$2, $3] = $4; if (!($2 in seen)) { seen[$2] = 1; order[++rooms] = $2 } }
    $1 == "lab" { lab[$2, $3, $4, $5] = $9; labfinal[$2, $3, $4, $5] = $7; haslab = 1 }
    $1 == "live" {
        c = $2 SUBSEP $3 SUBSEP $4 SUBSEP $5
        livecount[c]++; live[c, livecount[c]] = ($14 == "" ? "?" : $14)
        if (!(($2, $3) in livecell)) { livecell[$2, $3] = 1; cells[++ncells] = $2 " " $3 }
        haslive = 1
    }
    END {
        split("bare none|bare n8|keeper none|keeper n8", cfg, "|")
        if (haslab) {
            print ""
            print "LAB: feasible cells (anti-noise within full scale) at or below -30 dB over the last second of 20 s"
            printf "%-6s %-9s", "room", "feasible"
            for (c = 1; c <= 4; c++) printf " %-16s", cfg[c]
            printf "\n"
            nt = split(lab_tones, tones, "\n")
            for (i = 1; i <= rooms; i++) {
                r = order[i]; nf = 0
                for (t = 1; t <= nt; t++) if (need[r, tones[t]] <= 1) nf++
                printf "%-6s %-9s", r, nf "/" nt
                for (c = 1; c <= 4; c++) {
                    split(cfg[c], mk, " "); k = 0; bad = 0
                    for (t = 1; t <= nt; t++) {
                        f = tones[t]
                        if (need[r, f] > 1) { if (ok(lab[r, f, mk[1], mk[2]])) bad++; continue }
                        if (ok(lab[r, f, mk[1], mk[2]])) k++
                    }
                    printf " %-16s", share(k, nf)
                    total[c] += k; if (c == 1) allf += nf
                    infeasible_ok[c] += bad
                }
                printf "\n"
                allt += nt
            }
            printf "%-6s %-9s", "all", allf "/" allt
            for (c = 1; c <= 4; c++) printf " %-16s", share(total[c], allf)
            printf "\n"
            printf "(infeasible cells at -30 dB anyway:"
            for (c = 1; c <= 4; c++) printf " %s %d;", cfg[c], infeasible_ok[c]
            printf ")\n"
            print ""
            print "LAB, final attenuation (dB, power mean of the last second) per tone; * infeasible"
            for (c = 1; c <= 4; c++) {
                split(cfg[c], mk, " ")
                printf "%s:\n%-6s", cfg[c], "Hz"
                for (t = 1; t <= nt; t++) printf " %6s", tones[t]
                printf "\n"
                for (i = 1; i <= rooms; i++) {
                    r = order[i]; printf "%-6s", r
                    for (t = 1; t <= nt; t++) {
                        v = labfinal[r, tones[t], mk[1], mk[2]]
                        s = (v == "" || v == "?") ? "?" : (v + 0 <= -99.9 ? "-100" : sprintf("%.0f", v))
                        printf " %6s", s (need[r, tones[t]] > 1 ? "*" : "")
                    }
                    printf "\n"
                }
            }
        }
        if (haslive) {
            split("keeper none|keeper n8|eq0 none|eq0 n8", lcfg, "|")
            print ""
            print "LIVE: cells at or below -30 dB over the second before 20 s (runs; feasible cells only)"
            printf "%-6s %-9s", "room", "feasible"
            for (c = 1; c <= 4; c++) printf " %-16s", lcfg[c]
            printf "\n"
            for (i = 1; i <= rooms; i++) {
                r = order[i]; nf = 0; nc = 0
                for (j = 1; j <= ncells; j++) {
                    split(cells[j], rc, " "); if (rc[1] != r) continue
                    nc++; if (need[r, rc[2]] <= 1) nf++
                }
                if (!nc) continue
                printf "%-6s %-9s", r, nf "/" nc
                for (c = 1; c <= 4; c++) {
                    split(lcfg[c], mk, " "); k = 0; n = 0
                    for (j = 1; j <= ncells; j++) {
                        split(cells[j], rc, " "); if (rc[1] != r || need[r, rc[2]] > 1) continue
                        key = r SUBSEP rc[2] SUBSEP mk[1] SUBSEP mk[2]
                        for (m = 1; m <= livecount[key]; m++) { n++; if (ok(live[key, m])) k++ }
                    }
                    printf " %-16s", share(k, n); ltot[c] += k; lall[c] += n
                }
                printf "\n"
            }
            printf "%-6s %-9s", "all", ""
            for (c = 1; c <= 4; c++) printf " %-16s", share(ltot[c], lall[c])
            printf "\n"
            print ""
            print "LIVE against LAB, dB at 20 s (live: db20 of each run; lab: final attenuation; the lab has no"
            print "loop-made-whole-without-equalizer mode, so eq0 stands beside the bare lab run); * infeasible"
            printf "%-6s %5s %-5s %-8s %-16s %-8s %-8s %-16s %-8s\n", "room", "Hz", "keys", "need", \
                "live keeper", "lab kpr", "diff", "live eq0", "lab bare"
            for (j = 1; j <= ncells; j++) {
                split(cells[j], rc, " "); r = rc[1]; f = rc[2]
                for (kk = 1; kk <= 2; kk++) {
                    keys = kk == 1 ? "none" : "n8"
                    a = ""; b = ""; sum = 0; n = 0
                    key = r SUBSEP f SUBSEP "keeper" SUBSEP keys
                    for (m = 1; m <= livecount[key]; m++) {
                        v = live[key, m]; a = a (m > 1 ? "," : "") show(v)
                        if (v != "?") { sum += (v < -100 ? -100 : v); n++ }
                    }
                    key2 = r SUBSEP f SUBSEP "eq0" SUBSEP keys
                    for (m = 1; m <= livecount[key2]; m++) b = b (m > 1 ? "," : "") show(live[key2, m])
                    lk = labfinal[r, f, "keeper", keys]
                    d = (n && lk != "" && lk != "?") ? sprintf("%+.1f", sum / n - (lk < -100 ? -100 : lk)) : "?"
                    printf "%-6s %5s %-5s %-8s %-16s %-8s %-8s %-16s %-8s\n", r, f, keys, \
                        sprintf("%.2f", need[r, f]) (need[r, f] > 1 ? "*" : ""), a, show(lk), d, b, \
                        show(labfinal[r, f, "bare", keys])
                }
            }
        }
    }' "$results"
