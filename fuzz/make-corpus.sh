#!/usr/bin/env bash
# Regenerates the kept seed corpus in fuzz/corpus/ with ksfgen: small
# recordings (a few hundred bytes to a few KB) covering the format's versions
# and features, so that fuzzing starts from files the converter accepts.
#   fuzz/make-corpus.sh [ksfgen]      (default: build/bin/ksfgen)
# ksf_reader and ksf_convert take whole files; ksf_convert's copies carry its
# run options in the header's first reserved byte (bits 0-1: single, stack,
# big-stack, none; bit 2: full processing); md_decode takes the first frame's
# data of each recording with embedded metadata. check_outputs damages the
# outputs of its own few recordings, kept in fuzz/recordings/check_outputs:
# its seeds are their real outputs, as its program (fuzz_check_outputs from
# the same build folder as ksfgen) converts them, one per output kind.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")/.." && pwd)
ksfgen=${1:-$KSF_ROOT/build/bin/ksfgen}
corpus="$KSF_ROOT/fuzz/corpus"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name, ksf_convert options byte, ksfgen options
recordings=(
    "mono16_v9       0 --width=8 --height=6 --frames=2"
    "packed12        1 --width=8 --height=6 --frames=2 --packed"
    "aligned_v8      2 --version=8 --alignment=64 --width=8 --height=4 --frames=2 --ext-md=5"
    "legacy_v2       1 --version=2 --width=8 --height=4 --frames=2"
    "version0        0 --version=0 --width=4 --height=4 --frames=1"
    "trajectories_v5 1 --version=5 --width=8 --height=6 --frames=2 --trajectories=2 --max-trajectories=3 --max-points=3"
    "binned          2 --width=16 --height=8 --bin=2 --frames=2"
    "bayer16         5 --format=1 --color-mask=2 --bit-depth=12 --width=8 --height=6 --frames=2 --wb=1.5,1,2"
    "bayer8          4 --format=3 --color-mask=5 --bit-depth=8 --x=1 --width=8 --height=6 --frames=1"
    "rgb24           1 --format=6 --bit-depth=8 --width=6 --height=4 --frames=1"
    "mono32          0 --format=9 --bit-depth=32 --width=6 --height=4 --frames=1"
    "md_rois3        1 --flags=1 --md-rois=3 --md-roi-times --width=24 --height=8 --frames=2 --trajectories=2 --max-trajectories=2 --max-points=3"
    "md_v1           0 --flags=1 --md-rois=2 --md-version=1 --width=16 --height=6 --frames=1"
    "md_v2_packed    2 --flags=1 --md-rois=2 --md-version=2 --packed --width=16 --height=6 --frames=1"
    "md_bayer16      5 --flags=1 --md-rois=1 --format=1 --color-mask=3 --bit-depth=12 --width=8 --height=6 --frames=1"
    "md_csv_only     3 --flags=1 --md-rois=2 --width=16 --height=4 --frames=1 --trajectories=2 --max-trajectories=2 --max-points=2"
)

rm -rf "$corpus/ksf_reader" "$corpus/ksf_convert" "$corpus/md_decode"
mkdir -p "$corpus/ksf_reader" "$corpus/ksf_convert" "$corpus/md_decode"
for entry in "${recordings[@]}"; do
    read -r name options args <<<"$entry"
    # shellcheck disable=SC2086 # the options are separate words
    "$ksfgen" --out="$scratch/$name.ksf" $args
    python3 - "$scratch/$name.ksf" "$options" "$corpus" "$name" <<'PY'
import struct, sys
path, options, corpus, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = bytearray(open(path, 'rb').read())
version, = struct.unpack_from('<H', data, 4)
header_size, = struct.unpack_from('<I', data, 24)
flags = data[33]
data_size, = struct.unpack_from('<I', data, 34)
alignment, = struct.unpack_from('<H', data, 39)
padded = version >= 8 and flags & 4 and alignment > 1
record = (48 + alignment - 1) // alignment * alignment if padded else 48

frame_count, = struct.unpack_from('<I', data, 8)
at = record
for frame in range(frame_count if version >= 5 and not padded else 0):
    ext_md_size, = struct.unpack_from('<I', data, at + 38) if header_size >= 42 else (0,)
    if header_size >= 38 and data[at + 30] & 1:
        # Trajectories name ROIs 1, 2, ... as the embedded metadata numbers
        # them, so that the particle export finds their moments.
        block_size, = struct.unpack_from('<I', data, at + 34)
        block = at + header_size - block_size
        max_points, count = struct.unpack_from('<II', data, block + 4)
        stride = 14 + 5 * max_points
        for t in range(count):
            struct.pack_into('<H', data, block + 12 + t * stride, t + 1)
    at += header_size + ext_md_size + data_size

open(f'{corpus}/ksf_reader/{name}.ksf', 'wb').write(data)
converted = bytearray(data)
converted[42] = options
open(f'{corpus}/ksf_convert/{name}.ksf', 'wb').write(converted)

if version >= 3 and flags & 1:
    ext_md_size, = struct.unpack_from('<I', data, record + 38) if header_size >= 42 else (0,)
    start = record + header_size + ext_md_size  # none of them is padded
    open(f'{corpus}/md_decode/{name}.bin', 'wb').write(data[start:start + data_size])
PY
done

# name, ksfgen options: a plain recording, one with particles (the particle
# tables), colour pages, 8-bit pages and 32-bit pages.
check_recordings=(
    "mono16     --width=8 --height=6 --frames=2"
    "particles  --flags=1 --md-rois=2 --width=16 --height=6 --frames=2 --trajectories=2 --max-trajectories=2 --max-points=3"
    "rgb24      --format=6 --bit-depth=8 --width=6 --height=4 --frames=2"
    "mono8      --format=2 --bit-depth=8 --width=8 --height=4 --frames=3"
    "mono32     --format=9 --bit-depth=32 --width=6 --height=4 --frames=1"
)
recordings="$KSF_ROOT/fuzz/recordings/check_outputs"
rm -rf "$recordings" "$corpus/check_outputs"
mkdir -p "$recordings" "$corpus/check_outputs"
for entry in "${check_recordings[@]}"; do
    read -r name args <<<"$entry"
    # shellcheck disable=SC2086 # the options are separate words
    "$ksfgen" --out="$recordings/$name.ksf" $args
done
KSF_FUZZ_SEEDS_TO="$corpus/check_outputs" "$(dirname "$ksfgen")/fuzz_check_outputs"
ls -l "$corpus"/* "$recordings"
