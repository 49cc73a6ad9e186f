#!/usr/bin/env bash
# The fault probe: how many plausible faults do the tests catch?
#
#   tools/probe/run-probe.sh [--list] [--in-place] [PATTERN...]
#
# Each fault is tools/probe/faults/<name>.patch, a diff `git apply` takes at
# the top of the checkout, headed by "# <what it breaks>" and optionally
# "# suite: tsan" (only ThreadSanitizer can see it) or "# equivalent: <why>"
# (it changes no behaviour: run, but left out of the score). One at a time,
# each is applied, built, the whole suite run up to its first failure, and
# taken out again, also on Ctrl+C. The table says caught (with the first
# failing test), survived, does not apply or does not build; the score is
# caught of the non-equivalent faults that applied and built.
#
# Faults are planted in a git worktree of HEAD, build-probe/tree, kept so
# that its builds stay incremental (build-probe/release: Release without
# benchmarks; build-probe/tsan: the threaded test programs under
# ThreadSanitizer); this checkout stays free, but tests must be committed to
# count. --in-place plants them here instead (builds in build-probe/in-place),
# on a clean checkout only.
#
#   PATTERN   only the faults whose names match (a shell pattern; a plain
#             word matches anywhere in the name)
#   --list    the faults and what they break; nothing is run
#
# Results: build-probe/results.tsv and a log per fault in build-probe/logs
# (KSF_PROBE_DIR names another folder).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
faults_dir=$root/tools/probe/faults
probe=${KSF_PROBE_DIR:-$root/build-probe}
source "$root/scripts/setup.sh"

list=0
in_place=0
patterns=()
while [ $# -gt 0 ]; do
    case $1 in
    --list) list=1 ;;
    --in-place) in_place=1 ;;
    -h | --help)
        sed -n '2,27s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    -*)
        echo "run-probe: unknown option '$1' (see --help)" >&2
        exit 2
        ;;
    *) patterns+=("$1") ;;
    esac
    shift
done

# The value of header line "# KEY: value" of a fault file, or nothing.
header() {
    sed -n "/^#/!q; s/^# $2: *//p" "$1" | head -n 1
}
description() {
    sed -n '1s/^# *//p' "$1"
}
suite_of() {
    local suite
    suite=$(header "$1" suite)
    echo "${suite:-release}"
}

selected=()
for file in "$faults_dir"/*.patch; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .patch)
    if [ ${#patterns[@]} -gt 0 ]; then
        match=0
        for pattern in "${patterns[@]}"; do
            [[ $pattern == *[\*\?\[]* ]] || pattern="*$pattern*"
            # shellcheck disable=SC2053 # the pattern is meant to match as one
            [[ $name == $pattern ]] && match=1
        done
        [ $match = 1 ] || continue
    fi
    selected+=("$file")
done
if [ ${#selected[@]} -eq 0 ]; then
    echo "run-probe: no fault matches in $faults_dir" >&2
    exit 2
fi

if [ $list = 1 ]; then
    for file in "${selected[@]}"; do
        name=$(basename "$file" .patch)
        mark=$(suite_of "$file")
        [ -n "$(header "$file" equivalent)" ] && mark="$mark, equivalent"
        printf '%-44s %-20s %s\n' "$name" "($mark)" "$(description "$file")"
    done
    exit 0
fi

nice_run() {
    nice -n "${KSF_PROBE_NICE:-10}" "$@"
}

mkdir -p "$probe/logs"
if [ $in_place = 1 ]; then
    source_tree=$root
    builds=$probe/in-place
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        echo "run-probe: the checkout has uncommitted changes, which the faults would be mixed" >&2
        echo "into; commit or stash them, or run without --in-place (a worktree of HEAD)" >&2
        exit 2
    fi
else
    source_tree=$probe/tree
    builds=$probe
    head=$(git -C "$root" rev-parse HEAD)
    if ! git -C "$source_tree" rev-parse --git-dir >/dev/null 2>&1; then
        rm -rf "$source_tree"
        git -C "$root" worktree prune
        git -C "$root" worktree add --detach "$source_tree" "$head" >/dev/null
    else
        # Only files that differ are touched, so the builds stay incremental.
        git -C "$source_tree" reset -q --hard
        git -C "$source_tree" checkout -q --detach "$head"
        git -C "$source_tree" clean -fdq
    fi
fi

# The fault in the tree now, taken out on every way out of this script.
planted=
take_out() {
    [ -n "$planted" ] || return 0
    if ! git -C "$source_tree" apply -R "$planted" || ! git -C "$source_tree" diff --quiet; then
        if [ $in_place = 1 ]; then
            echo "run-probe: could not take $planted out again: see git diff in $source_tree" >&2
            planted=
            return 1
        fi
        git -C "$source_tree" reset -q --hard
    fi
    planted=
}
trap 'take_out' EXIT
trap 'take_out; echo "run-probe: interrupted" >&2; exit 130' INT TERM

# build <suite>: configures once, then builds what the suite runs.
build() {
    local dir=$builds/$1
    if [ "$1" = tsan ]; then
        [ -f "$dir/build.ninja" ] || cmake -S "$source_tree" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DKSF_TSAN=ON -DKSF_BUILD_BENCH=OFF >/dev/null
        nice_run cmake --build "$dir" --target "${KSF_TSAN_PROGRAMS[@]}"
    else
        [ -f "$dir/build.ninja" ] || cmake -S "$source_tree" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DKSF_BUILD_BENCH=OFF >/dev/null
        nice_run cmake --build "$dir"
    fi
}

# run_suite <suite>: the whole suite, ending at the first failure. A hang
# fails its test at the time-out.
run_suite() {
    local options=(--stop-on-failure --output-on-failure --timeout 600 -j"$(nproc)")
    if [ "$1" = tsan ]; then
        nice_run bash -c 'source "$1"; shift; ksf_tsan_ctest "$@"' _ "$root/scripts/setup.sh" \
            "$builds/tsan" "${options[@]}"
    else
        (cd "$builds/release" && nice_run ctest "${options[@]}")
    fi
}

# The test that failed first in log $1, in the order the tests ended.
first_failure() {
    sed -En 's/^.* Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' "$1" | head -n 1
}

# Without the faults every test must pass, or a caught fault means nothing.
suites=()
for file in "${selected[@]}"; do
    suite=$(suite_of "$file")
    [[ " ${suites[*]} " == *" $suite "* ]] || suites+=("$suite")
done
for suite in "${suites[@]}"; do
    log=$probe/logs/baseline-$suite.log
    echo "run-probe: $suite build and suite without faults ($log)"
    if ! { build "$suite" && run_suite "$suite"; } >"$log" 2>&1; then
        echo "run-probe: the $suite suite fails without any fault; see $log" >&2
        exit 1
    fi
done

results=$probe/results.tsv
printf 'fault\tsuite\tresult\tseconds\tfirst failing test\tdescription\n' >"$results"
caught=0 survived=0 equivalent=0 unapplied=0 unbuilt=0 misjudged=0
started=$SECONDS
for file in "${selected[@]}"; do
    name=$(basename "$file" .patch)
    suite=$(suite_of "$file")
    why=$(header "$file" equivalent)
    log=$probe/logs/$name.log
    began=$SECONDS
    failed_test=
    if ! git -C "$source_tree" apply --check "$file" >"$log" 2>&1; then
        result="does not apply"
        unapplied=$((unapplied + 1))
    else
        git -C "$source_tree" apply "$file"
        planted=$file
        if ! build "$suite" >>"$log" 2>&1; then
            result="does not build"
            unbuilt=$((unbuilt + 1))
        elif run_suite "$suite" >>"$log" 2>&1; then
            if [ -n "$why" ]; then
                result="equivalent"
                equivalent=$((equivalent + 1))
            else
                result="SURVIVED"
                survived=$((survived + 1))
            fi
        else
            failed_test=$(first_failure "$log")
            if [ -n "$why" ]; then
                # Marked equivalent, yet a test tells it apart: the mark is wrong.
                result="CAUGHT, marked equivalent"
                misjudged=$((misjudged + 1))
            else
                result="caught"
                caught=$((caught + 1))
            fi
        fi
        take_out
    fi
    seconds=$((SECONDS - began))
    printf '%-44s %-7s %-26s %4ds  %s\n' "$name" "$suite" "$result" "$seconds" "$failed_test"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$suite" "$result" "$seconds" "$failed_test" \
        "$(description "$file")" >>"$results"
done

scored=$((caught + survived))
echo
printf 'run-probe: %d of %d faults caught' "$caught" "$scored"
[ "$scored" -gt 0 ] && printf ' (%s %%)' "$(awk -v c="$caught" -v s="$scored" 'BEGIN { printf "%.1f", 100 * c / s }')"
printf '; %d equivalent, %d did not apply, %d did not build' "$equivalent" "$unapplied" "$unbuilt"
[ "$misjudged" -gt 0 ] && printf '; %d marked equivalent but caught' "$misjudged"
printf '; %d min %d s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60))
echo "run-probe: results in $results, logs in $probe/logs"
