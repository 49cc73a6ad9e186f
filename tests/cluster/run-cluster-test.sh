#!/usr/bin/env bash
# Runs scripts/slurm-array.sh under a real Slurm: starts a one-node cluster
# (munged, slurmctld, slurmd) on this machine, with a configuration of its
# own in a temporary folder and ports nothing else uses, submits job arrays
# over recordings made with ksfgen and checks what every task did.
#
#   tests/cluster/run-cluster-test.sh [BUILD-FOLDER]    (default: build/)
#
# Run 1: four folders, one a line of the folder list (one with a space in its
# name, one given by its absolute path, one holding a truncated recording):
# the good folders are converted, each task writes the converter's log to
# ksf2tiff-<job>_<task>.out, and Slurm records the damaged folder's task as
# FAILED with exit code 3 and the others as COMPLETED with 0.
# Run 2: a folder of several stacks, requeued with `scontrol requeue` once a
# stack is finished and the next one half written: the requeued task
# finishes the folder, keeps the finished stacks untouched (same inode, same
# time stamp) and says so in its log.
#
# Needs root: it installs slurm-wlm and munge when they are missing and runs
# the daemons. It stops exactly the daemons it started and removes its
# folder however it ends.
#
# Exit status: 0 when every check passed, 1 when one failed, 2 when the test
# cannot run here.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "cluster test: must run as root (it installs Slurm and runs its daemons)" >&2
    exit 2
fi

build=${1:-$KSF_ROOT/build}
converter=$build/bin/ksf2tiff
ksfgen=$build/bin/ksfgen
for tool in "$converter" "$ksfgen"; do
    if [ ! -x "$tool" ]; then
        echo "cluster test: $tool is missing: build first (./test.sh --cluster does)" >&2
        exit 2
    fi
done
# Debian's interpreter, where python3-tifffile installs; a python3 earlier
# on the PATH may lack the module.
python=/usr/bin/python3

say() { printf 'cluster test: %s\n' "$*"; }
fail() {
    printf 'cluster test: FAILED: %s\n' "$*" >&2
    exit 1
}

# Phase timings in microseconds, printed at the end.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
seconds_since() { # START-US
    local us=$(($(now_us) - $1))
    printf '%d.%01d' $((us / 1000000)) $((us % 1000000 / 100000))
}
test_start=$(now_us)
timings=()

phase_start=$(now_us)
source "$KSF_ROOT/scripts/setup.sh"
ksf_install_missing slurm-wlm munge
timings+=("install $(seconds_since "$phase_start") s")

# Whatever Slurm environment this runs in (inside a job, or with defaults
# for another cluster) must not reach our sbatch, squeue and scontrol.
unset "${!SLURM_@}" "${!SBATCH_@}" "${!SQUEUE_@}"

work=$(mktemp -d /tmp/ksf-cluster.XXXXXX)
# munged wants every folder above its socket open to all.
chmod 0711 "$work"
munged_pid=
slurmctld_pid=
slurmd_pid=
submitted=()

# Stops one daemon this script started: it is our child, so its PID cannot
# belong to anyone else until we wait for it. An ended child stays a zombie
# until then, which `kill -0` would still find.
stop_daemon() { # PID
    local pid=$1 state i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
        state=$(ps -o stat= -p "$pid" 2>/dev/null)
        [ -z "$state" ] || [[ $state == Z* ]] && break
        sleep 0.1
    done
    [ -n "$state" ] && [[ $state != Z* ]] && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

cleanup() {
    local status=$?
    set +e
    if [ ${#submitted[@]} -gt 0 ] && [ -n "$slurmctld_pid" ]; then
        # Tasks left running by a failed check would go on writing into the
        # folder removed below.
        local jobs i
        jobs=$(IFS=,; echo "${submitted[*]}")
        scancel "${submitted[@]}" 2>/dev/null
        for ((i = 0; i < 100; i++)); do
            [ -z "$(squeue -h -j "$jobs" 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    if [ "$status" -ne 0 ]; then
        # A daemon that stopped before opening its log said why on stderr.
        local name log
        for name in munged slurmctld slurmd; do
            log=$work/$name.log
            [ -s "$log" ] || log=$work/$name.stderr
            [ -s "$log" ] || continue
            echo "--- last lines of $(basename "$log") ---" >&2
            tail -n 15 "$log" >&2
        done
    fi
    stop_daemon "$slurmd_pid"
    stop_daemon "$slurmctld_pid"
    stop_daemon "$munged_pid"
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- Start the cluster -------------------------------------------------------
phase_start=$(now_us)

# munged started by hand refuses the packaged folders (they belong to the
# munge user), so it gets a root-owned folder of its own with a copy of the
# key, or a new key where munge made none.
munge_dir=$work/munge
mkdir -m 0711 "$munge_dir"
munge_socket=$munge_dir/munge.socket
if [ -r /etc/munge/munge.key ]; then
    cp /etc/munge/munge.key "$munge_dir/munge.key"
else
    mungekey --create --keyfile="$munge_dir/munge.key" 2>/dev/null ||
        dd if=/dev/urandom of="$munge_dir/munge.key" bs=1024 count=1 status=none
fi
chown root:root "$munge_dir/munge.key"
chmod 0400 "$munge_dir/munge.key"
munged -F -S "$munge_socket" --key-file="$munge_dir/munge.key" --pid-file="$munge_dir/munged.pid" \
    --log-file="$work/munged.log" --seed-file="$munge_dir/munged.seed" >"$work/munged.stderr" 2>&1 &
munged_pid=$!
for ((i = 0; i < 100; i++)); do
    [ -S "$munge_socket" ] && break
    kill -0 "$munged_pid" 2>/dev/null || fail "munged ended at start"
    sleep 0.1
done
[ -S "$munge_socket" ] || fail "munged made no socket within 10 s"

# Two ports free now; the daemons take them a moment later.
read -r ctld_port slurmd_port < <("$python" -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("", 0))
print(*(s.getsockname()[1] for s in socks))
')

node=$(hostname -s)
memory_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
mkdir "$work/state" "$work/spool"
# No cgroups, no accounting database, no mail: only what a batch job needs.
# The node's address is given so that its name need not resolve. A finished
# job stays listed by scontrol for MinJobAge seconds, long enough to check it.
cat >"$work/slurm.conf" <<EOF
ClusterName=ksftest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
MailProg=/bin/true
MinJobAge=600
KillWait=10
ReturnToService=2
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$((memory_mb * 9 / 10)) State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf

slurmctld -D -i -f "$SLURM_CONF" >"$work/slurmctld.stderr" 2>&1 &
slurmctld_pid=$!
slurmd -D -f "$SLURM_CONF" >"$work/slurmd.stderr" 2>&1 &
slurmd_pid=$!
node_state=
for ((i = 0; i < 300; i++)); do
    node_state=$(sinfo -h -N -n "$node" -o %T 2>/dev/null || true)
    [ "$node_state" = idle ] && break
    kill -0 "$slurmctld_pid" 2>/dev/null || fail "slurmctld ended at start"
    kill -0 "$slurmd_pid" 2>/dev/null || fail "slurmd ended at start"
    sleep 0.1
done
[ "$node_state" = idle ] || fail "node $node is '${node_state:-unknown}', not idle, 30 s after start"
timings+=("start $(seconds_since "$phase_start") s")
say "one-node cluster up: node $node, $(nproc) CPUs, ports $ctld_port and $slurmd_port"

# --- Helpers for the runs -----------------------------------------------------

# Submits slurm-array.sh from FOLDER (its working folder and that of the
# tasks) with the build's converter; prints the job id. The script asks for 4
# CPUs and 2 GB, which this machine need not have: sbatch options override.
submit() { # FOLDER ARRAY ARGS...
    local folder=$1 array=$2 id
    shift 2
    id=$(cd "$folder" && KSF2TIFF=$converter sbatch --parsable --cpus-per-task=1 --mem=256M \
        --array="$array" "$KSF_ROOT/scripts/slurm-array.sh" "$@") || fail "sbatch refused the job"
    echo "${id%%;*}"
}

# Waits until no task of job ID is queued, running or completing.
wait_job() { # ID LIMIT-SECONDS
    local id=$1 limit=$2 waited=0 left
    while :; do
        left=$(squeue -h -j "$id") || fail "squeue failed for job $id"
        [ -z "$left" ] && return 0
        [ "$waited" -lt "$limit" ] || fail "job $id still queued or running after $limit s: $left"
        sleep 1
        waited=$((waited + 1))
    done
}

# Reads Slurm's record of every task of job ID into task_state, task_exit
# and task_restarts, indexed by task number.
read_tasks() { # ID
    local line task
    task_state=()
    task_exit=()
    task_restarts=()
    while IFS= read -r line; do
        [[ $line =~ ArrayTaskId=([0-9]+) ]] || continue
        task=${BASH_REMATCH[1]}
        [[ $line =~ \ JobState=([A-Z_]+) ]] && task_state[task]=${BASH_REMATCH[1]}
        [[ $line =~ \ ExitCode=([0-9]+:[0-9]+) ]] && task_exit[task]=${BASH_REMATCH[1]}
        [[ $line =~ \ Restarts=([0-9]+) ]] && task_restarts[task]=${BASH_REMATCH[1]}
    done < <(scontrol -o show job "$1")
}

expect_task() { # ID TASK STATE EXIT-CODE
    [ "${task_state[$2]-}" = "$3" ] && [ "${task_exit[$2]-}" = "$4" ] ||
        fail "job $1 task $2: Slurm recorded ${task_state[$2]-no state} ${task_exit[$2]-no exit code}, expected $3 $4"
}

expect_in_file() { # FILE TEXT
    [ -f "$1" ] || fail "$1 is missing"
    grep -qF -- "$2" "$1" || fail "$1 lacks the line '$2'; it holds:
$(cat "$1")"
}

# Opens each TIFF with tifffile, a reader independent of the converter's
# libtiff, and checks its page count and size and that its last page decodes.
expect_tiffs() { # PAGES HEIGHT WIDTH FILES...
    "$python" - "$@" <<'EOF' || fail "outputs are not the TIFF files expected"
import sys, tifffile
pages, height, width = map(int, sys.argv[1:4])
for name in sys.argv[4:]:
    with tifffile.TiffFile(name) as tif:
        shapes = {page.shape for page in tif.pages}
        if len(tif.pages) != pages or shapes != {(height, width)}:
            sys.exit(f"{name}: {len(tif.pages)} pages of {shapes}, expected {pages} of {(height, width)}")
        if tif.pages[-1].asarray().shape != (height, width):
            sys.exit(f"{name}: the last page does not decode to {height} x {width}")
EOF
}

expect_no_leftovers() { # FOLDER
    local left
    left=$(find "$1" -name '*.part')
    [ -z "$left" ] || fail "temporary files left behind: $left"
}

# --- Run 1: one task per folder, one of them failing -------------------------
phase_start=$(now_us)
run1=$work/run1
folders=(first "with space" damaged last)
for f in "${folders[@]}"; do
    mkdir -p "$run1/$f"
    damage=()
    # Cut in the middle of the first frame: the converter fails the folder
    # with exit code 3.
    [ "$f" = damaged ] && damage=(--truncate=0:10)
    "$ksfgen" --out="$run1/$f/rec.ksf" --frames=3 --width=64 --height=48 "${damage[@]}" >/dev/null
done
# Relative lines are taken from the working folder; the last line is absolute.
printf '%s\n' first "with space" damaged "$run1/last" >"$run1/folders.txt"
id=$(submit "$run1" 1-4 folders.txt)
submitted+=("$id")
say "run 1: job $id, 4 tasks"
wait_job "$id" 300
read_tasks "$id"
[ ${#task_state[@]} -eq 4 ] || fail "job $id: Slurm lists ${#task_state[@]} tasks, expected 4"
for task in 1 2 3 4; do
    folder=$(sed -n "${task}p" "$run1/folders.txt")
    out=$run1/ksf2tiff-${id}_$task.out
    expect_in_file "$out" "slurm-array: task $task converts $folder"
    expect_in_file "$out" "[I] Processing '$folder/rec.ksf'"
    if [ "$folder" = damaged ]; then
        expect_task "$id" "$task" FAILED 3:0
        expect_in_file "$out" "[E] Cannot read frame for stack index 0, skipping whole file"
        expect_in_file "$out" "Exiting with error 3"
        written=$(find "$run1/damaged" -name '*.tiff')
        [ -z "$written" ] || fail "the damaged folder got outputs: $written"
    else
        expect_task "$id" "$task" COMPLETED 0:0
        expect_in_file "$out" "Finished successfully"
        outputs=()
        for frame in 1 2 3; do
            expect_in_file "$out" "[I] Successfully created file '$folder/rec_$frame.tiff'"
            outputs+=("$folder/rec_$frame.tiff")
        done
        (cd "$run1" && expect_tiffs 1 48 64 "${outputs[@]}")
    fi
done
expect_no_leftovers "$run1"
timings+=("run 1 $(seconds_since "$phase_start") s")
say "run 1 passed: 3 folders converted, the damaged one's task failed with exit code 3"

# --- Run 2: a task requeued halfway through its folder -----------------------
phase_start=$(now_us)
run2=$work/run2
stack="long stack"
frames=4
# Camera-like frames at the slowest deflate level: slow to convert, so that
# the task can be caught between two stacks.
make_stack() { # FILE
    "$ksfgen" --out="$1" --frames=$frames --width=1024 --height=1024 --pattern=natural >/dev/null
}
convert_options=(--mode=stack --tiff-compression=deflate --tiff-compression-level=12)
# The task must still have seconds of work left once its first stack is
# done, on a fast machine with many cores as on a slow one: one stack
# converted here first tells how many make about 3 s.
mkdir -p "$run2/probe" "$run2/$stack"
make_stack "$run2/probe/rec.ksf"
probe_start=$(now_us)
"$converter" --dir="$run2/probe" "${convert_options[@]}" >/dev/null || fail "the converter failed on a stack outside Slurm"
probe_us=$(($(now_us) - probe_start + 1))
rm -rf "$run2/probe"
stacks=$((1 + (3000000 + probe_us - 1) / probe_us))
((stacks >= 4)) || stacks=4
((stacks <= 40)) || stacks=40
for ((s = 1; s <= stacks; s++)); do
    make_stack "$run2/$stack/rec$s.ksf"
done
printf '%s\n' "$stack" >"$run2/folders.txt"
id=$(submit "$run2" 1 folders.txt -- "${convert_options[@]}")
submitted+=("$id")
say "run 2: job $id, one task over $stacks stacks ($((probe_us / 1000)) ms a stack outside Slurm)"

# Catch the task with at least one stack finished and the next one being
# written, its temporary file present.
shopt -s nullglob dotglob
caught=0
for ((i = 0; i < 1200; i++)); do
    finished=("$run2/$stack"/*.tiff)
    writing=("$run2/$stack"/.*.part)
    if [ ${#finished[@]} -ge 1 ] && [ ${#writing[@]} -ge 1 ]; then
        caught=1
        break
    fi
    if ((i % 10 == 9)); then
        [ -n "$(squeue -h -j "$id")" ] ||
            fail "job $id ended before it was seen between two stacks: it converted much faster than the stack outside Slurm"
    fi
    sleep 0.1
done
shopt -u nullglob dotglob
[ "$caught" = 1 ] || fail "job $id wrote no stack within 120 s"
# The finished stacks, as they are before the requeue: name, inode, mtime.
kept=$(stat -c '%n|%i|%y' "${finished[@]}")
say "run 2: requeued with ${#finished[@]} stack(s) finished and $(basename "${writing[0]}") being written"
scontrol requeue "${id}_1" || fail "scontrol requeue ${id}_1 failed"
# A requeued job may start again only once the killed run's credentials have
# expired (AuthInfo cred_expire, two minutes); it waits for that as pending.
# Moving its start to now saves the wait.
state=
for ((i = 0; i < 300; i++)); do
    read_tasks "$id"
    state=${task_state[1]-}
    [ "$state" = PENDING ] && break
    sleep 0.1
done
[ "$state" = PENDING ] || fail "job $id task 1 is ${state:-unknown} 30 s after the requeue, not PENDING"
scontrol update JobId="${id}_1" StartTime=now || fail "cannot move the requeued task's start to now"
wait_job "$id" 300

read_tasks "$id"
expect_task "$id" 1 COMPLETED 0:0
[ "${task_restarts[1]-}" = 1 ] || fail "job $id task 1 restarted ${task_restarts[1]-no} times, expected once"
out=$run2/ksf2tiff-${id}_1.out
expect_in_file "$out" "slurm-array: task 1 was requeued"
expect_in_file "$out" "Finished successfully"
now_kept=$(stat -c '%n|%i|%y' "${finished[@]}" 2>&1 || true)
[ "$now_kept" = "$kept" ] || fail "stacks finished before the requeue were written again:
before: $kept
after:  $now_kept"
outputs=()
for ((s = 1; s <= stacks; s++)); do
    output="$stack/rec$s.tiff"
    outputs+=("$output")
    if [[ $'\n'$kept == *$'\n'"$run2/$output|"* ]]; then
        expect_in_file "$out" "[I] Output file '$output' already exists, keeping it"
    else
        expect_in_file "$out" "[I] Successfully created file '$output' with $frames frame(s)"
    fi
done
(cd "$run2" && expect_tiffs $frames 1024 1024 "${outputs[@]}")
expect_no_leftovers "$run2"
timings+=("run 2 $(seconds_since "$phase_start") s")
say "run 2 passed: the requeued task kept ${#finished[@]} finished stack(s) and converted the rest"

timings+=("total $(seconds_since "$test_start") s")
say "passed; $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
