#!/bin/sh
# Runs the token manager (inside the demo card's test bed, see run-main.sh).
#
#   sh scripts/run-manager.sh PROGRAM SCREEN_TOOL PNG
#
# With a display the window opens there. Without one the manager runs on a
# private X server, under a window manager when openbox is installed (see
# mgr_ui/test/under_wm.sh); once its window is up a PNG of the screen is
# saved to PNG (by SCREEN_TOOL) and the manager is ended.
set -eu
program=$1
shot=$2
png=$3
readonly TITLE="Vellamore PKI Manager(User)"
readonly WAIT_SECONDS=30

if [ "${MGR_HEADLESS_INNER:-}" != 1 ]; then
    if [ -n "${DISPLAY:-}" ]; then
        exec "$program"
    fi
    MGR_HEADLESS_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" \
        sh "$(dirname "$0")/../mgr_ui/test/under_wm.sh" sh "$0" "$@"
fi

"$program" &
pid=$!
up=0
i=0
while [ $i -lt $((WAIT_SECONDS * 10)) ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "the manager ended before its window was up" >&2
        wait "$pid" || true
        exit 1
    fi
    if xwininfo -root -tree 2>/dev/null | grep -q "\"$TITLE\""; then
        up=1
        break
    fi
    sleep 0.1
    i=$((i + 1))
done
status=0
if [ $up = 1 ]; then
    # Lets the window draw itself before the picture is taken.
    sleep 1
    "$shot" "$png" && echo "manager window saved: $png" || status=1
else
    echo "the manager's window did not come up within ${WAIT_SECONDS}s" >&2
    status=1
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit $status
