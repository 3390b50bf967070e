#!/usr/bin/env bash
# Whether advise's recommendations hold in the room they are meant for: a generated room (the
# true one) is probed by anc-probe-room in noise, anc-lab advise (ADVISE_LAB, default ANC_LAB)
# gives its keys for every tone from the probed folder, and each recommended setting is then
# replayed for 60 s in the true room with ANC_LAB. A setting holds when the replay stays at or
# below -40 dB, with no guard firing, from the time the advice gave to the end. Prints the
# fraction of the certain settings (margin yes or unbounded; an anc-lab without margins: all)
# that hold, by algorithm, and how many are uncertain (margin no) and how many of those hold.
# Usage: advice_replay.sh ANC_LAB ANC_PROBE_ROOM [ADVISE_LAB [ROOM OPTIONS...]]
#   ROOM OPTIONS go to anc-lab room (default: --rt60 0.3).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 ANC_LAB ANC_PROBE_ROOM [ADVISE_LAB [ROOM OPTIONS...]]" >&2; exit 2; }
lab=$1 probe=$2 advise_lab=${3:-$1}
shift $(($# < 3 ? $# : 3))
room_options=("$@")
[ ${#room_options[@]} -gt 0 ] || room_options=(--rt60 0.3)
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-advice-replay.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$lab" room "${room_options[@]}" --out "$work/true" >/dev/null
# The probe at its default level (1000 steps), white noise 25 dB below it.
"$probe" --room-dir "$work/true" --lock-step --noise 56,7 --out "$work/probe" >/dev/null
"$advise_lab" advise --room-dir "$work/probe" --jobs 4 --out "$work/advice" >/dev/null

# algorithm, keys, advised time, margin: one line per recommended setting.
awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i
                   held = column["held_minus40_s"] ? column["held_minus40_s"] : column["time_to_minus40_s"]
                   next }
    $column["converges"] == "yes" {
        margin = column["margin"] ? $column["margin"] : "-"
        print $column["algorithm"] "," $column["keys"] "," $held "," margin }' \
    "$work/advice/advise.csv" >"$work/advised.csv"

replay() {
    local line=$1 algorithm keys advised margin out held guard
    IFS=, read -r algorithm keys advised margin <<<"$line"
    out=$(mktemp -d "$work/run.XXXXXX")
    local key_option=()
    [ -z "$keys" ] || key_option=(--key "0:$keys")
    held=$("$lab" run --room-dir "$work/true" --algorithm "$algorithm" --seconds 60 \
        "${key_option[@]}" --out "$out" | sed -n 's/.*, -40 dB from \([^,]*\),.*/\1/p')
    rm -rf "$out"
    # The held time counts from after the last firing, so a setting the guard fired for late
    # is held from there at the earliest.
    guard=ok
    if [ "$held" = never ] || awk -v h="${held% s}" -v a="$advised" 'BEGIN { exit !(h > a) }'; then
        guard=lost
    fi
    echo "$algorithm,$margin,$guard"
}
export -f replay
export lab work
# shellcheck disable=SC2016 # $1 is the inner shell's
tr '\n' '\0' <"$work/advised.csv" | xargs -0 -P 4 -I{} bash -c 'replay "$1"' _ {} >"$work/replayed.csv"

awk -F, '{ u = $2 == "no"; k = u ? "uncertain" : "certain"
           n[$1 "," k]++; n["all," k]++
           if ($3 == "ok") { h[$1 "," k]++; h["all," k]++ } }
    END { for (a in n) {
              split(a, part, ",")
              if (part[2] == "certain")
                  printf "%s: %d of %d certain recommended settings hold in the true room (%.1f %%)\n",
                      part[1], h[a], n[a], 100 * h[a] / n[a]
          }
          for (a in n) {
              split(a, part, ",")
              if (part[2] == "uncertain")
                  printf "%s: %d uncertain (margin no), %d of them hold\n", part[1], n[a], h[a]
          } }' "$work/replayed.csv" | sort
