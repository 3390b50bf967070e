#!/usr/bin/env bash
# scripts/build started while another build holds the same build folder waits for it, says so,
# and touches nothing until it ends; then it builds. On a folder configured before with other
# settings (a Debug build here) it keeps them and compiles nothing that is up to date: the
# tests that run it on the build they test would otherwise have their programs rewritten
# under them.
# Usage: build_script_test.sh SOURCE_DIR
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

cmake -S "$source_dir" -B "$ANC_BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$ANC_BUILD_DIR" --target anc_console >/dev/null
"$source_dir/scripts/build" anc_console >"$work/out" 2>&1 ||
    fail "the build of a Debug folder failed: $(cat "$work/out")"
grep -Fxq "CMAKE_BUILD_TYPE:STRING=Debug" "$ANC_BUILD_DIR/CMakeCache.txt" ||
    fail "the Debug folder became: $(grep CMAKE_BUILD_TYPE: "$ANC_BUILD_DIR/CMakeCache.txt")"
! grep -q "Building CXX" "$work/out" || fail "the up-to-date Debug folder was compiled again: $(cat "$work/out")"
if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "scripts/build: the second build waited, then built; a Debug folder stayed one, untouched"
