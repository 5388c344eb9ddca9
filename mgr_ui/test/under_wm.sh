#!/bin/sh
# Runs a GUI test program under a window manager on the private X server
# that xvfb-run started, so that windows get frames, and the sizes that
# come with them, as on a desktop:
#
#   xvfb-run -a sh mgr_ui/test/under_wm.sh PROGRAM [ARGS...]
#
# Without openbox the program runs alone.
set -u
if ! command -v openbox >/dev/null 2>&1; then
    exec "$@"
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The window manager manages the screen once it names its check window on
# the root window.
i=0
while [ $i -lt 100 ]; do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        break
    fi
    sleep 0.1
    i=$((i + 1))
done
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
