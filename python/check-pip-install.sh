#!/usr/bin/env bash
# pip install --no-build-isolation ./python, as a user of Debian's python3
# would (in a virtual environment that sees Debian's numpy, setuptools and
# pybind11; no package index is asked), then the module imported from a
# folder outside the checkout, binding the two libraries pip put beside it,
# and a recording made by this checkout's ksfgen read through it.
#
#   python/check-pip-install.sh
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$KSF_ROOT/scripts/setup.sh"
ksf_install_missing python3-venv python3-pip python3-setuptools
work=$(mktemp -d "${TMPDIR:-/tmp}/ksf2tiff-pip.XXXXXXXX")
trap 'rm -rf -- "$work" "$KSF_ROOT/python/build" "$KSF_ROOT"/python/*.egg-info' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# In this checkout's Release build, which ./test.sh has made (CI's time goes
# to the tests, not to compiling the core once more); without it, pip's own
# folder, configured from scratch.
if [ -f "$KSF_ROOT/build/CMakeCache.txt" ]; then
    export KSF2TIFF_CMAKE_BUILD="$KSF_ROOT/build"
fi
"$work/venv/bin/pip" install --no-build-isolation --no-index "$KSF_ROOT/python"
"$work/venv/bin/pip" show ksf2tiff
ksf_build "$KSF_ROOT/build" -DCMAKE_BUILD_TYPE=Release -- ksfgen
"$KSF_ROOT/build/bin/ksfgen" --out="$work/rec.ksf" --frames=3 --packed >/dev/null
cd "$work"
"$work/venv/bin/python" - "$work" <<'PY'
import os
import sys
import ksf2tiff
work = sys.argv[1]
here = os.path.dirname(os.path.realpath(ksf2tiff.__file__))
assert here.startswith(os.path.realpath(work) + "/venv/"), here
found = ksf2tiff.libraries()
for key in ("driver", "color_helper"):
    assert os.path.dirname(found[key]) == here, found
with ksf2tiff.Recording(os.path.join(work, "rec.ksf")) as rec:
    assert rec.asarray().shape == (3, 48, 64), rec.shape
print("pip-installed ksf2tiff", ksf2tiff.__version__, "in", here, found)
PY
echo "check-pip-install: pip installs the module, which imports and reads outside the checkout"
