#!/usr/bin/env bash
# Tests the Debian package as a user gets it: builds the .deb with CPack in
# a build folder, checks it with lintian (no error allowed), installs it with
# dpkg, converts sample recordings made by the installed ksf2tiff-ksfgen
# with the installed converter in every mode, from a folder outside the
# checkout, then removes the package and checks that none of its files is
# left. Runs as root (it installs packages), as CI does.
#
#   packaging/test-package.sh [BUILD-FOLDER]    default: $KSF_ROOT/build
#
# A ksf2tiff package installed beforehand is refused, not replaced. Exits
# non-zero on any failure; the package is removed again whatever happens.
set -euo pipefail
KSF_ROOT=${KSF_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
build=$(realpath -m "${1:-$KSF_ROOT/build}")
started=$SECONDS

step() { printf '\n== %s\n' "$*"; }
trap 'printf "test-package: failed at line %d\n" "$LINENO" >&2' ERR
die() {
    printf 'test-package: %s\n' "$*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "run as root: the package is installed and removed with dpkg"
# dpkg-dev (dpkg-shlibdeps) and file: CPack's dependency list; lintian; man-db
# to read the installed manual page.
source "$KSF_ROOT/scripts/setup.sh"
ksf_install_missing dpkg-dev file lintian man-db

step "Building the package in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$KSF_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$build/ksf2tiff_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
(cd "$build" && cpack -G DEB)
[ -f "$deb" ] || die "cpack did not make $deb"
ls -l "$deb"
dpkg-deb --field "$deb" Package Version Depends

step "lintian"
lintian --fail-on error --display-info "$deb" || die "lintian reports errors"

case $(dpkg-query -W -f='${db:Status-Status}' ksf2tiff 2>/dev/null || true) in
"" | not-installed | config-files) ;;
*) die "a ksf2tiff package is installed already: remove it first (dpkg -r ksf2tiff)" ;;
esac

installed=no
work=
cleanup() {
    if [ "$installed" = yes ]; then
        dpkg -r ksf2tiff >/dev/null 2>&1 || true
    fi
    if [ -n "$work" ]; then
        rm -rf -- "$work"
    fi
}
trap cleanup EXIT

step "Installing"
installed=yes
if ! dpkg -i "$deb"; then
    # Missing dependencies leave the package unconfigured; apt-get installs
    # them and configures it.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -f --no-install-recommends
fi
[ "$(dpkg-query -W -f='${db:Status-Status}' ksf2tiff)" = installed ] || die "the package is not installed"
files=$(dpkg -L ksf2tiff)

step "Running the installed converter"
command -v ksf2tiff >/dev/null || die "ksf2tiff is not on the PATH"
out=$(/usr/bin/ksf2tiff -h 2>&1) || die "ksf2tiff -h failed: $out"
grep -qF "[I] Path '/usr/lib/ksf2tiff/'" <<<"$out" || grep -qF "[I] Path '/usr/bin/../lib/ksf2tiff/'" <<<"$out" ||
    die "the libraries were not loaded from /usr/lib/ksf2tiff: $out"
for library in liborvix64.so liborvix_helper_color_v2.so; do
    grep -qF "[I] Found $library" <<<"$out" || die "$library not found: $out"
done
man -w ksf2tiff >/dev/null || die "man does not find the manual page"
warnings=$(man --warnings ksf2tiff 2>&1 >/dev/null) || die "man ksf2tiff failed: $warnings"
[ -z "$warnings" ] || die "man ksf2tiff warns: $warnings"
bash -c 'source /usr/share/bash-completion/completions/ksf2tiff && complete -p ksf2tiff' >/dev/null ||
    die "the bash completion does not load"

# A folder that has nothing to do with the checkout.
work=$(mktemp -d "${TMPDIR:-/tmp}/ksf2tiff-package.XXXXXXXX")
case $work/ in "$KSF_ROOT"/*) die "the temporary folder $work lies in the checkout" ;; esac
cd "$work"
# Particles need trajectory blocks and frames with the driver's metadata.
ksf2tiff-ksfgen --out="$work/rec.ksf" --frames=3 --width=64 --height=48 --trajectories --md-rois=2 >/dev/null ||
    die "ksf2tiff-ksfgen failed"

step "The installed Python module, outside the checkout"
/usr/bin/python3 - "$work/rec.ksf" <<'PY' || die "import ksf2tiff from the package failed"
import sys
import ksf2tiff
assert ksf2tiff.__file__.startswith("/usr/lib/python3/dist-packages/ksf2tiff/"), ksf2tiff.__file__
found = ksf2tiff.libraries()
assert found["driver"] == "/usr/lib/ksf2tiff/liborvix64.so", found
with ksf2tiff.Recording(sys.argv[1]) as rec:
    assert rec.asarray().shape == (3, 48, 64), rec.shape
    assert len(rec.particles(0)) == 3
print("import ksf2tiff:", ksf2tiff.__file__, found)
PY

# mode, options, then the files the run must leave in its folder besides rec.ksf.
modes=(
    "single||rec_1.tiff rec_2.tiff rec_3.tiff"
    "stack||rec.tiff"
    "big-stack|--tiff-compression=deflate|rec.tiff"
    "none|--csv-particles|rec_1.particles.csv rec_2.particles.csv rec_3.particles.csv"
)
for entry in "${modes[@]}"; do
    IFS='|' read -r mode option expected <<<"$entry"
    step "--mode=$mode $option"
    mkdir "$mode"
    cp rec.ksf "$mode/"
    status=0
    (cd "$mode" && ksf2tiff --mode="$mode" $option >../"$mode.log" 2>&1) || status=$?
    [ "$status" -eq 0 ] || die "--mode=$mode ended with $status: $(cat "$mode.log")"
    got=$(cd "$mode" && find . -mindepth 1 ! -name rec.ksf -printf '%P\n' | sort | xargs)
    [ "$got" = "$expected" ] || die "--mode=$mode wrote '$got', not '$expected'"
    # Every TIFF opens in a reader other than the converter's libtiff, with
    # its pages of 48 rows of 64 pixels, as a stack or one a file.
    for tiff in $(cd "$mode" && find . -name '*.tiff' -printf '%P\n'); do
        /usr/bin/python3 - "$mode/$tiff" "$mode" <<'EOF' || die "$mode/$tiff is not the expected TIFF"
import sys
import tifffile
path, mode = sys.argv[1], sys.argv[2]
with tifffile.TiffFile(path) as tif:
    pages = len(tif.pages)
    shape = tif.pages[0].asarray().shape
    big = tif.is_bigtiff
want_pages = 1 if mode == "single" else 3
if pages != want_pages or shape != (48, 64) or big != (mode == "big-stack"):
    sys.exit(f"{path}: {pages} pages of {shape}, BigTIFF {big}")
print(f"{path}: {pages} pages of {shape[1]} x {shape[0]}{', BigTIFF' if big else ''}")
EOF
    done
done

step "A damaged recording ends the run with exit status 3"
mkdir damaged
ksf2tiff-ksfgen --out=damaged/bad.ksf --frames=2 --truncate=0:10 >/dev/null
status=0
(cd damaged && ksf2tiff --mode=stack >../damaged.log 2>&1) || status=$?
[ "$status" -eq 3 ] || die "a damaged recording ended with $status, not 3: $(cat damaged.log)"

step "Batch conversion with the installed convert-many.sh"
mkdir -p batch/a batch/b
cp rec.ksf batch/a/
cp rec.ksf batch/b/
/usr/share/ksf2tiff/convert-many.sh -j 2 batch/a batch/b -- --mode=stack >batch.log 2>&1 ||
    die "convert-many.sh failed: $(cat batch.log)"
[ -s batch/a/rec.tiff ] && [ -s batch/b/rec.tiff ] || die "convert-many.sh wrote no stacks: $(cat batch.log)"

step "Removing"
cd /
dpkg -r ksf2tiff
installed=no
left=()
while IFS= read -r path; do
    # Folders shared with other packages (/usr, /usr/bin, ...) stay.
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <<<"$files"
for folder in /usr/lib/ksf2tiff /usr/share/ksf2tiff /usr/share/doc/ksf2tiff; do
    [ -e "$folder" ] && left+=("$folder")
done
[ ${#left[@]} -eq 0 ] || die "left after removal: ${left[*]}"
command -v ksf2tiff >/dev/null && die "ksf2tiff is still on the PATH"
# The maintainer scripts keep dpkg's record of the package until it is purged.
dpkg --purge ksf2tiff >/dev/null

printf '\ntest-package: the package builds, installs, converts in every mode and removes cleanly (%d s)\n' \
    $((SECONDS - started))
