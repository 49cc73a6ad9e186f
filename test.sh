#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh             Release build in build/, and a check that every
#                         fault patch of tools/probe still applies
#   ./test.sh --sanitize  AddressSanitizer + UBSan build in build-sanitize/
#   ./test.sh --tsan      ThreadSanitizer build in build-tsan/: the test
#                         programs of the threaded code only
#   ./test.sh --cluster   Release build in build/, then scripts/slurm-array.sh
#                         under a one-node Slurm started on this machine
#                         (root only; see tests/cluster/run-cluster-test.sh)
#   ./test.sh --windows   Windows cross build in build-windows/ (MinGW-w64),
#                         its tests under Wine, the Linux build in build/
#                         for a comparison of both converters' files, Ctrl+C
#                         sent to the Windows converter, and the ZIP for
#                         Windows users (scripts/setup-windows.sh prepares
#                         the compilers, Wine and the libraries)
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

# imagemagick: the compressed-output tests open deflate pages with a second
# reader besides libtiff and tifffile.
# imagej, xvfb, xauth: the stack-metadata tests run ImageJ itself, headless
# under a virtual display; gdal-bin and libtiff-tools: gdalinfo and tiffinfo
# must open every file written with metadata. python3-pytest, python3-dask,
# python3-xarray: the Python module's tests use the real libraries.
ksf_install_missing imagemagick imagej xvfb xauth gdal-bin libtiff-tools python3-pytest python3-dask python3-xarray

build="$KSF_ROOT/build"
options=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
--sanitize)
    build="$KSF_ROOT/build-sanitize"
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKSF_SANITIZE=ON -DKSF_BUILD_BENCH=OFF)
    ;;
--tsan)
    build="$KSF_ROOT/build-tsan"
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKSF_TSAN=ON -DKSF_BUILD_BENCH=OFF)
    ;;
--cluster)
    # The plain run's build; its tests are left to the plain run.
    ksf_build "$build" "${options[@]}"
    exec "$KSF_ROOT/tests/cluster/run-cluster-test.sh" "$build"
    ;;
--windows)
    source "$KSF_ROOT/scripts/setup-windows.sh"
    ksf_timed "setup" ksf_setup_windows
    windows="$KSF_ROOT/build-windows"
    ksf_timed "windows build" ksf_build "$windows" -DCMAKE_TOOLCHAIN_FILE="$KSF_MINGW_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DKSF_BUILD_BENCH=OFF
    # The Linux converter, whose files the Windows one must match.
    ksf_timed "linux build" ksf_build "$build" "${options[@]}"
    # One Wine server with its services for the whole run, stopped however
    # the run ends (see ksf_windows_wine_start for why it must come first).
    trap ksf_windows_wine_stop EXIT
    ksf_timed "wine start" ksf_windows_wine_start
    # Every check runs, so that one failure does not hide another; the run
    # fails if any did.
    failed=0
    (cd "$windows" && ksf_timed "windows tests" ctest --output-on-failure -j"$(nproc)") || failed=1
    ksf_timed "compare with linux" "$KSF_ROOT/tests/windows/compare-with-linux.sh" "$build" "$windows" || failed=1
    ksf_timed "ctrl+c" "$KSF_ROOT/tests/windows/check-console-stop.sh" "$windows" "$build" || failed=1
    rm -f "$windows"/ksf2tiff-*-win64.zip
    if (cd "$windows" && ksf_timed "zip" cpack -G ZIP >/dev/null); then
        ksf_timed "zip contents" "$KSF_ROOT/tests/windows/check-zip.sh" "$windows"/ksf2tiff-*-win64.zip || failed=1
    else
        failed=1
    fi
    exit $failed
    ;;
esac

if [ "${1:-}" != "--tsan" ]; then
    ksf_build "$build" "${options[@]}"
    cd "$build"
    ctest --output-on-failure -j"$(nproc)"
    # Every planted fault still plants its fault: a change that makes a
    # patch stale refreshes it in the same commit (docs/DEVELOPING.md).
    if [ -z "${1:-}" ]; then
        "$KSF_ROOT/tools/probe/check-patches.sh"
    fi
    exit 0
fi

cmake -S "$KSF_ROOT" -B "$build" -G Ninja "${options[@]}"
cmake --build "$build" --target "${KSF_TSAN_PROGRAMS[@]}"
ksf_tsan_ctest "$build" --output-on-failure -j"$(nproc)"
