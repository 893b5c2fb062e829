#!/usr/bin/env bash
# Starts the standalone program under a virtual display, checks that its window is shown and
# that it keeps running, then stops it; a crash (a signal other than the one sent) fails.
set -u
program="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work"   # its settings file goes to a throw-away home

run() {
    "$program" >"$work/out.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 40); do
        sleep 0.25
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"; echo "the program ended early with status $?"; cat "$work/out.log"; exit 1
        fi
        xwininfo -root -tree 2>/dev/null | grep -q '"Mirelane Studio"' && break
    done
    if ! xwininfo -root -tree | grep -q '"Mirelane Studio"'; then
        echo "no window named Mirelane Studio"; kill -9 "$pid"; exit 1
    fi
    # The window grows to its content once the editor is in; then the animation settles.
    id="$(xwininfo -root -tree | awk '/"Mirelane Studio"/ { print $1; exit }')"
    for _ in $(seq 1 60); do
        w="$(xwininfo -id "$id" | awk '/Width:/ { print $2 }')"
        h="$(xwininfo -id "$id" | awk '/Height:/ { print $2 }')"
        [ "${w:-0}" -ge 392 ] && [ "${h:-0}" -ge 600 ] && break
        sleep 0.25
    done
    sleep 3
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the program died with status $?"; cat "$work/out.log"; exit 1; }
    xwd -id "$id" -silent | xwdtopnm > "$work/window.ppm" 2>/dev/null
    if [ -n "${MIRELANE_SCREENSHOT:-}" ]; then
        pnmtopng < "$work/window.ppm" > "$MIRELANE_SCREENSHOT"
    fi
    # The editor fills the bottom of the window inside its 1-pixel border, below the standalone's
    # own bars.
    update=""
    [ -n "${MIRELANE_UPDATE_REFERENCES:-}" ] && update="--update"
    if ! /usr/bin/python3 "$here/compare_screenshot.py" "$work/window.ppm" $(( (w - 392) / 2 )) $(( h - 601 )) \
            "$here/reference/standalone_editor.png" $update; then
        pnmtopng < "$work/window.ppm" > "$work/window.png"
        cp "$work/window.png" "${MIRELANE_SCREENSHOT_FAILED:-/tmp/mirelane-standalone-window.png}" 2>/dev/null
        kill -9 "$pid"; exit 1
    fi
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    # 143 is the SIGTERM we sent; anything else above 128 is a crash.
    if [ "$status" -ne 0 ] && [ "$status" -ne 143 ]; then
        echo "the program stopped with status $status"; cat "$work/out.log"; exit 1
    fi
    echo "standalone ran and stopped cleanly"
}

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
run
