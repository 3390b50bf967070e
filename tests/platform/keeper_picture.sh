#!/usr/bin/env bash
# By hand, not in CI: the picture of the loop per tone before and after the keeper's equalizer,
# measured live in a generated desk room. `anc-lab room` writes the room (its defaults: noise
# speaker 0.6 m, anti-noise 0.3 m from the microphone, RT60 0.3 s, a desk, 120 Hz high-pass;
# other options of anc-lab room after BUILD_DIR replace them), scripts/pipewire-server runs it
# live at quantum 400, and the ALSA device test AlsaLoop.EveryTone* writes the loop's 79 tones
# as they came back (freq_hz,gain,phase_deg): with ANC_ALSA_EQ=0 (the loop made whole, no
# equalizer) into keeper-phase-before.csv, with the equalizer into keeper-phase-after.csv. Then
# keeper-phase.png (900 x 500): gain in dB and phase in degrees against frequency, before and
# after, drawn with python3's standard library alone (zlib, struct).
#
# Usage: keeper_picture.sh BUILD_DIR [ANC-LAB ROOM OPTIONS...]
# ANC_PICTURE_OUT: the folder the three files go to (default docs/ of this checkout).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ANC-LAB ROOM OPTIONS...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
out=${ANC_PICTURE_OUT:-$here/../../docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
server=$here/../../scripts/pipewire-server
for tool in "$build/anc-lab" "$build/tests/alsa_device_test" "$build/tests/live_room"; do
    [ -x "$tool" ] || { echo "$tool is not built" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "python3 is needed (standard library only)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/anc-keeper-picture.XXXXXX")
cleanup() {
    "$server" stop "$work/server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
"$build/anc-lab" room "$@" --out "$work/room" >/dev/null
grep -E '^(noise_distance|anti_distance|rt60|desk_reflection|highpass_hz|highpass_q|cup) ' \
    "$work/room/room.txt" | tr '\n' ' ' >"$work/room.line"
echo "room: $(cat "$work/room.line")"
eval "$(ANC_LIVE_ROOM=$build/tests/live_room "$server" start "$work/server" 400 --room "$work/room")"

# One measurement: EQ (0 or 1) into FILE; up to three tries (a loaded machine may lose a quantum).
measure() {
    local eq=$1 file=$2
    for try in 1 2 3; do
        rm -f "$file"
        if ANC_SOUND_SERVER=1 ANC_ALSA_EQ=$eq ANC_LOOP_TONES=$file timeout 120 \
            "$build/tests/alsa_device_test" --gtest_filter='AlsaLoop.EveryTone*' \
            >"$work/test-$eq.log" 2>&1 && [ -s "$file" ]; then
            grep -E '^(every tone|\[  (PASSED|FAILED|SKIPPED))' "$work/test-$eq.log" || true
            return 0
        fi
        echo "try $try with ANC_ALSA_EQ=$eq failed:" >&2
        tail -5 "$work/test-$eq.log" >&2
    done
    return 1
}
measure 0 "$work/before.csv"
measure 1 "$work/after.csv"
cp "$work/before.csv" "$out/keeper-phase-before.csv"
cp "$work/after.csv" "$out/keeper-phase-after.csv"

python3 - "$out/keeper-phase-before.csv" "$out/keeper-phase-after.csv" "$out/keeper-phase.png" \
    "$(cat "$work/room.line")" <<'PY'
import math, struct, sys, zlib

before_file, after_file, png_file, room = sys.argv[1:5]

def read(path):
    rows = [l.strip().split(",") for l in open(path) if l.strip() and not l.startswith("freq")]
    return [(float(f), float(g), float(p)) for f, g, p in rows]

before, after = read(before_file), read(after_file)
W, H = 900, 500
img = bytearray(b"\xff" * (W * H * 3))

def put(x, y, c):
    if 0 <= x < W and 0 <= y < H:
        i = (y * W + x) * 3
        img[i:i + 3] = bytes(c)

def rect(x0, y0, x1, y1, c):
    for y in range(max(0, y0), min(H, y1 + 1)):
        for x in range(max(0, x0), min(W, x1 + 1)):
            put(x, y, c)

def line(x0, y0, x1, y1, c, width=1, dash=0):
    n = max(abs(x1 - x0), abs(y1 - y0), 1)
    for i in range(n + 1):
        if dash and (i // dash) % 2:
            continue
        x = round(x0 + (x1 - x0) * i / n)
        y = round(y0 + (y1 - y0) * i / n)
        for dx in range(width):
            for dy in range(width):
                put(x + dx - width // 2, y + dy - width // 2, c)

# A 5 x 7 font, rows top to bottom, five bits a row (the high bit the left column).
FONT = {
    " ": "00 00 00 00 00 00 00", "0": "0e 11 13 15 19 11 0e", "1": "04 0c 04 04 04 04 0e",
    "2": "0e 11 01 02 04 08 1f", "3": "1f 02 04 02 01 11 0e", "4": "02 06 0a 12 1f 02 02",
    "5": "1f 10 1e 01 01 11 0e", "6": "06 08 10 1e 11 11 0e", "7": "1f 01 02 04 08 08 08",
    "8": "0e 11 11 0e 11 11 0e", "9": "0e 11 11 0f 01 02 0c", "-": "00 00 00 1f 00 00 00",
    "+": "00 04 04 1f 04 04 00", ".": "00 00 00 00 00 0c 0c", ",": "00 00 00 00 0c 04 08",
    ":": "00 0c 0c 00 0c 0c 00", "(": "02 04 08 08 08 04 02", ")": "08 04 02 02 02 04 08",
    "/": "00 01 02 04 08 10 00", "=": "00 00 1f 00 1f 00 00", "_": "00 00 00 00 00 00 1f",
    "'": "04 04 08 00 00 00 00",
    "A": "0e 11 11 1f 11 11 11", "B": "1e 11 11 1e 11 11 1e", "C": "0e 11 10 10 10 11 0e",
    "D": "1c 12 11 11 11 12 1c", "E": "1f 10 10 1e 10 10 1f", "F": "1f 10 10 1e 10 10 10",
    "G": "0e 11 10 17 11 11 0f", "H": "11 11 11 1f 11 11 11", "I": "0e 04 04 04 04 04 0e",
    "J": "07 02 02 02 02 12 0c", "K": "11 12 14 18 14 12 11", "L": "10 10 10 10 10 10 1f",
    "M": "11 1b 15 15 11 11 11", "N": "11 11 19 15 13 11 11", "O": "0e 11 11 11 11 11 0e",
    "P": "1e 11 11 1e 10 10 10", "Q": "0e 11 11 11 15 12 0d", "R": "1e 11 11 1e 14 12 11",
    "S": "0f 10 10 0e 01 01 1e", "T": "1f 04 04 04 04 04 04", "U": "11 11 11 11 11 11 0e",
    "V": "11 11 11 11 11 0a 04", "W": "11 11 11 15 15 15 0a", "X": "11 11 0a 04 0a 11 11",
    "Y": "11 11 11 0a 04 04 04", "Z": "1f 01 02 04 08 10 1f",
}

def text(x, y, s, c=(0, 0, 0), scale=2, anchor="left"):
    s = s.upper()
    width = len(s) * 6 * scale
    if anchor == "right":
        x -= width
    elif anchor == "centre":
        x -= width // 2
    for k, ch in enumerate(s):
        rows = FONT.get(ch, FONT[" "]).split()
        for r, bits in enumerate(rows):
            v = int(bits, 16)
            for col in range(5):
                if v & (0x10 >> col):
                    rect(x + (k * 6 + col) * scale, y + r * scale,
                         x + (k * 6 + col) * scale + scale - 1, y + r * scale + scale - 1, c)

def vtext(x, y, s, c=(0, 0, 0), scale=2):
    # Upwards, centred on y.
    s = s.upper()
    length = len(s) * 6 * scale
    y0 = y + length // 2
    for k, ch in enumerate(s):
        rows = FONT.get(ch, FONT[" "]).split()
        for r, bits in enumerate(rows):
            v = int(bits, 16)
            for col in range(5):
                if v & (0x10 >> col):
                    px = x + r * scale
                    py = y0 - (k * 6 + col) * scale
                    rect(px, py - scale + 1, px + scale - 1, py, c)

RED, BLUE, GREY, LIGHT, BLACK = (214, 39, 40), (31, 119, 180), (120, 120, 120), (225, 225, 225), (0, 0, 0)
left, right = 90, 880
panels = [  # top, bottom, what, low, high, ticks
    (50, 225, "gain", None, None, None),
    (275, 450, "phase", -180.0, 180.0, [-180, -90, 0, 90, 180]),
]
gains = [20 * math.log10(max(g, 1e-6)) for _, g, _ in before + after]
glo = math.floor(min(min(gains), -15) / 10) * 10
ghi = math.ceil(max(max(gains), 0) / 10) * 10
panels[0] = (50, 225, "gain", glo, ghi, list(range(int(glo), int(ghi) + 1, 10)))
fmax = 4000.0

def fx(f):
    return round(left + (right - left) * f / fmax)

text(W // 2, 8, "loop per tone, live desk room: before and after the equalizer", anchor="centre")
text(W // 2, 28, room.replace("_", " ").strip(), c=GREY, scale=1, anchor="centre")
for top, bottom, what, lo, hi, ticks in panels:
    def fy(v, top=top, bottom=bottom, lo=lo, hi=hi):
        return round(bottom - (bottom - top) * (min(max(v, lo), hi) - lo) / (hi - lo))
    for t in ticks:
        line(left, fy(t), right, fy(t), LIGHT)
        text(left - 6, fy(t) - 7, "%d" % t, anchor="right")
    for f in range(0, 4001, 500):
        line(fx(f), top, fx(f), bottom, LIGHT)
    line(left, top, right, top, BLACK)
    line(left, bottom, right, bottom, BLACK)
    line(left, top, left, bottom, BLACK)
    line(right, top, right, bottom, BLACK)
    vtext(8, (top + bottom) // 2, "gain (dB)" if what == "gain" else "phase (deg)")
    if what == "gain":
        ref = 20 * math.log10(0.35)
        line(left, fy(ref), right, fy(ref), GREY, dash=6)
    for data, colour in ((before, RED), (after, BLUE)):
        pts = [(fx(f), fy(20 * math.log10(max(g, 1e-6)) if what == "gain" else p)) for f, g, p in data]
        for (x0, y0), (x1, y1), (_, _, p0), (_, _, p1) in zip(pts, pts[1:], data, data[1:]):
            # No line across a phase wrap.
            if what == "phase" and abs(p1 - p0) > 180:
                continue
            line(x0, y0, x1, y1, colour)
        for x, y in pts:
            rect(x - 2, y - 2, x + 2, y + 2, colour)
for f in range(0, 4001, 500):
    text(fx(f), 458, "%d" % f, anchor="centre")
text(W // 2, 480, "frequency (Hz)", anchor="centre")
rect(600, 236, 612, 244, RED)
text(618, 234, "before (no equalizer)", c=RED, scale=1)
rect(600, 252, 612, 260, BLUE)
text(618, 250, "after (equalizer on)", c=BLUE, scale=1)
line(330, 240, 352, 240, GREY, dash=6)
text(358, 237, "the keeper's loop gain, 0.35 (%.1f dB)" % (20 * math.log10(0.35)), c=GREY, scale=1)

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

raw = b"".join(b"\x00" + bytes(img[y * W * 3:(y + 1) * W * 3]) for y in range(H))
with open(png_file, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
    f.write(chunk(b"IEND", b""))
print("wrote", png_file)
PY
