#!/usr/bin/env bash
# A WAV file dropped on the standalone program's window through X drag and drop, read back from
# screenshots of the editor: idle before the drop; after it the restore is under way, and it
# ends in the take view with a stand-in model beside the program, or in the failure look (red
# status line) without one.
# Usage: real_drop_test.sh <standalone program> <xdnd_drop> <stand-in model or "none"> [screenshot folder]
set -u
program="$1"
dropper="$2"
model="$3"
shots="${4:-}"

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" # settings file, exports and application data of a new user
mkdir -p "$HOME"

# A copy of the program with its runtime and decoding programs, and the model in its Resources
# folder when there is one.
app="$work/app"
mkdir -p "$app"
cp "$program" "$app/"
cp "$(dirname "$program")/libonnxruntime.so.1.20.1" "$app/"
cp "$(dirname "$program")/mirelane-decode" "$(dirname "$program")/mirelane-decode-ffmpeg" "$app/"
if [ "$model" != "none" ]; then
    mkdir -p "$app/Resources"
    cp "$model" "$app/Resources/ridiz_small.onnx"
    wanted="ready"
else
    wanted="failed"
fi

# Two seconds of a 220 Hz tone, 44.1 kHz mono 16-bit.
python3 - "$work/Lead vocal.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 220 * i / 44100)))
                           for i in range(88200)))
PY

"$app/$(basename "$program")" >"$work/out.log" 2>&1 &
pid=$!
window=""
for _ in $(seq 1 60); do
    sleep 0.25
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early"; cat "$work/out.log"; exit 1; }
    window="$(xwininfo -root -tree 2>/dev/null | awk '/"Mirelane Studio"/ {print $1; exit}')"
    [ -n "$window" ] && break
done
[ -n "$window" ] || { echo "no window named Mirelane Studio"; exit 1; }
sleep 7 # past the intro sweep and the intro quip

shot() { xwd -root -silent | xwdtopnm 2>/dev/null >"$1"; }

# Finds the editor in a screenshot by its display (a dark rounded rectangle whose straight top
# edge runs 312 pixels from editor x 40 at editor y 66) and says which look the display has.
read_state() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# binary PPM: P6 <width> <height> <maxval>
parts, pos = [], 0
while len(parts) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    start = pos
    while not data[pos:pos + 1].isspace(): pos += 1
    parts.append(data[start:pos])
pos += 1
w, h, maxval = int(parts[1]), int(parts[2]), int(parts[3])
px = data[pos:]
step = 2 if maxval > 255 else 1 # 16-bit samples are big-endian: the high byte is the 8-bit value
def at(x, y):
    i = 3 * step * (y * w + x); return px[i], px[i + step], px[i + 2 * step]
display = (0x10, 0x12, 0x11)
origin = None
for y in range(h):
    run = 0
    for x in range(w):
        run = run + 1 if at(x, y) == display else 0
        if run >= 300:
            origin = (x - run + 1 - 40, y - 66); break
    if origin: break
if origin is None:
    print("no-editor"); sys.exit(0)
ox, oy = origin
def region(x0, y0, x1, y1):
    return [at(ox + x, oy + y) for y in range(y0, y1) for x in range(x0, x1)]
status = region(40, 182, 230, 197)
blocks = region(300, 187, 352, 193)
matrix = region(40, 100, 110, 175) # left of where quips and their arrows go
if any(r > 180 and g < 90 and b < 90 for r, g, b in status):
    print("failed")
elif any(30 < r < 110 and abs(r - g) < 12 for r, g, b in blocks):
    print("restoring")
elif any(r > 130 for r, g, b in matrix):
    print("ready")
else:
    print("idle")
PY
}

shot "$work/before.ppm"
before="$(read_state "$work/before.ppm")"
if [ "$before" != "idle" ]; then
    echo "before the drop the editor should look idle, it looks: $before"; exit 1
fi

# On a loaded machine the editor may still be settling: drop again while it stays idle.
after="idle"
for _ in 1 2 3; do
    "$dropper" "Mirelane Studio" "$work/Lead vocal.wav" || { echo "the drop failed"; exit 1; }
    for _ in $(seq 1 20); do
        sleep 0.25
        shot "$work/after.ppm"
        after="$(read_state "$work/after.ppm")"
        [ "$after" != "idle" ] && break
    done
    [ "$after" != "idle" ] && break
done
[ "$after" != "idle" ] || { echo "the dropped file did not reach the editor"; exit 1; }
first="$after"
for _ in $(seq 1 360); do
    [ "$after" = "ready" ] || [ "$after" = "failed" ] && break
    sleep 0.25
    shot "$work/after.ppm"
    after="$(read_state "$work/after.ppm")"
done
if [ -n "$shots" ]; then
    mkdir -p "$shots"
    pnmtopng "$work/before.ppm" >"$shots/before-drop.png" 2>/dev/null
    pnmtopng "$work/after.ppm" >"$shots/after-drop.png" 2>/dev/null
fi
echo "after the drop the editor showed: $first, then: $after"
if [ "$after" != "$wanted" ]; then
    echo "expected the editor to end up $wanted"; cat "$work/out.log"; exit 1
fi
