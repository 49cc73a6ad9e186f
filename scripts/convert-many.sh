#!/usr/bin/env bash
# Converts many folders of KSF recordings, one ksf2tiff per folder, several
# at a time with GNU parallel, and names the folders that failed.
#
#   scripts/convert-many.sh [-j N] [--skip-existing] [--output-root=ROOT] FOLDER... [-- CONVERTER-OPTIONS...]
#   find runs -name '*.ksf' -printf '%h\n' | sort -u | scripts/convert-many.sh [-j N] [-- CONVERTER-OPTIONS...]
#
# Folders come from the command line or, when none is given there, from
# standard input, one per line. Every folder is converted by its own
# `ksf2tiff --dir=FOLDER CONVERTER-OPTIONS...`; each line of its output is
# prefixed with the folder and a tab. The converter is $KSF2TIFF, or else
# build/bin/ksf2tiff of the checkout this script lives in, or else
# ../../bin/ksf2tiff from here (installed, this script is in share/ksf2tiff).
#
# --skip-existing resumes an interrupted batch: every converter keeps the
# outputs already there (complete, since they get their names only once
# whole) and writes the rest.
#
# --output-root=ROOT writes each folder's outputs to ROOT followed by the
# folder's absolute path (runs/day1 in /lab goes to ROOT/lab/runs/day1, made
# by the converter), so recordings on a read-only share convert and two
# folders never share an output folder.
#
# Exit status: 0 when every folder converted, 1 when any failed (they are
# listed on standard error with their exit codes), 2 for a usage error or a
# missing tool.
set -euo pipefail

usage() {
    sed -n '2,27s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

die() {
    printf 'convert-many: %s\n' "$1" >&2
    exit 2
}

# Every converter runs a worker thread per core already, so by default only
# half as many conversions as cores run side by side.
jobs=50%
folders=()
options=()
resume=()
root=
while [ $# -gt 0 ]; do
    case $1 in
        -j | --jobs)
            [ $# -ge 2 ] || die "$1 needs a number"
            jobs=$2
            shift 2
            ;;
        -j* ) jobs=${1#-j}; shift ;;
        --jobs=*) jobs=${1#--jobs=}; shift ;;
        -h | --help) usage; exit 0 ;;
        --skip-existing) resume=(--skip-existing); shift ;;
        --output-root)
            [ $# -ge 2 ] || die "$1 needs a folder"
            root=$2
            shift 2
            ;;
        --output-root=*) root=${1#--output-root=}; shift ;;
        --)
            shift
            options=("$@")
            break
            ;;
        *)
            folders+=("$1")
            shift
            ;;
    esac
done
[[ $jobs =~ ^[1-9][0-9]*%?$ ]] || die "the number of jobs must be a positive number or percentage of the cores, not '$jobs'"

if [ ${#folders[@]} -eq 0 ]; then
    [ -t 0 ] && die "no folders given (on the command line or standard input); see --help"
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [ -n "$line" ] && folders+=("$line")
    done
fi
[ ${#folders[@]} -gt 0 ] || die "no folders given"

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
converter=${KSF2TIFF:-$here/../build/bin/ksf2tiff}
if [ -z "${KSF2TIFF:-}" ] && [ ! -x "$converter" ] && [ -x "$here/../../bin/ksf2tiff" ]; then
    converter=$here/../../bin/ksf2tiff
fi
[ -x "$converter" ] || die "no converter at '$converter': build the project or set KSF2TIFF"
command -v parallel >/dev/null 2>&1 ||
    die "GNU parallel is missing: install the Debian package 'parallel' (scripts/setup.sh does)"

# The job log is this run's own: runs side by side never share a file.
work=$(mktemp -d "${TMPDIR:-/tmp}/convert-many.XXXXXXXX")
trap 'rm -rf -- "$work"' EXIT

# parallel rewrites the job log as it starts; created beforehand, the log is
# there to read even when parallel ends before writing it, and its folders
# are then reported as not run.
: >"$work/jobs"

# Folders (with their output folders) go to parallel NUL-separated and the
# command is quoted word by word (-q), so no folder name or option is ever
# read by a shell.
jobargs=()
place=()
if [ -n "$root" ]; then
    for f in "${folders[@]}"; do
        # The folder's whole path, links resolved: one output folder per
        # input folder, whatever the spelling.
        jobargs+=("$f" "${root%/}/$(realpath -m -- "$f" | sed 's|^/||')")
    done
    place=(--output-dir={2})
else
    jobargs=("${folders[@]}")
fi
status=0
printf '%s\0' "${jobargs[@]}" |
    parallel --null --quote --max-args "$(( ${#place[@]} + 1 ))" --jobs "$jobs" --tagstring {1} \
        --joblog "$work/jobs" "$converter" --dir={1} "${place[@]}" "${resume[@]}" "${options[@]}" || status=$?

# The log's rows carry the input position (Seq), the exit value and the
# signal of each job; a folder without a row never ran.
declare -A exitOf=()
while IFS=$'\t' read -r seq _host _start _runtime _send _receive exitval signal _command; do
    [[ $seq =~ ^[0-9]+$ ]] || continue
    if [ "$signal" != 0 ]; then
        exitOf[$seq]="signal $signal"
    else
        exitOf[$seq]="exit $exitval"
    fi
done <"$work/jobs"

failed=()
for i in "${!folders[@]}"; do
    result=${exitOf[$((i + 1))]:-not run}
    [ "$result" = "exit 0" ] || failed+=("$result: ${folders[$i]}")
done

if [ ${#failed[@]} -gt 0 ]; then
    printf 'convert-many: %d of %d folders failed:\n' ${#failed[@]} ${#folders[@]} >&2
    printf '  %s\n' "${failed[@]}" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    # parallel failed although every job reported success (for example it
    # was interrupted): do not claim success.
    printf 'convert-many: GNU parallel ended with status %d\n' "$status" >&2
    exit 1
fi
printf 'convert-many: all %d folders converted\n' ${#folders[@]}
