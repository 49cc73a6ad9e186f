#!/usr/bin/env python3
"""Times the Python module (import ksf2tiff) against its floors and against
converting and reading the TIFF with tifffile; prints a Markdown table.

    bench/compare_python.py --bin build/bin --python build/python [--scale N] [--runs N]

Recordings are made with ksfgen in a temporary folder (removed at the end).
Each figure is the median of --runs runs in this process, the page cache
warm (a first run is not counted); the floors run beside the commands they
are compared with, in turn."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(function, runs):
    function()  # warm-up, not counted
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of ksf2tiff and ksfgen")
    parser.add_argument("--python", required=True, help="folder holding the ksf2tiff package")
    parser.add_argument("--scale", type=int, default=1, help="divide the frame counts by N")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, args.python)
    import dask
    import numpy
    import tifffile

    import ksf2tiff

    ksfgen = os.path.join(args.bin, "ksfgen")
    converter = os.path.join(args.bin, "ksf2tiff")
    work = tempfile.mkdtemp(prefix="ksf-python-bench.")
    rows = []

    def make(name, frames, *options):
        folder = os.path.join(work, name)
        os.makedirs(folder)
        path = os.path.join(folder, "x.ksf")
        subprocess.run([ksfgen, "--out=" + path, "--frames=" + str(max(1, frames // args.scale))] + list(options),
                       check=True, capture_output=True)
        return path

    def row(what, seconds, floor=None, floor_name=""):
        median, best = seconds
        ratio = f"{median / floor[0]:.2f} x {floor_name}" if floor else ""
        rows.append(f"| {what} | {median:.4f} | {best:.4f} | {ratio} |")

    try:
        # rec[i] of a small frame, the Python call included.
        small = make("small", 20000, "--width=64", "--height=64")
        rec = ksf2tiff.Recording(small)
        count = len(rec)

        def every_page():
            for i in range(count):
                rec[i]

        median, best = timed(every_page, args.runs)
        rows.append(f"| rec[i], 64 x 64 16-bit, per call | {median / count * 1e6:.2f} µs | {best / count * 1e6:.2f} µs | target 10 µs |")

        # 1 GiB plain and 12-bit packed: asarray against numpy.fromfile of the file.
        for name, frames, options in (("plain", 128, ["--width=2048", "--height=2048"]),
                                      ("packed", 171, ["--width=2048", "--height=2048", "--packed"])):
            path = make(name, frames, *options)
            rec = ksf2tiff.Recording(path)
            floor = timed(lambda: numpy.fromfile(path, dtype=numpy.uint8), args.runs)
            got = timed(rec.asarray, args.runs)
            row(f"numpy.fromfile of the 1 GiB {name} recording", floor)
            row(f"rec.asarray(), 1 GiB {name} (2048 x 2048, {len(rec)} frames)", got, floor, "fromfile")
            if name == "packed":
                one = timed(lambda: rec.to_dask().mean(axis=0).compute(scheduler="threads", num_workers=1),
                            args.runs)
                two = timed(lambda: rec.to_dask().mean(axis=0).compute(scheduler="threads", num_workers=2),
                            args.runs)
                row("to_dask().mean(axis=0), 1 GiB packed, 1 thread", one)
                row("to_dask().mean(axis=0), 1 GiB packed, 2 threads", two)
                rows.append(f"| speed-up of 2 threads over 1 | {one[0] / two[0]:.2f} x | | target 1.5 x |")
            os.remove(path)

        # Reading from Python against converting and reading the TIFF, per format.
        formats = (
            ("Mono16", 64, []),
            ("Mono8", 64, ["--format=2", "--bit-depth=8"]),
            ("12-bit packed", 64, ["--packed"]),
            ("Bayer RGGB debayered", 32, ["--format=1", "--color-mask=2", "--bit-depth=12"]),
            ("RGB 24-bit", 32, ["--format=6", "--bit-depth=8"]),
            ("4 ROIs of embedded metadata", 64, ["--flags=1", "--md-rois=4", "--packed"]),
        )
        for name, frames, options in formats:
            path = make("format-" + str(len(rows)), frames, "--width=2048", "--height=2048", *options)
            folder = os.path.dirname(path)
            full = "debayered" in name
            extra = ["--tiff-opt-full"] if full else []

            def python():
                ksf2tiff.Recording(path, full_processing=full).asarray()

            def convert_and_read():
                tiff = os.path.join(folder, "x.tiff")
                if os.path.exists(tiff):
                    os.remove(tiff)
                subprocess.run([converter, "--dir=" + folder, "--mode=stack"] + extra, check=True,
                               capture_output=True)
                tifffile.imread(tiff)

            slow = timed(convert_and_read, args.runs)
            fast = timed(python, args.runs)
            row(f"{name}: ksf2tiff --mode=stack, then tifffile.imread", slow)
            row(f"{name}: ksf2tiff.Recording(...).asarray()", fast, slow, "convert + read")
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"Python module, {os.cpu_count()} CPUs, numpy {numpy.__version__}, dask {dask.__version__}, "
          f"tifffile {tifffile.__version__}, scale {args.scale}, {args.runs} runs")
    print()
    print("| what | median (s) | best (s) | ratio |")
    print("|---|---:|---:|---:|")
    for line in rows:
        print(line)


if __name__ == "__main__":
    main()
