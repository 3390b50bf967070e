#!/usr/bin/env bash
# Checks a program's man page against the program:
#   check_man_page.sh PAGE              the page formats without a warning and lists no option
#                                       (a program that takes none);
#   check_man_page.sh PAGE PROGRAM      the same, and its options are exactly those of the
#                                       program's --help, with those of each subcommand
#                                       (listed under "Subcommands:"), each of which has a
#                                       section (.SS NAME) of its own;
#   check_man_page.sh --version PROGRAM NAME VERSION
#                                       PROGRAM --version prints "NAME VERSION", status 0.
# Before PAGE, each --environment SOURCE names a source file of the program: the variables
# ANC_* that those files read with getenv are exactly those the page's ENVIRONMENT section
# lists (none without a source).
set -euo pipefail

if [ "${1:-}" = --version ]; then
    [ $# -eq 4 ] || { echo "usage: $0 --version PROGRAM NAME VERSION" >&2; exit 2; }
    status=0
    out=$("$2" --version) || status=$?
    if [ $status -ne 0 ] || [ "$out" != "$3 $4" ]; then
        echo "FAIL: '$2 --version' printed '$out' (status $status), not '$3 $4' (status 0)"
        exit 1
    fi
    echo "ok: $out"
    exit 0
fi

sources=()
while [ "${1:-}" = --environment ] && [ $# -ge 2 ]; do
    sources+=("$2")
    shift 2
done
{ [ $# -ge 1 ] && [ $# -le 2 ]; } || {
    echo "usage: $0 [--environment SOURCE]... PAGE [PROGRAM]" >&2
    exit 2
}
page=$1
program=${2:-}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff cannot format $page"
[ -z "$warnings" ] || fail "groff's warnings on $page:"$'\n'"$warnings"

# The options the page documents: those in the tags of its .TP paragraphs (the line after
# .TP) outside EXAMPLES, as roff writes them (\-\-name, \-h).
page_options=$(awk '/^\.SH/ { examples = ($2 == "EXAMPLES") } tag && !examples { print }
    { tag = ($0 ~ /^\.TP/) }' "$page" |
    { grep -oE '\\-(\\-[a-z][a-z0-9]*(\\-[a-z0-9]+)*|[a-zA-Z]\b)' || true; } | sed 's/\\-/-/g' | sort -u)

# help_options HELP: the options that a CLI11 help text lists ("  -h,--help", "  --room TEXT").
help_options() {
    sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$1" | tr ',' '\n'
}

help_all=""
if [ -n "$program" ]; then
    help=$("$program" --help) || fail "$program --help failed"
    help_all=$(help_options "$help")
    subcommands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
    for sub in $subcommands; do
        sub_help=$("$program" "$sub" --help) || fail "$program $sub --help failed"
        help_all+=$'\n'$(help_options "$sub_help")
        grep -qE "^\.SS \"?$sub\"?\$" "$page" || fail "$page has no section (.SS $sub) for $sub"
    done
    help_all=$(sort -u <<<"$help_all")
fi

missing=$(comm -23 <(printf '%s\n' "$help_all" | sed '/^$/d') <(printf '%s\n' "$page_options"))
extra=$(comm -13 <(printf '%s\n' "$help_all" | sed '/^$/d') <(printf '%s\n' "$page_options"))
[ -z "$missing" ] || fail "options of ${program:-the program} missing from $page:" "${missing//$'\n'/ }"
[ -z "$extra" ] || fail "$page names options that ${program:-the program} does not take:" "${extra//$'\n'/ }"

# The variables the sources read, and those the page's ENVIRONMENT section lists (.TP tags).
read_variables=""
for source in "${sources[@]}"; do
    [ -r "$source" ] || fail "cannot read $source"
    read_variables+=$(grep -oE 'getenv\("ANC_[A-Z0-9_]+"\)' "$source" | sed 's/.*"\(.*\)".*/\1/')$'\n'
done
read_variables=$(printf '%s' "$read_variables" | sed '/^$/d' | sort -u)
page_variables=$(awk '/^\.SH/ { environment = ($2 == "ENVIRONMENT") } tag && environment { print }
    { tag = ($0 ~ /^\.TP/) }' "$page" | { grep -oE 'ANC_[A-Z0-9_]+' || true; } | sort -u)
missing=$(comm -23 <(printf '%s\n' "$read_variables" | sed '/^$/d') <(printf '%s\n' "$page_variables" | sed '/^$/d'))
extra=$(comm -13 <(printf '%s\n' "$read_variables" | sed '/^$/d') <(printf '%s\n' "$page_variables" | sed '/^$/d'))
[ -z "$missing" ] || fail "variables the program reads missing from $page's ENVIRONMENT:" "${missing//$'\n'/ }"
[ -z "$extra" ] || fail "$page's ENVIRONMENT names variables the program does not read:" "${extra//$'\n'/ }"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) of $page failed"
    exit 1
fi
echo "ok: $page ($(wc -w <<<"$help_all") options)"
