#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh             Release build in build/
#   ./test.sh --sanitize  AddressSanitizer + UBSan build in build-sanitize/
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

ksf_install_missing

build="$KSF_ROOT/build"
options=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
    build="$KSF_ROOT/build-sanitize"
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKSF_SANITIZE=ON -DKSF_BUILD_BENCH=OFF)
fi

ksf_build "$build" "${options[@]}"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
