# The private folder a test sound server runs in, for scripts/sound-server and
# scripts/pipewire-server (sourced, not run). A missing folder is made, mode 700. An existing
# one is taken only when it is the script's own (it holds the script's mark, left by an earlier
# start) or when it is empty, of this user and of mode 700, as `mktemp -d` makes one: a shared
# folder, or one holding someone's files, is refused and left as it was.
# shellcheck shell=bash

# claim_folder DIR MARK NAME: makes or checks DIR and leaves the file MARK in it; exits with
# status 2 and one line (NAME: ...) when DIR is not one the script may use.
claim_folder() {
    local dir=$1 mark=$2 name=$3
    if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
        mkdir -p -- "$(dirname -- "$dir")"
        mkdir -m 700 -- "$dir"
    elif [ -L "$dir" ] || [ ! -d "$dir" ] || [ ! -O "$dir" ] ||
        { [ ! -f "$dir/$mark" ] &&
            { [ -n "$(ls -A -- "$dir")" ] || [ "$(stat -c %a -- "$dir")" != 700 ]; }; }; then
        echo "$name: $dir exists and is not a folder of this script's (give a missing folder," \
            "or an empty one of mode 700 as mktemp -d makes); nothing was changed" >&2
        exit 2
    fi
    : >"$dir/$mark"
}

# owned_folder DIR MARK: whether DIR is a folder the script started a server in.
owned_folder() {
    [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] && [ -f "$1/$2" ]
}
