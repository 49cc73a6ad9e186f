#!/usr/bin/env bash
# Installs the build into a temporary prefix (cmake --install --strip) and
# checks what lands there: exactly the files of the installed layout, with
# their modes; the converter's RUNPATH leading to its private library
# folder, and the installed converter loading its libraries from there and
# nowhere else; the installed batch scripts running the installed converter
# on a recording made by the installed ksfgen; the changelog and the
# manual pages at the project's version.
#
#   check-install.sh BUILD-FOLDER PROJECT-VERSION CHANGELOG-SOURCE [PYTHON-MODULE]
#
# PYTHON-MODULE: the file name of the Python module, when the build has one:
# it is then installed where Debian's python3 finds it, imported from outside
# the build, and binds the libraries of the prefix.
set -euo pipefail

build=$1
version=$2
changelog=$3
python_module=${4:-}

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
    printf 'FAILED: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The folder, resolved, that the converter's log OUTPUT names for LIBRARY.
library_folder() {
    local folder
    folder=$(awk -v found="Found $2" 'index($0, found) { getline; sub(/.*Path \047/, ""); sub(/\047$/, ""); print; exit }' <<<"$1")
    [ -n "$folder" ] && realpath -m "$folder"
}

# Fails unless the converter's log OUTPUT shows both libraries loaded from
# the prefix's private folder; WHAT names the run.
check_loaded_from_prefix() {
    local library folder
    for library in liborvix64.so liborvix_helper_color_v2.so; do
        folder=$(library_folder "$1" "$library")
        [ "$folder" = "$prefix/lib/ksf2tiff" ] || fail "$2: $library loaded from '$folder': $1"
    done
}

cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" || {
    cat "$work/install.log" >&2
    exit 1
}

# Every file with its mode; nothing else (no tests, benchmarks, static libraries).
expected="755 bin/ksf2tiff
755 bin/ksf2tiff-ksfgen
644 lib/ksf2tiff/liborvix64.so
644 lib/ksf2tiff/liborvix_helper_color_v2.so
644 share/bash-completion/completions/ksf2tiff
644 share/doc/ksf2tiff/README.md
644 share/doc/ksf2tiff/changelog.gz
644 share/doc/ksf2tiff/copyright
755 share/ksf2tiff/convert-many.sh
755 share/ksf2tiff/slurm-array.sh
644 share/man/man1/ksf2tiff-ksfgen.1.gz
644 share/man/man1/ksf2tiff.1.gz"
if [ -n "$python_module" ]; then
    expected=$(printf '%s\n%s\n%s\n' "$expected" "644 lib/python3/dist-packages/ksf2tiff/__init__.py" \
        "644 lib/python3/dist-packages/ksf2tiff/$python_module" | sort -k2)
fi
got=$(cd "$prefix" && find . ! -type d -printf '%m %P\n' | sort -k2)
[ "$got" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$got"))"
dirs=$(cd "$prefix" && find . -type d ! -perm 755 -printf '%m %P\n')
[ -z "$dirs" ] || fail "folders not 755: $dirs"

runpath=$(readelf -d "$prefix/bin/ksf2tiff" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
[ "$runpath" = '$ORIGIN/../lib/ksf2tiff' ] || fail "RUNPATH of the installed converter is '$runpath'"
for program in bin/ksf2tiff bin/ksf2tiff-ksfgen lib/ksf2tiff/liborvix64.so; do
    ! readelf -S "$prefix/$program" | grep -q '\.symtab' || fail "$program is not stripped"
done

# The installed converter finds both libraries in its private folder, with
# the build tree's copies as far as the loader goes out of reach.
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/ksf2tiff" -h 2>&1) || fail "installed ksf2tiff -h failed: $out"
check_loaded_from_prefix "$out" "ksf2tiff -h"
loaded=$(env -u LD_LIBRARY_PATH LD_DEBUG=libs "$prefix/bin/ksf2tiff" -h 2>&1 |
    sed -n 's/.*calling init: \(.*liborvix.*\)/\1/p' | xargs -r -d '\n' realpath | sort)
[ "$loaded" = "$prefix/lib/ksf2tiff/liborvix64.so
$prefix/lib/ksf2tiff/liborvix_helper_color_v2.so" ] || fail "the loader loaded: $loaded"

# ksfgen and the batch scripts, all installed ones, on a recording.
mkdir -p "$work/data/run 1"
"$prefix/bin/ksf2tiff-ksfgen" --out="$work/data/run 1/rec.ksf" --frames=2 >/dev/null ||
    fail "installed ksf2tiff-ksfgen failed"
if command -v parallel >/dev/null 2>&1; then
    (cd "$work/data" && env -u KSF2TIFF "$prefix/share/ksf2tiff/convert-many.sh" "run 1" -- --mode=stack \
        >"$work/many.log" 2>&1) || fail "installed convert-many.sh failed: $(cat "$work/many.log")"
    check_loaded_from_prefix "$(cat "$work/many.log")" "convert-many.sh"
    [ -s "$work/data/run 1/rec.tiff" ] || fail "convert-many.sh wrote no stack"
fi
echo "run 1" >"$work/data/folders.txt"
(cd "$work/data" && env -u KSF2TIFF -u SLURM_SUBMIT_DIR -u SLURM_RESTART_COUNT SLURM_ARRAY_TASK_ID=1 \
    "$prefix/share/ksf2tiff/slurm-array.sh" folders.txt -- --mode=single >"$work/slurm.log" 2>&1) ||
    fail "installed slurm-array.sh failed: $(cat "$work/slurm.log")"
check_loaded_from_prefix "$(cat "$work/slurm.log")" "slurm-array.sh"
[ -s "$work/data/run 1/rec_2.tiff" ] || fail "slurm-array.sh wrote no single frames"

# The Python module, imported from the prefix with nothing of the build on
# the path, binds the prefix's libraries and reads the recording.
if [ -n "$python_module" ]; then
    (cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 - \
        "$prefix" "$work/data/run 1/rec.ksf" >"$work/python.log" 2>&1 <<'PY'
import os
import sys
import ksf2tiff
prefix, path = os.path.realpath(sys.argv[1]), sys.argv[2]
assert os.path.realpath(ksf2tiff.__file__).startswith(prefix), ksf2tiff.__file__
found = ksf2tiff.libraries()
for key in ("driver", "color_helper"):
    assert found[key] and found[key].startswith(prefix + "/lib/ksf2tiff/"), found
with ksf2tiff.Recording(path) as rec:
    assert rec.asarray().shape == (2, 48, 64), rec.shape
print("imported from", ksf2tiff.__file__, found)
PY
    ) || fail "the installed Python module: $(cat "$work/python.log")"
fi

# Compressed documents hold their sources; the changelog is at this version.
cmp -s <(gzip -dc "$prefix/share/doc/ksf2tiff/changelog.gz") "$changelog" || fail "changelog.gz is not the changelog"
first=$(gzip -dc "$prefix/share/doc/ksf2tiff/changelog.gz" | head -n 1)
[[ $first == "ksf2tiff ($version) "* ]] || fail "the changelog's latest entry is not $version: $first"
gzip -dc "$prefix/share/man/man1/ksf2tiff.1.gz" | grep -q '^\.SH OPTIONS' || fail "ksf2tiff.1.gz is not the page"
for page in ksf2tiff ksf2tiff-ksfgen; do
    gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"ksf2tiff $version\"" ||
        fail "the title line of $page(1) does not name version $version"
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "installed layout, RUNPATH, libraries, ksfgen and batch scripts as expected in $prefix"
