#!/usr/bin/env bash
# scripts/build started while another build holds the same build folder waits for it, says so,
# and touches nothing until it ends; then it builds.
# Usage: build_lock_test.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-build-lock.XXXXXX")
trap 'kill "${build:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
export ANC_BUILD_DIR=$work/build
mkdir "$ANC_BUILD_DIR"
# The first build, standing in: the test holds the folder's lock as a build does.
exec 8>"$ANC_BUILD_DIR/.anc-build.lock"
flock 8
"$source_dir/scripts/build" anc_console >"$work/out" 2>"$work/err" &
build=$!
sleep 2
kill -0 $build 2>/dev/null || fail "the second build did not wait"
[ "$(cat "$work/err")" = "build: waiting for the other build in $ANC_BUILD_DIR/ to finish" ] ||
    fail "the second build said '$(cat "$work/err")'"
[ ! -e "$ANC_BUILD_DIR/CMakeCache.txt" ] || fail "the second build configured while waiting"
flock -u 8
status=0
wait $build || status=$?
[ $status -eq 0 ] || fail "the second build failed (status $status): $(cat "$work/out" "$work/err")"
[ -e "$ANC_BUILD_DIR/CMakeCache.txt" ] || fail "the second build did not build"
if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "build lock: the second build waited, then built"
