#!/usr/bin/env bash
# Installs what is missing, builds the converter in Release and converts the demo
# recordings in demo/ (scripts/demo.sh): one stack per recording, with its
# particles as CSV and colour recordings debayered, then lists what was
# written. Options given to this script are passed on to the converter after
# these. Only the demo's own recordings are made anew: other files in demo/
# stay.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

ksf_install_missing
# Only what the demo runs: the converter, its two libraries and ksfgen; the
# tests, benchmarks and fuzz replays are test.sh's.
ksf_build "$KSF_ROOT/build" -DCMAKE_BUILD_TYPE=Release -- ksf2tiff orvix orvix_color ksfgen

exec "$KSF_ROOT/scripts/demo.sh" "$KSF_ROOT/build/bin" "$KSF_ROOT/demo" "$@"
