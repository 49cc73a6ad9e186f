#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

# python3-tifffile: the tests open written files with a reader independent of libtiff.
# libdeflate-dev, libzstd-dev: the deflate and zstd codecs of compressed pages.
# libssl-dev: SHA-256 (libcrypto) of the manifest.
# parallel: scripts/convert-many.sh runs one converter per folder with GNU parallel.
# man-db: a test renders the manual page and fails on any warning.
# pybind11-dev, python3-dev: the Python module (import ksf2tiff).
KSF_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libdeflate-dev libzstd-dev libssl-dev python3 python3-tifffile parallel man-db pybind11-dev python3-dev)

ksf_install_missing() {
    local missing=()
    local p
    for p in "${KSF_PACKAGES[@]}" "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them as root with:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# ksf_build <build folder> [cmake options...] [-- targets...]
# Without targets, everything is built; the configuration is the same either
# way, so a later full build reuses what a partial one compiled.
ksf_build() {
    local dir=$1
    shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        options+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    cmake -S "$KSF_ROOT" -B "$dir" -G Ninja "${options[@]}"
    if [ ${#targets[@]} -gt 0 ]; then
        cmake --build "$dir" --target "${targets[@]}"
    else
        cmake --build "$dir"
    fi
}

# The programs that exercise threads, the ones a ThreadSanitizer build makes
# (./test.sh --tsan, the fault probe): the thread pool and task sets, the
# log, the frame lock, the frame processor and TIFF writer, the signal
# thread, and the converter end to end (its stop requests included).
KSF_TSAN_PROGRAMS=(test_bitmap test_common test_frame test_framedecode test_tiff test_signals test_app test_color)

# ksf_tsan_ctest <build folder> [ctest options...]
# Runs every test of KSF_TSAN_PROGRAMS in a ThreadSanitizer build of them.
ksf_tsan_ctest() (
    local build=$1
    shift
    cd "$build"
    # Every test of those programs, picked by the executable that runs it:
    # the other programs are not built there, so their tests would only fail.
    local selected
    selected=$(ctest --show-only=json-v1 | python3 -c '
import json, os, sys
wanted = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
print(",".join(str(i) for i, t in enumerate(tests, 1)
               if t.get("command") and os.path.basename(t["command"][0]) in wanted))
' "${KSF_TSAN_PROGRAMS[@]}")
    if [ -z "$selected" ]; then
        echo "No tests found for ${KSF_TSAN_PROGRAMS[*]}" >&2
        return 1
    fi
    # A race fails its test at once; the converter started by the end-to-end
    # tests inherits this and exits non-zero on a report.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    # GCC 12's ThreadSanitizer cannot lay out its shadow memory under the
    # strongest address randomisation some kernels use; without randomisation
    # it always can. Where the personality cannot be changed, run as is.
    local norandom=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        norandom=(setarch "$(uname -m)" -R)
    fi
    "${norandom[@]}" ctest -I "0,0,0,$selected" "$@"
)
