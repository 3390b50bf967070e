#!/usr/bin/env bash
# Runs the command examples of README.md as a newcomer would type them in a fresh clone:
# every ```sh block, in the README's order, in one working folder that holds a copy of the
# sources and, as build/, the build under test. A block marked with the line
#   <!-- not run: REASON -->
# just above it is skipped (it fetches, builds or runs for minutes; CI runs those itself).
# A block fails when one of its commands fails (bash -e), or when it runs for more than
# three minutes. The interactive programs read their keys from standard input here (no
# terminal: the blocks run in a session of their own), which gives them Enter every second.
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
readme=$source_dir/README.md

work=$(mktemp -d "${TMPDIR:-/tmp}/anc-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone=$work/anc
mkdir "$clone"
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    name=$(basename "$entry")
    case $name in build* | .git) continue ;; esac
    cp -a "$entry" "$clone/$name"
done
ln -s "$build_dir" "$clone/build"
# No sound server of the caller's is reached: a block that needs one starts its own.
export PULSE_SERVER=unix:$work/no-sound-server

# The blocks, one file each (N.sh, its README line in N.line), and those skipped (skipped).
awk -v dir="$work" '
    /^<!-- not run:/ { skip = $0; next }
    /^```sh$/ && !inblock { inblock = 1; n++; line = NR
        if (skip != "") { print "line " NR ": " skip > (dir "/skipped"); drop = 1 } else drop = 0
        skip = ""; next }
    /^```/ && inblock { inblock = 0; if (!drop) print line > (dir "/" n ".line"); next }
    inblock && !drop { print > (dir "/" n ".sh"); next }
    { if ($0 != "") skip = "" }
' "$readme"

failures=0
ran=0
for block in $(find "$work" -maxdepth 1 -name '*.sh' | sort -V); do
    line=$(cat "${block%.sh}.line")
    ran=$((ran + 1))
    status=0
    (
        cd "$clone"
        set +o pipefail # the status of the block, not that of the feeder cut off at its end
        while sleep 1; do printf '\r' || break; done |
            setsid -w timeout --kill-after=10 180 bash -e -o pipefail "$block"
    ) >"$block.log" 2>&1 || status=$?
    if [ $status -eq 0 ]; then
        echo "ok: the block at README line $line"
    else
        echo "FAIL: the block at README line $line (status $status):"
        sed 's/^/    /' "$block"
        echo "  its output:"
        tail -n 40 "$block.log" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
done
[ -f "$work/skipped" ] && sed 's/^/skipped: README /' "$work/skipped"
echo "$ran blocks run, $failures failed"
[ $ran -gt 0 ] && [ $failures -eq 0 ]
