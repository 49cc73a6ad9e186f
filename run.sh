#!/usr/bin/env bash
# Installs what is missing, builds the converter in Release and converts the demo
# recordings in demo/ (scripts/demo.sh): one stack per recording, with its
# particles as CSV and colour recordings debayered, then lists what was
# written, and ends with two lines of Python reading a demo recording through
# the module (import ksf2tiff) without converting it. Options given to this
# script are passed on to the converter after these. Only the demo's own
# recordings are made anew: other files in demo/ stay.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

ksf_install_missing
# Only what the demo runs: the converter, its two libraries, ksfgen and the
# Python module; the tests, benchmarks and fuzz replays are test.sh's.
ksf_build "$KSF_ROOT/build" -DCMAKE_BUILD_TYPE=Release -- ksf2tiff orvix orvix_color ksfgen ksf2tiff_python

status=0
"$KSF_ROOT/scripts/demo.sh" "$KSF_ROOT/build/bin" "$KSF_ROOT/demo" "$@" || status=$?

# The same recordings from Python, read where they lie (the package is in
# build/python; installed, a plain `import ksf2tiff` finds it).
example='import ksf2tiff; rec = ksf2tiff.Recording("demo/metadata_rois.ksf")
print(rec.shape, rec.dtype, "mean of frame 1:", rec[0].mean(), "times (us):", rec.frames["bof_time_us"], "particles of frame 1:", len(rec.particles(0)))'
echo
echo "From Python (PYTHONPATH=build/python python3):"
echo "$example" | sed 's/^/  >>> /'
(cd "$KSF_ROOT" && PYTHONPATH="$KSF_ROOT/build/python" /usr/bin/python3 -c "$example") || status=$?
exit "$status"
