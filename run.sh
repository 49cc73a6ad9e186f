#!/usr/bin/env bash
# Installs what is missing, builds in Release and converts the demo
# recordings in demo/.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$KSF_ROOT/scripts/setup.sh"

ksf_install_missing
ksf_build "$KSF_ROOT/build" -DCMAKE_BUILD_TYPE=Release

# The demo recordings are made by the project's own generator, afresh each
# time so that they match the build.
rm -rf "$KSF_ROOT/demo"
"$KSF_ROOT/build/bin/ksfgen" --demo="$KSF_ROOT/demo"
cd "$KSF_ROOT/demo"
exec "$KSF_ROOT/build/bin/ksf2tiff" "$@"
