#!/usr/bin/env bash
# Checks that the options the programs share read alike in each program's --help: the room's
# (paths, ambient sound, --keeper as a flag) and the processing's, wherever a program or an
# anc-lab command takes them, are one definition, so their help entries are the same text.
#   check_option_groups.sh ANC_ROOM ANC_PROBE_ROOM ANC_LAB
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 ANC_ROOM ANC_PROBE_ROOM ANC_LAB" >&2; exit 2; }
room=$1
probe_room=$2
lab=$3
failures=0

# entry OPTION COMMAND...: OPTION's entry in COMMAND --help, its line and the lines of its
# description (indented deeper than an option's line), blanks run together.
entry() {
    local option=$1
    shift
    "$@" --help | awk -v option="$option" '
        found && (/^  [^ ]/ || NF == 0) { exit }
        found { text = text " " $0 }
        !found && $1 == option { found = 1; text = $0 }
        END { gsub(/ +/, " ", text); print text }'
}

# same OPTION COMMAND-LINE...: OPTION's entry is in the help of the first command line (a
# program, or anc-lab and a command, as words) and the same in each other one.
same() {
    local option=$1 first=$2
    shift 2
    local words expected actual
    read -r -a words <<<"$first"
    expected=$(entry "$option" "${words[@]}")
    if [ -z "$expected" ]; then
        echo "FAIL: $first --help has no entry for $option"
        failures=$((failures + 1))
        return
    fi
    for line in "$@"; do
        read -r -a words <<<"$line"
        actual=$(entry "$option" "${words[@]}")
        if [ "$actual" != "$expected" ]; then
            echo "FAIL: $option reads differently in '$line --help' and in '$first --help':"
            echo "  $actual"
            echo "  $expected"
            failures=$((failures + 1))
        fi
    done
}

for option in --room --room-ir --room-dir; do
    same "$option" "$room" "$probe_room" "$lab run" "$lab sweep" "$lab advise" "$lab plot"
done
for option in --ambient --noise; do
    same "$option" "$room" "$probe_room" "$lab run" "$lab sweep" "$lab advise"
done
same --keeper "$room" "$lab run" "$lab advise"
same --algorithm "$room" "$lab run"
for option in --path-error --estimate-dir; do
    same "$option" "$room" "$lab run" "$lab sweep" "$lab advise"
done

if [ $failures -ne 0 ]; then
    echo "$failures shared option(s) read differently"
    exit 1
fi
echo "ok: the shared options read alike in every program and command"
