#!/usr/bin/env bash
# Whether every planted fault still applies to the tree:
#
#   tools/probe/check-patches.sh
#
# A change that moves the code a fault patch breaks makes the patch stale,
# and the probe then silently plants nothing there. ./test.sh runs this
# check (seconds), so a change refreshes the patches it makes stale in the
# same commit. Prints each stale patch; exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "check-patches: not a git checkout, nothing checked" >&2
    exit 0
fi
stale=0
count=0
for patch in tools/probe/faults/*.patch; do
    count=$((count + 1))
    if ! git apply --check -- "$patch" 2>/dev/null; then
        echo "check-patches: $patch no longer applies: refresh it to plant the same fault in the code as it is now" >&2
        stale=$((stale + 1))
    fi
done
if [ "$stale" -gt 0 ]; then
    echo "check-patches: $stale of $count fault patches are stale" >&2
    exit 1
fi
echo "check-patches: all $count fault patches apply"
