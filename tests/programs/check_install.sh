#!/usr/bin/env bash
# Checks the install rules and the Debian package of a build:
#   cmake --install BUILD --prefix TMP/usr/local puts each program into bin/ (stripped, without
#   the build's paths), its man page
#   (gzipped, the page of man/ as it stands) into share/man/man1/, the README and the example
#   ambient sound, the copyright file and the changelog (gzipped, Debian's format, of this
#   version) into share/doc/anc/, and the installed anc-lab runs with that sound;
#   cpack -G DEB makes anc_VERSION_ARCH.deb with the same files under /usr and Depends found
#   by dpkg-shlibdeps (the C and C++ runtimes, ALSA, libsndfile, cairo), whose programs run,
#   whose description has lines Debian's tools take, and which lintian (where installed) finds
#   no error in (but the maintainer's address, when the build left it at its default).
# Usage: check_install.sh SOURCE_DIR BUILD_DIR VERSION PROGRAM...
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR VERSION PROGRAM..." >&2; exit 2; }
source_dir=$1
build_dir=$2
version=$3
shift 3
programs=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/anc-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check_tree ROOT: the installed files under ROOT (a prefix), and anc-lab run from there.
check_tree() {
    local root=$1 p
    for p in "${programs[@]}"; do
        [ -x "$root/bin/$p" ] || fail "$root/bin/$p is not there"
        # Stripped: no debugging sections, and so none of the build's paths.
        if readelf -S "$root/bin/$p" 2>/dev/null | grep -q '\.debug_'; then
            fail "$root/bin/$p is not stripped"
        fi
        if grep -qF "$build_dir" "$root/bin/$p"; then
            fail "$root/bin/$p holds the build's path $build_dir"
        fi
        if ! cmp -s <(gzip -dc "$root/share/man/man1/$p.1.gz" 2>/dev/null) "$source_dir/man/$p.1"; then
            fail "$root/share/man/man1/$p.1.gz is not man/$p.1"
        fi
    done
    cmp -s "$root/share/doc/anc/README.md" "$source_dir/README.md" ||
        fail "$root/share/doc/anc/README.md is not the README"
    [ -s "$root/share/doc/anc/examples/hum.wav" ] || fail "$root/share/doc/anc/examples/hum.wav is not there"
    cmp -s "$root/share/doc/anc/copyright" "$source_dir/packaging/copyright" ||
        fail "$root/share/doc/anc/copyright is not packaging/copyright"
    local logged
    logged=$(gzip -dc "$root/share/doc/anc/changelog.gz" 2>/dev/null |
        dpkg-parsechangelog -l - -S Version 2>/dev/null) || true
    [ "$logged" = "$version" ] ||
        fail "$root/share/doc/anc/changelog.gz is no Debian changelog of $version (it gives '$logged')"
    if [ -x "$root/bin/anc-lab" ]; then
        mkdir -p "$work/lab"
        "$root/bin/anc-lab" run --seconds 2 --ambient "$root/share/doc/anc/examples/hum.wav" \
            --out "$work/lab" >"$work/lab.log" 2>&1 || fail "$root/bin/anc-lab run failed: $(cat "$work/lab.log")"
        [ -s "$work/lab/convergence.png" ] || fail "$root/bin/anc-lab run wrote no convergence.png"
        rm -rf "$work/lab"
    fi
}

echo "== cmake --install $build_dir --prefix $work/usr/local"
cmake --install "$build_dir" --prefix "$work/usr/local" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
check_tree "$work/usr/local"

echo "== cpack -G DEB"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work/package/anc_${version}"_*.deb)
if [ ! -f "${debs[0]}" ]; then
    fail "cpack made no anc_${version}_*.deb: $(ls "$work/package")"
else
    deb=${debs[0]}
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    for lib in libc6 libstdc++6 libasound2 libsndfile1 libcairo2; do
        [[ ", $depends," == *", $lib "* ]] || fail "the package does not depend on $lib"
    done
    # Debian's tools want the description's lines within 80 characters.
    long=$(dpkg-deb -f "$deb" Description | awk 'length > 80')
    [ -z "$long" ] || fail "description lines longer than 80 characters: $long"
    if command -v lintian >/dev/null; then
        maintainer=$(dpkg-deb -f "$deb" Maintainer)
        errors=$(lintian --no-tag-display-limit "$deb" 2>/dev/null | grep '^E:' || true)
        if [[ $maintainer == *@localhost* ]]; then
            errors=$(grep -v 'bogus-mail-host' <<<"$errors" || true)
        fi
        [ -z "$errors" ] || fail "lintian: $errors"
    fi
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root/usr"
    for p in "${programs[@]}"; do
        [ "$p" = anc ] && continue # takes no options: it would start
        out=$("$work/root/usr/bin/$p" --version) || fail "$p --version from the package failed"
        [ "$out" = "$p $version" ] || fail "$p --version from the package printed '$out'"
    done
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "ok: installed and packaged: ${programs[*]}"
