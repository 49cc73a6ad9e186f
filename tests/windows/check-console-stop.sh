#!/usr/bin/env bash
# Ctrl+C reaches ksf2tiff.exe's console handler under Wine and stops the run
# as it does on Linux: the frame in hand is finished, a stack in progress is
# removed, the files of single mode made so far stay, nothing temporary is
# left, exit code 3. (A second Ctrl+C, which ends the run at once, is not
# checked here: two SIGINTs sent together arrive as one, and one sent later
# races with the end of the run.)
#
# A Windows test cannot send the event itself (Wine's GenerateConsoleCtrlEvent
# does not reach another process), but Wine turns a SIGINT sent to the
# process into CTRL_C_EVENT, so the check runs from here.
#
# Usage: tests/windows/check-console-stop.sh <windows build> <linux build>
# (WINEPREFIX and a running Wine server as ./test.sh --windows sets them up).
set -euo pipefail

windows_build=$(cd "$1" && pwd)
linux_build=$(cd "$2" && pwd)
converter="$windows_build/bin/ksf2tiff.exe"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 60 packed frames of 2048 x 2048: about a second of work under Wine, so the
# request lands in the middle of the recording.
frames=60
mkdir "$work/recording"
"$linux_build/bin/ksfgen" --out="$work/recording/a.ksf" --frames=$frames --width=2048 --height=2048 --packed \
    >/dev/null

failures=0
fail() {
    echo "[stop] $case_name: $*" >&2
    failures=$((failures + 1))
}

# Converts a copy of the recording in `mode`, waits until a file matching
# `started` (a glob) exists in the folder, sends SIGINT, and leaves the exit
# code in $rc, the output in $out and $err (CR removed) and the folder's
# names, sorted byte-wise, in $left.
run_and_stop() {
    local mode=$1 started=$2
    folder="$work/$case_name"
    mkdir "$folder"
    ln "$work/recording/a.ksf" "$folder/a.ksf"
    (cd "$folder" && exec wine "$converter" --mode="$mode" >"$work/$case_name.out" 2>"$work/$case_name.err") &
    local pid=$! seen=0
    for _ in $(seq 1000); do
        if compgen -G "$folder/$started" >/dev/null; then
            seen=1
            break
        fi
        sleep 0.01
    done
    [ $seen = 1 ] || fail "no '$started' appeared"
    kill -INT $pid 2>/dev/null || true
    rc=0
    wait $pid || rc=$?
    out=$(tr -d '\r' <"$work/$case_name.out")
    err=$(tr -d '\r' <"$work/$case_name.err")
    left=$(cd "$folder" && ls -A | LC_ALL=C sort | tr '\n' ' ')
}

case_name=stack
run_and_stop stack '.a.tiff.ksf2tiff-*.part'
[ $rc = 3 ] || fail "exit code $rc, not 3"
[ "$err" = "[E] Processing aborted" ] || fail "standard error: '$err'"
grep -qx '>>> Processing abort requested' <<<"$out" || fail "no '>>> Processing abort requested'"
grep -qx "\[I\] Removed output file './a.tiff'" <<<"$out" || fail "the stack was not removed"
[ "$left" = "a.ksf " ] || fail "left in the folder: $left"

case_name=single
run_and_stop single 'a_1.tiff'
[ $rc = 3 ] || fail "exit code $rc, not 3"
[ "$err" = "[E] Processing aborted" ] || fail "standard error: '$err'"
made=$(grep -c "^\[I\] Successfully created file './a_" <<<"$out" || true)
if [ "$made" -lt 1 ] || [ "$made" -ge $frames ]; then
    fail "$made of $frames frames written"
fi
expected="a.ksf $(for n in $(seq "$made"); do printf 'a_%s.tiff\n' "$n"; done | LC_ALL=C sort | tr '\n' ' ')"
[ "$left" = "$expected" ] || fail "left in the folder: $left (expected the $made frames written)"

if [ $failures -gt 0 ]; then
    exit 1
fi
echo "[stop] Ctrl+C under Wine: the stack in progress removed, the frames written in single mode kept; exit code 3"
