#!/usr/bin/env bash
# Writes the demo recordings into a folder and converts them: one stack per
# recording, with its particles as CSV and colour recordings debayered, then
# lists what was written.
#   scripts/demo.sh <bin folder> <demo folder> [converter options...]
# The bin folder holds ksf2tiff and ksfgen (build/bin). The recordings are
# made afresh each time, so that they match the build; nothing else in the
# folder is removed: a user's own recordings there are converted too.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 <bin folder> <demo folder> [converter options...]" >&2
    exit 2
fi
bin=$(cd "$1" && pwd)
demo=$2
shift 2

mkdir -p "$demo"
"$bin/ksfgen" --demo="$demo"

converter="$bin/ksf2tiff"
status=0
(cd "$demo" && "$converter" --mode=stack --csv-particles --tiff-opt-full "$@") || status=$?
# Recordings older than particle data are converted on their own, without
# the particle export that would refuse them.
if [ "$status" -eq 0 ] && [ -d "$demo/legacy" ]; then
    (cd "$demo/legacy" && "$converter" --mode=stack --tiff-opt-full "$@") || status=$?
fi

echo
echo "Written in $demo:"
(cd "$demo" && find . -type f ! -name '*.ksf' -printf '%10s  %P\n' | sort -k2)
exit "$status"
