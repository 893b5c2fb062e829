#!/usr/bin/env bash
# Starts the standalone program under a virtual display, checks that its window is shown and
# that it keeps running, then stops it; a crash (a signal other than the one sent) fails.
set -u
program="$1"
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
    sleep 3
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the program died with status $?"; cat "$work/out.log"; exit 1; }
    if [ -n "${MIRELANE_SCREENSHOT:-}" ]; then
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$MIRELANE_SCREENSHOT"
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
