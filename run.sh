#!/usr/bin/env bash
# Installs what is missing, builds in Release and converts the demo
# recordings in demo/: one stack per recording, with its particles as CSV
# and colour recordings debayered, then lists what was written. Options
# given to this script are passed on to the converter after these.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

ksf_install_missing
ksf_build "$KSF_ROOT/build" -DCMAKE_BUILD_TYPE=Release

# The demo recordings are made by the project's own generator, afresh each
# time so that they match the build.
demo="$KSF_ROOT/demo"
rm -rf "$demo"
"$KSF_ROOT/build/bin/ksfgen" --demo="$demo"

converter="$KSF_ROOT/build/bin/ksf2tiff"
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
