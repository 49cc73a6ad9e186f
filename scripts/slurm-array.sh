#!/usr/bin/env bash
#SBATCH --job-name=ksf2tiff
#SBATCH --output=ksf2tiff-%A_%a.out
#SBATCH --cpus-per-task=4
#SBATCH --mem=2G
#SBATCH --time=02:00:00
#SBATCH --requeue
#
# Converts one folder of KSF recordings per Slurm array task.
#
#   sbatch --array=1-$(wc -l < folders.txt) scripts/slurm-array.sh [--output-root=ROOT] folders.txt [-- CONVERTER-OPTIONS...]
#
# folders.txt holds one folder per line. SLURM_ARRAY_TASK_ID counts lines
# from 1: task 1 converts the first line, task N the N-th; an empty line or a
# number past the end fails the task. Relative folders are taken from the
# job's working folder (by default the folder sbatch was called in). The
# task runs `ksf2tiff --dir=FOLDER CONVERTER-OPTIONS...` and ends with the
# converter's exit code, so `sacct` shows which folders failed. The #SBATCH
# lines above are defaults; options given to sbatch override them.
#
# --output-root=ROOT writes the folder's outputs to ROOT followed by the
# folder's absolute path (runs/day1 in /lab goes to ROOT/lab/runs/day1, made
# by the converter), as scripts/convert-many.sh does: recordings on a
# read-only share convert, and no two tasks share an output folder.
#
# A task Slurm requeues (preempted, or its node failed: --requeue above)
# runs the converter with --skip-existing: outputs get their names only once
# complete, so the requeued task keeps what the killed one finished and does
# only the work that is left. Options after -- come after it and can
# override it (--skip-existing=no).
#
# Outside Slurm the same script converts one line when SLURM_ARRAY_TASK_ID
# is set by hand:  SLURM_ARRAY_TASK_ID=3 scripts/slurm-array.sh folders.txt
#
# The converter is $KSF2TIFF, else build/bin/ksf2tiff of the checkout (beside
# this script when it is run directly, or in the folder sbatch was called in:
# sbatch runs a copy of the script from its own spool folder), else ksf2tiff
# on the PATH. Installed, where this script is in share/ksf2tiff, the
# converter at ../../bin/ksf2tiff from here comes right after the checkout's.
#
# The converter sizes its threads from the CPUs the task is granted (its
# affinity mask and cgroup quota, which Slurm sets from --cpus-per-task), not
# from the node's count: no variable has to tell it how many to use.
#
# Exit status: the converter's; 2 when the task cannot start.
set -euo pipefail

die() {
    printf 'slurm-array: %s\n' "$1" >&2
    exit 2
}

root=
case ${1-} in
    --output-root=*) root=${1#--output-root=}; shift ;;
    --output-root)
        [ $# -ge 2 ] || die "--output-root needs a folder"
        root=$2
        shift 2
        ;;
esac
[ $# -ge 1 ] || die "usage: slurm-array.sh [--output-root=ROOT] FOLDER-LIST [-- CONVERTER-OPTIONS...]"
list=$1
shift
[ "${1-}" = "--" ] && shift

task=${SLURM_ARRAY_TASK_ID-}
[[ $task =~ ^[0-9]+$ ]] && [ "$((10#$task))" -ge 1 ] ||
    die "SLURM_ARRAY_TASK_ID must be a line number from 1, not '$task' (submit with sbatch --array=1-N)"
task=$((10#$task))
[ -r "$list" ] || die "cannot read the folder list '$list'"

folder=
found=0
line_number=0
while IFS= read -r line || [ -n "$line" ]; do
    line_number=$((line_number + 1))
    if [ "$line_number" -eq "$task" ]; then
        folder=${line%$'\r'}
        found=1
        break
    fi
done <"$list"
[ "$found" = 1 ] || die "task $task: '$list' has only $line_number lines"
# An empty folder would make the converter work on the current folder.
[ -n "$folder" ] || die "task $task: line $task of '$list' is empty"

converter=${KSF2TIFF-}
if [ -z "$converter" ]; then
    here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
    for candidate in "$here/../build/bin/ksf2tiff" "$here/../../bin/ksf2tiff" \
        "${SLURM_SUBMIT_DIR:-.}/build/bin/ksf2tiff" "$(command -v ksf2tiff || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            converter=$candidate
            break
        fi
    done
fi
[ -n "$converter" ] && [ -x "$converter" ] || die "no converter found: set KSF2TIFF to the ksf2tiff to run"

resume=()
restarts=${SLURM_RESTART_COUNT:-0}
if [[ $restarts =~ ^[0-9]+$ ]] && [ "$((10#$restarts))" -gt 0 ]; then
    resume=(--skip-existing)
    printf 'slurm-array: task %d was requeued (%d), keeping finished outputs\n' "$task" "$((10#$restarts))"
fi

place=()
if [ -n "$root" ]; then
    # The folder's whole path, links resolved: one output folder per input
    # folder, whatever the spelling.
    place=(--output-dir="${root%/}/$(realpath -m -- "$folder" | sed 's|^/||')")
fi

printf 'slurm-array: task %d converts %s\n' "$task" "$folder"
exec "$converter" --dir="$folder" "${place[@]}" "${resume[@]}" "$@"
