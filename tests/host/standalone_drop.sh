#!/usr/bin/env bash
# Drops a WAV file onto the standalone program's window under a virtual display, as a new user
# would, and follows the restore in the trace lines.
#
#     standalone_drop.sh <program> <xdnd_drop> <wav file> <stand-in model or "none">
#
# With a model (copied into the Resources folder beside a copy of the program) the take must
# become ready; without one the restore must fail with "restorer model not found". Either way
# the program must keep running and stop cleanly.
set -u
program="$1"
dropper="$2"
wav="$3"
model="$4"

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"   # settings file and application-data folder of a new user
mkdir -p "$HOME"

# The build itself ships no model.
if find "$(dirname "$program")" "$(dirname "$(dirname "$program")")/Resources" -name '*.onnx' 2>/dev/null | grep -q .; then
    echo "a model lies beside the built program"; exit 1
fi

app="$work/app"
mkdir -p "$app"
cp "$program" "$app/"
cp "$(dirname "$program")/libonnxruntime.so.1.20.1" "$app/"
cp "$(dirname "$program")/mirelane-decode" "$(dirname "$program")/mirelane-decode-ffmpeg" "$app/"
if [ "$model" != "none" ]; then
    mkdir -p "$app/Resources"
    cp "$model" "$app/Resources/ridiz_small.onnx"
fi
cp "$wav" "$work/take.wav"

MIRELANE_TRACE=1 "$app/$(basename "$program")" >"$work/out.log" 2>&1 &
pid=$!
fail() {
    echo "$1"; echo "--- program output:"; cat "$work/out.log"
    kill -9 "$pid" 2>/dev/null; exit 1
}

for _ in $(seq 1 40); do
    sleep 0.25
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    xwininfo -root -tree 2>/dev/null | grep -q '"Mirelane Studio"' && break
done
xwininfo -root -tree | grep -q '"Mirelane Studio"' || fail "no window named Mirelane Studio"
# The window grows to the editor's size once the editor is in; only then does it take drops.
id="$(xwininfo -root -tree | awk '/"Mirelane Studio"/ { print $1; exit }')"
for _ in $(seq 1 60); do
    w="$(xwininfo -id "$id" | awk '/Width:/ { print $2 }')"
    h="$(xwininfo -id "$id" | awk '/Height:/ { print $2 }')"
    [ "${w:-0}" -ge 392 ] && [ "${h:-0}" -ge 600 ] && break
    sleep 0.25
done
sleep 0.5

# On a loaded machine the editor may still be settling: drop again if no restore has started
# after a few seconds.
started=""
for _ in 1 2 3; do
    "$dropper" "Mirelane Studio" "$work/take.wav" || fail "the drop did not go through"
    for _ in $(seq 1 20); do
        grep -q '\[mirelane\] restore: start, ' "$work/out.log" && { started=1; break; }
        sleep 0.25
    done
    [ -n "$started" ] && break
done
[ -n "$started" ] || fail "no restore started after three drops"

if [ "$model" != "none" ]; then
    expected='\[mirelane\] restore: ready in [0-9]+\.[0-9]{2} s'
else
    expected='\[mirelane\] restore: failed, restorer model not found'
fi
for _ in $(seq 1 240); do
    grep -Eq "$expected" "$work/out.log" && break
    kill -0 "$pid" 2>/dev/null || fail "the program died during the restore"
    sleep 0.25
done
grep -Eq "$expected" "$work/out.log" || fail "no trace line matching: $expected"
grep -q '\[mirelane\] restore: start, 0.00 s at ' "$work/out.log" || fail "the restore did not start from the drop"

sleep 2
kill -0 "$pid" 2>/dev/null || fail "the program died after the restore"
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 143 ]; then
    fail "the program stopped with status $status"
fi
echo "dropped file handled: $(grep -E "$expected" "$work/out.log" | head -1)"
