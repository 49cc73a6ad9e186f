#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

# python3-tifffile: the tests open written files with a reader independent of libtiff.
# libdeflate-dev, libzstd-dev: the deflate and zstd codecs of compressed pages.
# parallel: scripts/convert-many.sh runs one converter per folder with GNU parallel.
# man-db: a test renders the manual page and fails on any warning.
KSF_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libdeflate-dev libzstd-dev python3 python3-tifffile parallel man-db)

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

# ksf_build <build folder> [cmake options...]
ksf_build() {
    local dir=$1
    shift
    cmake -S "$KSF_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir"
}
