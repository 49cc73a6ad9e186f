#!/usr/bin/env bash
# The ZIP for Windows users: exactly the converter, its two libraries,
# ksfgen, the README and convert-folder.cmd, in one folder named after the
# archive. Unpacked, it works on its own under Wine: ksfgen.exe makes a
# recording, convert-folder.cmd converts it to a stack beside it and passes
# the converter's exit code on.
#
#   tests/windows/check-zip.sh <ksf2tiff-VERSION-win64.zip>
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 <ksf2tiff-VERSION-win64.zip>" >&2
    exit 2
fi
KSF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$KSF_ROOT/scripts/setup-windows.sh"
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
top=$(basename "$zip" .zip)

work=$(mktemp -d "${TMPDIR:-/tmp}/ksf2tiff-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$zip" "$top" "$work" <<'PY'
import sys, zipfile
path, top, dest = sys.argv[1:]
expected = {f"{top}/{name}" for name in
            ("ksf2tiff.exe", "orvix64.dll", "orvix_helper_color_v2.dll",
             "ksfgen.exe", "README.md", "convert-folder.cmd")}
with zipfile.ZipFile(path) as z:
    files = {i.filename for i in z.infolist() if not i.is_dir()}
    if files != expected:
        sys.exit(f"{path}: unexpected {sorted(files - expected)}, missing {sorted(expected - files)}")
    script = z.read(f"{top}/convert-folder.cmd")
    if b"\n" in script.replace(b"\r\n", b""):
        sys.exit("convert-folder.cmd has line ends without a carriage return")
    z.extractall(dest)
PY

app=$work/$top
mkdir "$work/run 1"
(cd "$work/run 1" && wine "$app/ksfgen.exe" --out=rec.ksf --frames=3 </dev/null >/dev/null)
# A key for each pause; Wine shows the folder as Z:\... .
out=$(cd "$work" && printf '\r\n\r\n' | wine cmd /c "$top\\convert-folder.cmd" "run 1" 2>&1) || code=$?
code=${code:-0}
if [ "$code" -ne 0 ] || [ ! -f "$work/run 1/rec.tiff" ] || ! grep -q "exit code 0" <<<"$out"; then
    echo "convert-folder.cmd: exit code $code; its output:" >&2
    echo "$out" >&2
    exit 1
fi
# A damaged recording fails the run, and the script says so with the code.
rm "$work/run 1/rec.tiff"
head -c 2000 "$work/run 1/rec.ksf" >"$work/run 1/cut.ksf"
code=0
out=$(cd "$work" && printf '\r\n\r\n' | wine cmd /c "$top\\convert-folder.cmd" "run 1" 2>&1) || code=$?
if [ "$code" -ne 3 ] || ! grep -q "exit code 3" <<<"$out"; then
    echo "convert-folder.cmd on a damaged recording: exit code $code; its output:" >&2
    echo "$out" >&2
    exit 1
fi
echo "[zip] $(basename "$zip"): $(stat -c %s "$zip") bytes, the expected six files; convert-folder.cmd converts and reports the exit code"
