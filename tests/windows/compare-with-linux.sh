#!/usr/bin/env bash
# The Windows converter (under Wine) and the Linux one, run on the same
# recordings with the same options, must agree: the same exit code, the same
# messages after start-up, TIFF files equal byte for byte and particle CSV
# files equal once the Windows line ends (CR LF) are read as LF.
#
#   tests/windows/compare-with-linux.sh <linux build> <windows build>
#
# ./test.sh --windows runs it after the Windows tests, with its Wine server
# already up; alone it starts Wine for every run (slower, same result).
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 <linux build folder> <windows build folder>" >&2
    exit 2
fi
KSF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# WINEPREFIX and WINEDEBUG as the Windows tests have them.
source "$KSF_ROOT/scripts/setup-windows.sh"

linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
ksfgen=$linux/bin/ksfgen
for f in "$ksfgen" "$linux/bin/ksf2tiff" "$windows/bin/ksf2tiff.exe"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ksf2tiff-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

# name | ksfgen options | converter options
cases=(
    "mono-stack|--frames=4 --width=320 --height=240|--mode=stack"
    "mono-single|--frames=3 --width=100 --height=30 --format=2|--mode=single"
    "packed12-bigstack|--frames=3 --width=256 --height=64 --packed|--mode=big-stack"
    "rois-csv|--flags=1 --md-rois=3 --width=48 --height=16 --frames=3 --trajectories=3 --max-trajectories=3 --max-points=2|--mode=stack --csv-particles"
    "bayer-full|--format=1 --color-mask=2 --width=128 --height=64 --frames=2 --wb=2,1,3|--mode=stack --tiff-opt-full"
    "deflate|--pattern=natural --width=256 --height=256 --frames=3|--mode=stack --tiff-compression=deflate"
    "zstd|--pattern=natural --width=256 --height=256 --frames=3|--mode=stack --tiff-compression=zstd --tiff-compression-level=5"
    "lzw|--pattern=particles --width=256 --height=128 --frames=2|--mode=single --tiff-compression=lzw"
    "damaged|--frames=4 --width=64 --height=48 --truncate=2:100|--mode=stack"
)

# The log after the start-up block (which names each system's own library
# files and folders), without carriage returns.
after_startup() {
    tr -d '\r' <"$1" | sed '1,/^\[I\] ===================$/d'
}

failures=0
fail() {
    echo "FAIL [$name] $*" >&2
    failures=$((failures + 1))
}

for entry in "${cases[@]}"; do
    IFS='|' read -r name gen_options options <<<"$entry"
    dir=$work/$name
    mkdir -p "$dir/linux" "$dir/windows"
    # shellcheck disable=SC2086 # the options are words
    "$ksfgen" --out="$dir/linux/rec.ksf" $gen_options >/dev/null
    cp "$dir/linux/rec.ksf" "$dir/windows/rec.ksf"

    linux_code=0
    # shellcheck disable=SC2086
    (cd "$dir/linux" && "$linux/bin/ksf2tiff" $options >"$dir/linux.out" 2>"$dir/linux.err") || linux_code=$?
    windows_code=0
    # Wine runs the program in the Windows folder it maps this one to (Z:).
    # shellcheck disable=SC2086
    (cd "$dir/windows" && wine "$windows/bin/ksf2tiff.exe" $options </dev/null >"$dir/windows.out" 2>"$dir/windows.err") ||
        windows_code=$?

    [ "$linux_code" = "$windows_code" ] || fail "exit codes: Linux $linux_code, Windows $windows_code"
    diff <(after_startup "$dir/linux.out") <(after_startup "$dir/windows.out") >&2 || fail "standard output differs"
    diff <(tr -d '\r' <"$dir/linux.err") <(tr -d '\r' <"$dir/windows.err") >&2 || fail "standard error differs"

    linux_files=$(cd "$dir/linux" && ls)
    windows_files=$(cd "$dir/windows" && ls)
    if [ "$linux_files" != "$windows_files" ]; then
        fail "files differ: Linux [$(echo $linux_files)], Windows [$(echo $windows_files)]"
        continue
    fi
    outputs=0
    for f in $linux_files; do
        case "$f" in
        *.tiff)
            outputs=$((outputs + 1))
            cmp -s "$dir/linux/$f" "$dir/windows/$f" || fail "$f differs"
            ;;
        *.csv)
            outputs=$((outputs + 1))
            if grep -q $'\r' "$dir/linux/$f"; then
                fail "$f: the Linux file has carriage returns"
            fi
            cmp -s "$dir/linux/$f" <(tr -d '\r' <"$dir/windows/$f") || fail "$f differs beyond its line ends"
            ;;
        esac
    done
    # A case that wrote nothing would compare nothing.
    if [ "$name" != damaged ] && [ "$outputs" -eq 0 ]; then
        fail "no TIFF or CSV file written"
    fi
    echo "[compare] $name: exit code $linux_code, $outputs output file(s) alike"
done

if [ "$failures" -ne 0 ]; then
    echo "[compare] $failures difference(s) between the Linux and the Windows converter" >&2
    exit 1
fi
echo "[compare] the Linux and the Windows converter agree on ${#cases[@]} runs"
