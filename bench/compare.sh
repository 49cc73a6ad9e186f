#!/usr/bin/env bash
# Times ksf2tiff beside two floors and a peer, on recordings made with ksfgen:
#   cp        copy of the input to a fresh name: the kernel's in-kernel copy,
#             less than any converter that reads and writes the same bytes;
#   dd bs=8M  the same bytes read and written through user space;
#   tifffile  Debian's python3-tifffile writing the same pages (count, size,
#             sample type) after reading the recording from disk with numpy:
#             bench/compare_tifffile.py, which also tells how it gets them.
#             Its times include the interpreter's start and imports (0.3 to
#             0.4 s here), which is all one sees of it at small scales.
# The compression cases (6, 7) time ksf2tiff's lossless TIFF compressions
# beside tifffile writing deflate pages with the predictor and beside
# zstd -3 -T2 of the whole recording, on camera-like frames (ksfgen
# --pattern); the table then tells each output's size.
# Case 8 times --tiff-metadata=imagej and ome beside the same conversion
# without metadata, on the recordings of its targets (1 GiB of 128 frames of
# 2048 x 2048, 20000 frames of 64 x 64): at most 2 % and 5 % added.
# Each case is one hyperfine run (a warm-up run, outputs removed before every
# run), because timings on a shared VM drift by tens of percent from one run
# to the next: only figures of the same run are compared. Peak memory comes
# from one more run of each ksf2tiff command under /usr/bin/time -v, which is
# also the check that the command works and writes what the peer writes.
#
# Usage: bench/compare.sh [--scale N] [--runs N] [--cases LIST] [--out FILE]
#                         [--ksf2tiff PATH] [--ksfgen PATH] [--keep-going]
# Quick smoke test: bench/compare.sh --scale 64 --runs 2
set -euo pipefail

ROOT=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
KSF2TIFF=$ROOT/build/bin/ksf2tiff
KSFGEN=$ROOT/build/bin/ksfgen
CHUNK_COPY=$ROOT/build/bin/chunk_copy
USER_COPY=$ROOT/build/bin/user_copy
HELPER=$ROOT/bench/compare_tifffile.py
# A pyenv or venv python3 earlier on PATH lacks Debian's tifffile.
PYTHON=/usr/bin/python3
SCALE=1
RUNS=5
CASES=1,2,3,4,5,6,7,8,9,10,11,12,13
OUT=
KEEP_GOING=0

usage() {
    cat <<'EOF'
Usage: bench/compare.sh [options]

Times ksf2tiff beside cp and dd bs=8M of the input and beside tifffile writing
the same pages, one hyperfine run per case, and prints a markdown table:
median seconds, ratio to cp in the same run, ratio of each ksf2tiff command to
"cp -r of its output" (the same bytes read and written as the converter
writes them, copied from a copy kept aside), ksf2tiff's peak resident memory,
microseconds per frame for the small-frame case, and the size of what each
command writes (MiB and per cent of the input).

Cases (recordings made with ksfgen):
  1  2048 x 2048 16-bit frames, 1 GiB (128 frames): --mode=stack, big-stack, single,
     beside one copy_file_range per frame from the recording's offsets to a
     stack's (bench/chunk_copy.cpp)
  2  2048 x 2048 12-bit packed frames, about 1 GiB (171 frames): --mode=stack
  3  2048 x 2048, embedded metadata with four 12-bit packed ROIs and trajectory
     blocks, about 1 GiB (171 frames): --mode=stack --csv-particles
  4  64 x 64 16-bit frames, 20000 and 2000 of them: --mode=stack
  5  2048 x 2048 Bayer RGGB 12-bit, 1 GiB (128 frames): --mode=stack --tiff-opt-full
  6  2048 x 2048 12-bit in 16-bit samples, 1 GiB (128 frames), ksfgen --pattern=natural
     (smooth pictures with shot noise): --mode=stack uncompressed and with
     --tiff-compression=deflate, zstd and lzw, beside tifffile writing deflate
     pages with the predictor (maxworkers=2) and zstd -3 -T2 of the recording
  7  the same with --pattern=particles (small spots on a dark background)
  8  the recording report and the frame table, on 2048 x 2048 16-bit frames,
     1 GiB (128 frames) and 20000 frames of 64 x 64: --info, --info=json
     (nothing written), and --mode=stack without and with --csv-frames
  9  --mode=stack without metadata and with --tiff-metadata=imagej and ome, on
     2048 x 2048 16-bit frames, 1 GiB (128 frames), and on 20000 frames of 64 x 64,
     uncompressed and with --tiff-compression=deflate
 10  proof of the outputs on 2048 x 2048 16-bit frames, 1 GiB (128 frames):
     --mode=stack without and with --verify and --manifest, the same with
     --tiff-compression=deflate without and with --verify, --check of a
     converted copy, and the SHA-256 of the recording and its stack on two
     threads (openssl dgst), the floor of --manifest
 11  outputs next to the recording against --output-dir on the same file system:
     --mode=stack on 1 GiB of 2048 x 2048 and on 20000 frames of 64 x 64, and
     --mode=single on 2000 frames of 64 x 64
 12  readers of the stacks (converted once, outside the timing): on 20000 frames
     of 64 x 64, tifffile opening the --tiff-metadata=ome, imagej and plain
     stacks and reading series 0, beside numpy.fromfile of the pixel bytes and
     Python's start with numpy and tifffile imported; ImageJ 1.53t opening the
     imagej stack (the whole process, and its own time to open the file as a
     macro logs it, printed after the table); on 1 GiB of 2048 x 2048 frames,
     tifffile.memmap of the ome stack and a sum of its last page
 13  the Python module (bench/compare_python.py, its own table printed after
     this one): rec[i] of 64 x 64 frames, asarray() of 1 GiB plain and 12-bit
     packed recordings beside numpy.fromfile of the file, to_dask().mean on 1
     and 2 threads, and per pixel format asarray() beside converting with
     ksf2tiff and reading the stack with tifffile

Options:
  --scale N        divide the frame counts by N (default 1; --scale 64 for a smoke test)
  --runs N         hyperfine runs per command (default 5)
  --cases LIST     cases to run, e.g. 1,4 (default 1,2,3,4,5,6,7,8,9,10,11,12,13)
  --out FILE       also write the table to FILE
  --ksf2tiff PATH  converter (default build/bin/ksf2tiff of this checkout)
  --ksfgen PATH    generator (default build/bin/ksfgen of this checkout)
  --keep-going     go on with the next case when one fails (exit 1 at the end)
  -h, --help       this text

Needs hyperfine, time (/usr/bin/time), python3-numpy, python3-tifffile and
zstd; run as root, it installs the missing ones with apt-get. With
libtiff-tools (tiffcp) the samples of the zstd and LZW pages are checked too;
without it only their page count, shape and Compression tag (tifffile
decodes neither without imagecodecs).

Recordings and outputs live in a temporary folder under ${TMPDIR:-/tmp},
removed on exit: at scale 1 it holds up to about 4 GiB at once (case 5: 1 GiB
in, 3 GiB of RGB pages out).
At scale 1 expect some minutes per case on 2 cores.
EOF
}

die() {
    echo "compare.sh: $*" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    opt=$1
    value=
    case $opt in
        --*=*) value=${opt#*=}; opt=${opt%%=*} ;;
        --scale | --runs | --cases | --out | --ksf2tiff | --ksfgen)
            [ $# -ge 2 ] || die "$opt needs a value"
            value=$2
            shift ;;
    esac
    case $opt in
        --scale) SCALE=$value ;;
        --runs) RUNS=$value ;;
        --cases) CASES=$value ;;
        --out) OUT=$value ;;
        --ksf2tiff) KSF2TIFF=$value ;;
        --ksfgen) KSFGEN=$value ;;
        --keep-going) KEEP_GOING=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; die "unknown option '$1'" ;;
    esac
    shift
done

[[ $SCALE =~ ^[1-9][0-9]*$ ]] || die "--scale needs a whole number of 1 or more, not '$SCALE'"
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs needs a whole number of 1 or more, not '$RUNS'"
read -r -a CASE_LIST <<<"${CASES//,/ }"
[ ${#CASE_LIST[@]} -gt 0 ] || die "--cases needs at least one case"
for c in "${CASE_LIST[@]}"; do
    [[ $c =~ ^([1-9]|1[0-3])$ ]] || die "unknown case '$c' in --cases (1 to 13)"
done
for tool in "$KSF2TIFF" "$KSFGEN"; do
    [ -x "$tool" ] || die "$tool is not an executable; build it first (cmake --build build --target ksf2tiff ksfgen)"
done
if [[ ,$CASES, == *,1,* ]] && ! [ -x "$CHUNK_COPY" ]; then
    die "$CHUNK_COPY is not an executable; build it first (cmake --build build --target chunk_copy)"
fi
KSF2TIFF=$(realpath -- "$KSF2TIFF")
KSFGEN=$(realpath -- "$KSFGEN")
if [ -n "$OUT" ]; then
    OUT=$(realpath -m -- "$OUT")
    if ! [ -d "$(dirname -- "$OUT")" ] || ! [ -w "$(dirname -- "$OUT")" ]; then
        die "cannot write $OUT"
    fi
fi

# The installer the build scripts use, asked for this script's packages only
# (the build's own packages are not needed to run the binaries).
# shellcheck source-path=SCRIPTDIR source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
# shellcheck disable=SC2034 # read by ksf_install_missing
KSF_PACKAGES=()
ksf_install_missing hyperfine time python3-numpy python3-tifffile zstd openssl python3-dask
# Case 12 runs Debian's ImageJ without a display.
case ",$CASES," in
    *,12,*) ksf_install_missing imagej xvfb xauth ;;
esac
"$PYTHON" -c 'import numpy, tifffile' 2>/dev/null || die "$PYTHON cannot import numpy and tifffile"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ksf-compare.XXXXXX")
cleanup() { rm -rf -- "$WORK"; }
trap cleanup EXIT
# Ctrl+C reaches hyperfine and the converter too; the exit runs the clean-up.
trap 'exit 130' INT
trap 'exit 143' TERM
ROWS=$WORK/rows.tsv
: >"$ROWS"
# Lines printed after the table (figures no hyperfine row holds).
NOTES=$WORK/notes.md
: >"$NOTES"

# The compression cases' tifffile peer and a reader of the Compression tags,
# on top of compare_tifffile.py's reading of the recording.
# Arguments: the folder of compare_tifffile.py, then "write IN.ksf OUT" or
# "compression FILE...".
ZLIB_PEER=$WORK/compare_zlib.py
cat >"$ZLIB_PEER" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import tifffile
import compare_tifffile

if sys.argv[2] == "write":
    # Strips of about 256 KiB, as ksf2tiff cuts them.
    rec = compare_tifffile.Recording(sys.argv[3])
    tifffile.imwrite(sys.argv[4], rec.pages(), photometric="minisblack", compression="zlib", predictor=True,
                     maxworkers=2, rowsperstrip=max(1, 256 * 1024 // (2 * rec.width)))
else:
    codes = set()
    for path in sys.argv[3:]:
        with tifffile.TiffFile(path) as tif:
            codes.update(int(page.compression) for page in tif.pages)
    print(",".join(str(c) for c in sorted(codes)))
EOF

q() { printf '%q' "$1"; }

# Frames of a case at the chosen scale: rounded, at least 1.
scaled() { echo $(( ($1 + SCALE / 2) / SCALE > 0 ? ($1 + SCALE / 2) / SCALE : 1 )); }

# Size of a file for the case labels.
human_size() {
    awk -v b="$(stat -c %s -- "$1")" 'BEGIN {
        if (b >= 2^30) printf "%.2f GiB", b / 2^30; else if (b >= 2^20) printf "%.1f MiB", b / 2^20;
        else printf "%.0f KiB", b / 2^10 }'
}

# The commands of the case being built; parallel arrays, one entry per command.
# C_SIZE: bytes the command writes, C_INSIZE: bytes of its input.
C_LABEL=() C_NAME=() C_KIND=() C_CMD=() C_FRAMES=() C_REF=() C_RSS=() C_SIZE=() C_INSIZE=()
# C_FLOOR: for a ksf2tiff command, the index of "cp of its output", the
# floor of a converter that writes those bytes; empty otherwise.
C_FLOOR=()
# Checks of a command's output after it ran alone (see check_output): what
# to check (tiff, zst or nothing), the expected Compression tag, how to read
# the samples, the output, and the pages it must hold.
C_CHECK=() C_TAG=() C_READER=() C_OUT=() C_PAGES=()
# ksf2tiff commands with their peer: index of the peer, input folder, peer
# output, whether the samples must match.
P_K=() P_T=() P_DIR=() P_OUT=() P_VALUES=() P_CSV=() P_FRAMES=()
CASE_DIRS=()

new_case() {
    C_LABEL=() C_NAME=() C_KIND=() C_CMD=() C_FRAMES=() C_REF=() C_RSS=() C_SIZE=() C_INSIZE=() C_FLOOR=()
    C_CHECK=() C_TAG=() C_READER=() C_OUT=() C_PAGES=()
    REFERENCE=
    P_K=() P_T=() P_DIR=() P_OUT=() P_VALUES=() P_CSV=() P_FRAMES=()
    CASE_DIRS=()
    CASE_WORK=$WORK/case$1
    mkdir -p -- "$CASE_WORK/out"
}

# add LABEL NAME KIND FRAMES_FOR_US_PER_FRAME COMMAND
add() {
    C_LABEL+=("$1") C_NAME+=("$2") C_KIND+=("$3") C_FRAMES+=("$4") C_CMD+=("$5") C_RSS+=("")
    C_REF+=("$CP_INDEX") C_SIZE+=("") C_INSIZE+=("$INPUT_BYTES") C_FLOOR+=("")
    C_CHECK+=("") C_TAG+=("") C_READER+=("") C_OUT+=("") C_PAGES+=("")
}

# expect CHECK TAG READER OUTPUT: the checks of the command added last.
expect() {
    local i=$((${#C_CMD[@]} - 1))
    C_CHECK[i]=$1 C_TAG[i]=$2 C_READER[i]=$3 C_OUT[i]=$4 C_PAGES[i]=$FRAMES
}

# The arguments, each quoted for bash and preceded by a space.
quoted() {
    local a
    for a in "$@"; do printf ' %q' "$a"; done
}

# input ID FRAMES SMALL KSFGEN_ARGS...: makes a recording, adds its cp and dd
# rows and sets LABEL, DIR, FRAMES and FRAMES_US (the frames when µs per frame
# are wanted). Each recording has a folder of its own: ksf2tiff converts
# every recording of a folder.
input() {
    local id=$1 frames=$2 small=$3
    shift 3
    DIR=$CASE_WORK/in${#CASE_DIRS[@]}
    FRAMES=$frames
    mkdir -p -- "$DIR"
    CASE_DIRS+=("$DIR")
    echo "== making $id: ksfgen --frames=$frames $*"
    "$KSFGEN" --out="$DIR/x.ksf" --frames="$frames" "$@"
    INPUT_BYTES=$(stat -c %s -- "$DIR/x.ksf")
    FRAMES_US=
    [ "$small" = 1 ] && FRAMES_US=$frames
    LABEL="$id: $frames frames, $(human_size "$DIR/x.ksf")"
    CP_INDEX=${#C_CMD[@]}
    local out=$CASE_WORK/out/${DIR##*/}
    add "$LABEL" "cp" cp "$FRAMES_US" "cp -- $(q "$DIR/x.ksf") $(q "$out.cp.ksf")"
    add "$LABEL" "dd bs=8M" dd "$FRAMES_US" "dd if=$(q "$DIR/x.ksf") of=$(q "$out.dd.ksf") bs=8M status=none"
}

# pair PEER_MODE VALUES CSV KSF2TIFF_ARGS...: a ksf2tiff command on the last
# input and tifffile writing the same pages. VALUES=1: the samples must match.
pair() {
    local mode=$1 values=$2 csv=$3
    shift 3
    local args
    args=$(quoted "$@")
    local peer_out=$CASE_WORK/out/${DIR##*/}.peer-$mode
    [ "$mode" = single ] || peer_out+=.tiff
    P_K+=("${#C_CMD[@]}")
    add "$LABEL" "ksf2tiff $*" ksf2tiff "$FRAMES_US" "$(q "$KSF2TIFF") --dir=$(q "$DIR")$args"
    P_T+=("${#C_CMD[@]}")
    add "$LABEL" "tifffile $mode" tifffile "$FRAMES_US" \
        "$(q "$PYTHON") $(q "$HELPER") write --mode $mode $(q "$DIR/x.ksf") $(q "$peer_out")"
    P_DIR+=("$DIR") P_OUT+=("$peer_out") P_VALUES+=("$values") P_CSV+=("$csv") P_FRAMES+=("$FRAMES")
}

# solo TAG READER KSF2TIFF_ARGS...: a ksf2tiff command on the last input,
# checked on its own (check_output): Compression tag TAG, samples read by
# READER.
solo() {
    local tag=$1 reader=$2
    shift 2
    add "$LABEL" "ksf2tiff $*" ksf2tiff "$FRAMES_US" "$(q "$KSF2TIFF") --dir=$(q "$DIR")$(quoted "$@")"
    expect tiff "$tag" "$reader" "$DIR"
}

# plain KSF2TIFF_ARGS...: a ksf2tiff command on the last input, timed beside
# the others, its output not checked.
plain() {
    add "$LABEL" "ksf2tiff $*" ksf2tiff "$FRAMES_US" "$(q "$KSF2TIFF") --dir=$(q "$DIR")$(quoted "$@")"
}

# The compression cases' commands on the last input: ksf2tiff without
# compression (the reference the other pages must equal, itself equal to
# what tifffile reads from the recording), with each compression, tifffile
# writing deflate pages with the predictor, and zstd of the whole recording.
# Compression tags: 1 none, 8 Adobe Deflate, 50000 ZSTD, 5 LZW.
compression_commands() {
    solo 1 reference --mode=stack
    solo 8 tifffile --mode=stack --tiff-compression=deflate
    solo 50000 libtiff --mode=stack --tiff-compression=zstd
    solo 5 libtiff --mode=stack --tiff-compression=lzw
    local peer_out=$CASE_WORK/out/${DIR##*/}.peer-zlib.tiff
    add "$LABEL" "tifffile stack zlib+predictor" tifffile "$FRAMES_US" \
        "$(q "$PYTHON") $(q "$ZLIB_PEER") $(q "$ROOT/bench") write $(q "$DIR/x.ksf") $(q "$peer_out")"
    expect tiff 8 tifffile "$peer_out"
    local zst=$CASE_WORK/out/${DIR##*/}.ksf.zst
    add "$LABEL" "zstd -3 -T2" zstd "$FRAMES_US" "zstd -q -f -3 -T2 -o $(q "$zst") -- $(q "$DIR/x.ksf")"
    expect zst "" "" "$zst"
}

# Removes every output of the case: the converter writes next to its input,
# or (case 9) into a folder under the case's output folder.
clear_command() {
    local cmd d
    cmd="rm -rf -- $(q "$CASE_WORK/out") && mkdir -- $(q "$CASE_WORK/out")"
    for d in "${CASE_DIRS[@]}"; do
        cmd+=" && find $(q "$d") -maxdepth 1 -type f ! -name x.ksf -delete"
    done
    echo "$cmd"
}

# tiff_summary VALUES FILE...: the helper's one-line summary of the pages.
tiff_summary() {
    local flags=()
    [ "$1" = 1 ] && flags=(--values)
    shift
    "$PYTHON" "$HELPER" summary "${flags[@]}" "$@"
}

# Bytes on disk after a command ran alone: everything in the case's output
# folder and beside the recordings but the recordings.
output_bytes() {
    find "$CASE_WORK/out" "${CASE_DIRS[@]}" -type f ! -name x.ksf -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'
}

# run_checked I: runs command I once; a ksf2tiff command under
# /usr/bin/time -v, which gives its peak memory.
run_checked() {
    local i=$1 log=$CASE_WORK/check.log rss
    if [ "${C_KIND[$i]}" != ksf2tiff ]; then
        bash -c "${C_CMD[$i]}" >"$log" 2>&1 && return 0
        tail -n 20 -- "$log" >&2
        echo "FAILED: ${C_CMD[$i]}" >&2
        return 1
    fi
    if ! /usr/bin/time -v -o "$CASE_WORK/time.txt" bash -c "${C_CMD[$i]}" >"$log" 2>&1; then
        tail -n 20 -- "$log" >&2
        grep -E 'Command exited|Command terminated|Exit status' -- "$CASE_WORK/time.txt" >&2 || true
        echo "FAILED: ${C_CMD[$i]}" >&2
        return 1
    fi
    rss=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$CASE_WORK/time.txt")
    [ -n "$rss" ] || { echo "FAILED: no peak memory in /usr/bin/time's report" >&2; return 1; }
    C_RSS[i]=$rss
    stash_outputs "$i"
}

# stash_outputs I: keeps a copy of what ksf2tiff command I wrote (its
# outputs beside the recordings and in the case's output folder), outside
# everything the timing clears: "cp of its output" copies it again.
stash_outputs() {
    local i=$1 stash=$CASE_WORK/stash/$1 d n=0
    rm -rf -- "$stash"
    for d in "${CASE_DIRS[@]}" "$CASE_WORK/out"; do
        mkdir -p -- "$stash/$n"
        find "$d" -maxdepth 1 -type f ! -name x.ksf -exec cp -t "$stash/$n" -- {} +
        [ -d "$d" ] && find "$d" -mindepth 1 -maxdepth 1 -type d -exec cp -r -t "$stash/$n" -- {} +
        n=$((n + 1))
    done
}

# After the checks: two floors per ksf2tiff command, the same bytes read and
# written as the converter writes them: "cp -r of its output" (cp's copy in
# the kernel) and "user-space copy of its output" (bench/user_copy.cpp: read
# and write through one buffer, as a writer holding the bytes does), timed
# with the others.
add_floors() {
    local i count=${#C_CMD[@]}
    for ((i = 0; i < count; i++)); do
        [ "${C_KIND[$i]}" = ksf2tiff ] && [ -d "$CASE_WORK/stash/$i" ] || continue
        # A command that writes nothing (--info, --check) has no such floor.
        [ -n "$(find "$CASE_WORK/stash/$i" -type f -print -quit)" ] || continue
        local floor=$CASE_WORK/out/floor$i
        C_FLOOR[i]=${#C_CMD[@]}
        add "${C_LABEL[$i]}" "cp -r of the output of: ${C_NAME[$i]}" floor "${C_FRAMES[$i]}" \
            "mkdir -p -- $(q "$floor") && cp -r -- $(q "$CASE_WORK/stash/$i")/. $(q "$floor")"
        # Beside the same input as its command.
        C_SIZE[${C_FLOOR[$i]}]=${C_SIZE[$i]}
        C_REF[${C_FLOOR[$i]}]=${C_REF[$i]}
        C_INSIZE[${C_FLOOR[$i]}]=${C_INSIZE[$i]}
        if [ -x "$USER_COPY" ]; then
            local user=${#C_CMD[@]}
            add "${C_LABEL[$i]}" "user-space copy of the output of: ${C_NAME[$i]}" floor "${C_FRAMES[$i]}" \
                "$(q "$USER_COPY") $(q "$CASE_WORK/stash/$i") $(q "$CASE_WORK/out/user$i")"
            C_SIZE[user]=${C_SIZE[$i]}
            C_REF[user]=${C_REF[$i]}
            C_INSIZE[user]=${C_INSIZE[$i]}
        fi
    done
}

# same_pages WHAT NAME_A SUMMARY_A NAME_B SUMMARY_B: fails saying WHAT and
# showing both unless the two summaries of pages agree.
same_pages() {
    [ "$3" = "$5" ] && return 0
    echo "FAILED: $1" >&2
    echo "  $2: $3" >&2
    echo "  $4: $5" >&2
    return 1
}

# Runs every ksf2tiff command once under /usr/bin/time -v (exit code 0, peak
# memory), then its peer, and compares what the two wrote.
check_case() {
    local clear i k t ours theirs csvs
    clear=$(clear_command)
    for i in "${!P_K[@]}"; do
        k=${P_K[$i]} t=${P_T[$i]}
        bash -c "$clear"
        echo "== checking: ${C_NAME[$k]}"
        run_checked "$k" || return 1
        C_SIZE[k]=$(output_bytes)
        shopt -s nullglob
        local written=("${P_DIR[$i]}"/*.tiff)
        csvs=("${P_DIR[$i]}"/*.csv)
        shopt -u nullglob
        [ ${#written[@]} -gt 0 ] || { echo "FAILED: ${C_NAME[$k]} wrote no TIFF file" >&2; return 1; }
        ours=$(tiff_summary "${P_VALUES[$i]}" "${written[@]}")
        if [ "${P_CSV[$i]}" = 1 ] && [ ${#csvs[@]} -ne "${P_FRAMES[$i]}" ]; then
            echo "FAILED: ${C_NAME[$k]} wrote ${#csvs[@]} particle files for ${P_FRAMES[$i]} frames" >&2
            return 1
        fi
        # At most one output on disk at a time (3 GiB for case 5 at scale 1).
        bash -c "$clear"
        run_checked "$t" || return 1
        C_SIZE[t]=$(output_bytes)
        if [ -d "${P_OUT[$i]}" ]; then
            theirs=$(tiff_summary "${P_VALUES[$i]}" "${P_OUT[$i]}"/*.tiff)
        else
            theirs=$(tiff_summary "${P_VALUES[$i]}" "${P_OUT[$i]}")
        fi
        same_pages "ksf2tiff and tifffile wrote different pages" "${C_NAME[$k]}" "$ours" "${C_NAME[$t]}" "$theirs" ||
            return 1
        echo "   ksf2tiff: $ours; peak RSS $((C_RSS[k] / 1024)) MiB"
        echo "   tifffile: $theirs"
    done
    bash -c "$clear"
}

# check_output I: checks what command I wrote, right after it ran alone.
#   tiff  the Compression tag of every page, then the samples: "reference"
#         takes them as the case's reference (the uncompressed pages, which
#         must hold C_PAGES pages), "tifffile" reads them with tifffile,
#         "libtiff" decompresses them with tiffcp (libtiff-tools) first, or
#         without tiffcp compares page count, shape and type only;
#   zst   decompresses the file and compares it with the recording.
check_output() {
    local i=$1 files got want
    case ${C_CHECK[$i]} in
        "") return 0 ;;
        zst)
            if ! zstd -q -d -c -- "${C_OUT[$i]}" | cmp -s -- - "${CASE_DIRS[-1]}/x.ksf"; then
                echo "FAILED: ${C_NAME[$i]} does not decompress to the recording" >&2
                return 1
            fi
            echo "   decompresses to the recording"
            return 0 ;;
    esac
    shopt -s nullglob
    if [ -d "${C_OUT[$i]}" ]; then files=("${C_OUT[$i]}"/*.tiff); else files=("${C_OUT[$i]}"); fi
    shopt -u nullglob
    [ ${#files[@]} -gt 0 ] || { echo "FAILED: ${C_NAME[$i]} wrote no TIFF file" >&2; return 1; }
    got=$("$PYTHON" "$ZLIB_PEER" "$ROOT/bench" compression "${files[@]}")
    if [ "$got" != "${C_TAG[$i]}" ]; then
        echo "FAILED: ${C_NAME[$i]} wrote pages with Compression tag $got, not ${C_TAG[$i]}" >&2
        return 1
    fi
    want=$REFERENCE
    case ${C_READER[$i]} in
        reference)
            REFERENCE=$(tiff_summary 1 "${files[@]}")
            if [[ $REFERENCE != "${C_PAGES[$i]} pages of "* ]]; then
                echo "FAILED: ${C_NAME[$i]} wrote $REFERENCE; ${C_PAGES[$i]} pages expected" >&2
                return 1
            fi
            echo "   $REFERENCE"
            return 0 ;;
        tifffile) got=$(tiff_summary 1 "${files[@]}") ;;
        libtiff)
            if command -v tiffcp >/dev/null; then
                tiffcp -c none "${files[@]}" "$CASE_WORK/decompressed.tiff"
                got=$(tiff_summary 1 "$CASE_WORK/decompressed.tiff")
                rm -f -- "$CASE_WORK/decompressed.tiff"
            else
                got=$(tiff_summary 0 "${files[@]}")
                want=${REFERENCE%, samples *}
                echo "   (tiffcp missing, install libtiff-tools to compare samples too)"
            fi ;;
    esac
    same_pages "${C_NAME[$i]} wrote other pages than ksf2tiff without compression" \
        "${C_NAME[$i]}" "$got" reference "$want" || return 1
    echo "   $got"
}

# Runs every command not run by check_case once, alone: the size of what it
# writes, a ksf2tiff command's peak memory, and its checks.
check_others() {
    local clear i
    clear=$(clear_command)
    for i in "${!C_CMD[@]}"; do
        [ -z "${C_SIZE[$i]}" ] || continue
        bash -c "$clear"
        echo "== checking: ${C_NAME[$i]}"
        run_checked "$i" || return 1
        C_SIZE[i]=$(output_bytes)
        check_output "$i" || return 1
    done
    bash -c "$clear"
}

time_case() {
    local json=$CASE_WORK/hyperfine.json i
    # bash: the commands are quoted with printf %q.
    local args=(--shell=bash --runs "$RUNS" --warmup 1 --prepare "$(clear_command)" --export-json "$json")
    for i in "${!C_CMD[@]}"; do
        args+=(--command-name "${C_LABEL[$i]%%,*}: ${C_NAME[$i]}" "${C_CMD[$i]}")
    done
    echo "== timing"
    hyperfine "${args[@]}"
    # One row per command: label, name, kind, median, cp's median, RSS, frames,
    # output and input bytes.
    local median cp_median floor_median
    for i in "${!C_CMD[@]}"; do
        read -r median cp_median floor_median < <("$PYTHON" -c '
import json, sys
results = json.load(open(sys.argv[1]))["results"]
floor = results[int(sys.argv[4])]["median"] if sys.argv[4] else ""
print(results[int(sys.argv[2])]["median"], results[int(sys.argv[3])]["median"], floor)' \
            "$json" "$i" "${C_REF[$i]}" "${C_FLOOR[$i]}")
        [ -n "$cp_median" ] || { echo "FAILED: no medians in $json" >&2; return 1; }
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${C_LABEL[$i]}" "${C_NAME[$i]}" "${C_KIND[$i]}" \
            "$median" "$cp_median" "${C_RSS[$i]}" "${C_FRAMES[$i]}" "${C_SIZE[$i]}" "${C_INSIZE[$i]}" \
            "$floor_median" >>"$ROWS"
    done
    bash -c "$(clear_command)"
}

SIDE=2048
run_case() {
    new_case "$1"
    case $1 in
        13)
            # Timed by its own script, which has no command for hyperfine: its
            # table goes under this one.
            "$PYTHON" "$ROOT/bench/compare_python.py" --bin "$(dirname -- "$KSF2TIFF")" \
                --python "$(dirname -- "$(dirname -- "$KSF2TIFF")")/python" --scale "$SCALE" --runs "$RUNS" \
                >>"$NOTES"
            rm -rf -- "$CASE_WORK"
            return 0 ;;
        1)
            input "1 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            pair stack 1 0 --mode=stack
            pair big-stack 1 0 --mode=big-stack
            pair single 1 0 --mode=single
            # The kernel's copy of each frame's pixels at the recording's
            # offsets, as the converter copies large plain frames.
            add "$LABEL" "copy_file_range per frame at the recording's offsets" chunks "$FRAMES_US" \
                "$(q "$CHUNK_COPY") $(q "$DIR/x.ksf") $(q "$CASE_WORK/out/${DIR##*/}.chunks")" ;;
        2)
            input "2 2048x2048 12-bit packed" "$(scaled 171)" 0 --width=$SIDE --height=$SIDE --packed
            pair stack 1 0 --mode=stack ;;
        3)
            # Three tracked particles a frame (ksfgen's default trajectories,
            # named after the frame's ROIs), exported with their moments.
            input "3 2048x2048 4 ROIs 12-bit packed" "$(scaled 171)" 0 --width=$SIDE --height=$SIDE \
                --packed --md-rois=4 --trajectories
            pair stack 1 1 --mode=stack --csv-particles ;;
        4)
            input "4 64x64 16-bit" "$(scaled 20000)" 1 --width=64 --height=64
            pair stack 1 0 --mode=stack
            input "4 64x64 16-bit" "$(scaled 2000)" 1 --width=64 --height=64
            pair stack 1 0 --mode=stack ;;
        5)
            # The peer's colour pages come from a cheaper demosaic: only page
            # count, size and type are compared.
            input "5 2048x2048 Bayer RGGB 12-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE \
                --format=1 --color-mask=2 --bit-depth=12 --wb=1.8,1,1.5
            pair rgb 0 0 --mode=stack --tiff-opt-full ;;
        6 | 7)
            local pattern=natural
            [ "$1" = 7 ] && pattern=particles
            input "$1 2048x2048 12-bit $pattern" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE --bit-depth=12 \
                --pattern=$pattern
            compression_commands ;;
        8)
            # What the report and the frame table cost: the report reads the
            # records alone; the table's rows are written while the stack is.
            input "8 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            plain --info
            plain --info=json
            plain --mode=stack
            plain --mode=stack --csv-frames
            input "8 64x64 16-bit" "$(scaled 20000)" 1 --width=64 --height=64
            plain --info
            plain --info=json
            plain --mode=stack
            plain --mode=stack --csv-frames ;;
        9)
            # The pages must be those written without metadata, as tifffile
            # reads them through the series the metadata describes.
            input "9 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            local k
            for k in 9a 9b; do
                if [ $k = 9b ]; then
                    input "9 64x64 16-bit" "$(scaled 20000)" 1 --width=64 --height=64
                fi
                solo 1 reference --mode=stack
                solo 1 tifffile --mode=stack --tiff-metadata=imagej
                solo 1 tifffile --mode=stack --tiff-metadata=ome
                solo 8 tifffile --mode=stack --tiff-compression=deflate
                solo 8 tifffile --mode=stack --tiff-compression=deflate --tiff-metadata=imagej
                solo 8 tifffile --mode=stack --tiff-compression=deflate --tiff-metadata=ome
            done ;;
        10)
            input "10 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            plain --mode=stack
            plain --mode=stack --verify
            plain --mode=stack --manifest
            plain --mode=stack --tiff-compression=deflate
            plain --mode=stack --tiff-compression=deflate --verify
            # --check needs the outputs in place: a folder of its own, not
            # cleared between runs, converted once here.
            local checked=$CASE_WORK/checked
            mkdir -p -- "$checked"
            ln -- "$DIR/x.ksf" "$checked/x.ksf"
            "$KSF2TIFF" --dir="$checked" --mode=stack >/dev/null 2>&1
            add "$LABEL" "ksf2tiff --mode=stack --check" ksf2tiff "$FRAMES_US" \
                "$(q "$KSF2TIFF") --dir=$(q "$checked") --mode=stack --check"
            # The floor of --manifest: the SHA-256 of the recording and of
            # its stack with libcrypto, one thread each, as the converter
            # hashes them.
            add "$LABEL" "SHA-256 of recording and stack, 2 threads (openssl dgst)" floor "$FRAMES_US" \
                "openssl dgst -sha256 $(q "$checked/x.ksf") >/dev/null & openssl dgst -sha256 $(q "$checked/x.tiff") >/dev/null; wait" ;;
        11)
            # Outputs in a folder of their own (--output-dir, on the same file
            # system) against outputs next to the recording: large frames,
            # many small pages, and many small files.
            local outdir=$CASE_WORK/out/elsewhere
            input "11 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            plain --mode=stack
            plain --mode=stack --output-dir="$outdir"
            input "11 64x64 16-bit" "$(scaled 20000)" 1 --width=64 --height=64
            plain --mode=stack
            plain --mode=stack --output-dir="$outdir"
            input "11 64x64 16-bit" "$(scaled 2000)" 1 --width=64 --height=64
            plain --mode=single
            plain --mode=single --output-dir="$outdir" ;;
        12)
            # The stacks are converted once, in folders the timing leaves
            # alone; the commands only read them.
            input "12 64x64 16-bit" "$(scaled 20000)" 1 --width=64 --height=64
            local readers=$CASE_WORK/readers kind
            for kind in ome imagej none; do
                mkdir -p -- "$readers/$kind"
                ln -- "$DIR/x.ksf" "$readers/$kind/x.ksf"
                "$KSF2TIFF" --dir="$readers/$kind" --mode=stack --tiff-metadata=$kind >/dev/null 2>&1
            done
            local count=$((FRAMES * 64 * 64))
            add "$LABEL" "python3 importing numpy and tifffile" floor "$FRAMES_US" \
                "$(q "$PYTHON") -c 'import numpy, tifffile'"
            add "$LABEL" "python3: numpy.fromfile of the ome stack's pixel bytes" floor "$FRAMES_US" \
                "$(q "$PYTHON") -c 'import sys, numpy; a = numpy.fromfile(sys.argv[1], dtype=\"<u2\", offset=8, count=$count); assert a.size == $count' $(q "$readers/ome/x.tiff")"
            for kind in ome imagej none; do
                add "$LABEL" "tifffile: open + series[0].asarray(), $kind stack" reader "$FRAMES_US" \
                    "$(q "$PYTHON") -c 'import sys, tifffile; a = tifffile.TiffFile(sys.argv[1]).series[0].asarray(); assert a.shape == ($FRAMES, 64, 64)' $(q "$readers/$kind/x.tiff")"
            done
            local macro=$CASE_WORK/open.ijm ij=/usr/share/java/ij.jar
            cat >"$macro" <<'IJM'
t0 = getTime();
open(getArgument());
t1 = getTime();
setSlice(nSlices);
if (lengthOf(getMetadata("Label")) == 0)
    exit("no slice label");
print("opened in " + (t1 - t0) + " ms: " + nSlices + " slices, labels shown");
IJM
            add "$LABEL" "ImageJ 1.53t: open the imagej stack (the whole process)" reader "$FRAMES_US" \
                "xvfb-run -a java -jar $ij -batch $(q "$macro") $(q "$readers/imagej/x.tiff") | grep -q 'labels shown'"
            # ImageJ's own time, as its macro logs it: a few runs, min and median.
            local runs=() run
            for run in 1 2 3 4 5; do
                echo "== ImageJ's own time, run $run"
                runs+=("$(xvfb-run -a java -jar $ij -batch "$macro" "$readers/imagej/x.tiff" 2>&1 |
                    sed -n 's/^opened in \([0-9]*\) ms.*/\1/p')")
            done
            echo "ImageJ 1.53t opening the imagej stack of $FRAMES pages of 64 x 64, its own time from a macro:" \
                "$(printf '%s\n' "${runs[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "min %d ms, median %d ms", v[1], v[int((NR + 1) / 2)] }')" \
                >>"$NOTES"
            input "12 2048x2048 16-bit" "$(scaled 128)" 0 --width=$SIDE --height=$SIDE
            mkdir -p -- "$readers/big"
            ln -- "$DIR/x.ksf" "$readers/big/x.ksf"
            "$KSF2TIFF" --dir="$readers/big" --mode=stack --tiff-metadata=ome >/dev/null 2>&1
            add "$LABEL" "tifffile.memmap of the ome stack, sum of its last page" reader "$FRAMES_US" \
                "$(q "$PYTHON") -c 'import sys, tifffile; m = tifffile.memmap(sys.argv[1], mode=\"r\"); assert m.shape == ($FRAMES, $SIDE, $SIDE); m[-1].sum()' $(q "$readers/big/x.tiff")" ;;
    esac
    check_case
    check_others
    add_floors
    time_case
    rm -rf -- "$CASE_WORK"
}

FAILED=()
for c in "${CASE_LIST[@]}"; do
    echo "=== case $c"
    # A subshell outside any condition, so that set -e still stops the case
    # at its first failing command.
    set +e
    (
        set -e
        run_case "$c"
    )
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
        [ $rc -ge 128 ] && exit $rc
        echo "=== case $c FAILED (exit code $rc)" >&2
        FAILED+=("$c")
        [ "$KEEP_GOING" = 1 ] || break
    fi
done

TABLE=$WORK/table.md
{
    commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')
    echo "$KSF2TIFF (checkout $commit), scale $SCALE, $RUNS runs, $(hyperfine --version)," \
        "tifffile $("$PYTHON" -c 'import tifffile; print(tifffile.__version__)'), $(nproc) cores," \
        "$(date -u +%Y-%m-%dT%H:%MZ)"
    echo
    echo "| case | command | median (s) | ratio to cp | ratio to cp of its output | ksf2tiff peak RSS (MiB) | µs per frame | output MiB (% of input) |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' '{
        rss = $6 == "" ? "" : sprintf("%.1f", $6 / 1024)
        us = $7 == "" ? "" : sprintf("%.1f", $4 * 1e6 / $7)
        size = $8 == "" || $9 == "" ? "" : sprintf("%.1f (%.1f %%)", $8 / 2^20, 100 * $8 / $9)
        floor = $10 == "" ? "" : sprintf("%.2f", $4 / $10)
        printf "| %s | %s | %.4f | %.2f | %s | %s | %s | %s |\n", $1, $2, $4, $4 / $5, floor, rss, us, size
    }' "$ROWS"
    if [ -s "$NOTES" ]; then
        echo
        cat -- "$NOTES"
    fi
} >"$TABLE"
echo
cat -- "$TABLE"
[ -z "$OUT" ] || cp -- "$TABLE" "$OUT"
if [ ${#FAILED[@]} -gt 0 ]; then
    echo "compare.sh: failed case(s): ${FAILED[*]}" >&2
    exit 1
fi
