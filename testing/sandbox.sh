#!/bin/sh
# Runs one test binary in a private System V IPC namespace, so that tests
# running side by side never share semaphores or segments and leave none
# behind. Without the right to make one (not root), the test runs as it is
# and tests that need isolation skip themselves.
if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
    CSP11_IPC_SANDBOX=1 exec unshare --ipc -- "$@"
fi
exec "$@"
