#!/usr/bin/env bash
# Starts one Windows test program under Wine for ctest, both to list its
# tests and to run one of them:
#
#   tests/windows/run-test.sh <wine loader> <program.exe> [arguments...]
#
# Wine's own messages are off (WINEDEBUG=-all: they would mix with the
# converter's messages that the tests compare), so a program that Wine ended
# before it wrote a line leaves ctest nothing to show but "Failed". When the
# program fails, this says how it ended and what else Wine was running, so
# that the CI log alone tells a start that went wrong from a failed test.
set -uo pipefail
wine=$1
shift

started=$(date +%s%N)
"$wine" "$@"
status=$?
[ "$status" -eq 0 ] && exit 0

elapsed=$((($(date +%s%N) - started) / 1000000))
{
    echo
    echo "[run-test] $* ended with exit status $status after $elapsed ms under $wine"
    if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
        echo "[run-test] (Wine was killed by signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128))))"
    fi
    # The loader execs its preloader from its own folder; without it a start
    # can fail at random with status 1 and no output (see
    # scripts/setup-windows.sh).
    preloader=$wine-preloader
    [[ $wine == *64 ]] || preloader=${wine%/*}/wine-preloader
    if [ ! -x "$preloader" ]; then
        echo "[run-test] $preloader is not there (or cannot run): Wine starts programs without it"
    fi
    echo "[run-test] Windows programs running now:"
    ps -eo pid,etimes,args 2>/dev/null | awk 'NR > 1 && tolower($3) ~ /\.exe$/ { print "[run-test]   " $0 }'
} >&2
exit "$status"
