#!/usr/bin/python3
"""Quality and speed of the colour helper's demosaicing, beside OpenCV's.

Quality: the RGB test images of scikit-image's data folder, cropped to an
even size, are mosaicked with each of the four Bayer patterns, demosaiced by
the colour helper library through its C entry points (white-balance scales 1)
and by OpenCV's bilinear and edge-aware Bayer conversions. Colour PSNR is
computed from the mean of the three channel MSEs, once with an 8-pixel border
left out and once over the whole image, and averaged over images and patterns.

Speed: a 16-bit 2048 x 2048 mosaic to RGB48 with white balance, on one
thread, for each form of the library's loops and for OpenCV.

Usage: bench/color_quality.py [--library PATH] [--repeat N]
The library defaults to build/bin/liborvix_helper_color_v2.so of this checkout.
Needs Debian's python3-numpy, python3-opencv and python3-skimage, and
installs them when run as root.
"""

import argparse
import ctypes
import os
import subprocess
import sys
import time

PACKAGES = ["python3-numpy", "python3-opencv", "python3-skimage"]


def import_or_install():
    try:
        import cv2  # noqa: F401
        import numpy  # noqa: F401
        import skimage  # noqa: F401
    except ImportError:
        if os.geteuid() != 0 or os.environ.get("KSF_BENCH_INSTALLED"):
            sys.exit("Needs " + " ".join(PACKAGES) + "; install them as root with apt-get install -y " +
                     " ".join(PACKAGES))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + PACKAGES, check=True, env=env)
        env["KSF_BENCH_INSTALLED"] = "1"
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


import_or_install()

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import skimage  # noqa: E402
from skimage import io  # noqa: E402

IMAGES = ["astronaut", "chelsea", "coffee", "motorcycle_left", "ihc"]
# Colour mask: (name, column of red, row of red, OpenCV conversion suffix).
# OpenCV names a pattern by the colours of its second row's second and third
# pixels, so red at (0, 0) is its "BG".
PATTERNS = [(2, "RGGB", 0, 0, "BG"), (3, "GRBG", 1, 0, "GB"), (4, "GBRG", 0, 1, "GR"), (5, "BGGR", 1, 1, "RG")]
BORDER = 8
FORMAT_16, FORMAT_8 = 0, 2
KERNELS = [(1, "baseline (SSE2)"), (2, "AVX2"), (3, "AVX-512")]


class Region(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint16) for name in ("x1", "x2", "xBin", "y1", "y2", "yBin")]


class ColorHelper:
    """The library through its C entry points, as the converter binds it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.context = ctypes.c_void_p()
        self.check(self.lib.oz_color_context_create(ctypes.byref(self.context)), "context_create")
        self.lib.oz_color_debayer_and_white_balance.argtypes = [ctypes.c_void_p] * 4
        self.lib.oz_color_select_kernel.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)]

    def check(self, result, what):
        if result != 0:
            text = ctypes.create_string_buffer(4096)
            size = ctypes.c_uint32(4096)
            self.lib.oz_color_get_last_error_message(text, ctypes.byref(size))
            raise RuntimeError(f"{what}: {text.value.decode()}")

    def configure(self, mask, bit_depth, format_code, width, height, gains=(1.0, 1.0, 1.0)):
        base = self.context.value
        ctypes.c_int32.from_address(base + 4).value = mask
        ctypes.c_uint16.from_address(base + 8).value = bit_depth
        ctypes.c_int32.from_address(base + 12).value = format_code
        for i, gain in enumerate(gains):
            ctypes.c_float.from_address(base + 16 + 4 * i).value = gain
        ctypes.c_uint16.from_address(base + 46).value = width
        ctypes.c_uint16.from_address(base + 48).value = height
        self.check(self.lib.oz_color_context_apply_changes(self.context), "apply_changes")

    def select_kernel(self, kernel):
        """The kernel in use afterwards; 0 (automatic) picks the widest."""
        selected = ctypes.c_int32(-1)
        self.lib.oz_color_select_kernel(kernel, ctypes.byref(selected))
        return selected.value

    def debayer(self, mosaic, out):
        h, w = mosaic.shape
        roi = Region(0, w - 1, 1, 0, h - 1, 1)
        self.check(self.lib.oz_color_debayer_and_white_balance(self.context, mosaic.ctypes.data, ctypes.byref(roi),
                                                              out.ctypes.data), "debayer_and_white_balance")
        return out


def load(name):
    path = os.path.join(os.path.dirname(skimage.__file__), "data", name + ".png")
    image = io.imread(path)[..., :3]
    h, w = image.shape[:2]
    return np.ascontiguousarray(image[: h - h % 2, : w - w % 2])


def mosaic(image, red_x, red_y):
    h, w = image.shape[:2]
    y, x = np.mgrid[:h, :w]
    red_row = (y & 1) == red_y
    chroma = (x & 1) == np.where(red_row, red_x, red_x ^ 1)
    channel = np.where(chroma, np.where(red_row, 0, 2), 1)
    return np.ascontiguousarray(np.take_along_axis(image, channel[..., None], 2)[..., 0])


def colour_psnr(result, reference, border, peak):
    if border:
        result = result[border:-border, border:-border]
        reference = reference[border:-border, border:-border]
    diff = result.astype(np.float64) - reference.astype(np.float64)
    mse = np.mean([np.mean(diff[..., c] ** 2) for c in range(3)])
    return 10 * np.log10(peak * peak / mse)


def quality(helper):
    methods = ["library", "OpenCV bilinear", "OpenCV edge-aware"]
    scores = {m: [] for m in methods}
    for name in IMAGES:
        image = load(name)
        h, w = image.shape[:2]
        per_image = {m: [] for m in methods}
        for mask, _, red_x, red_y, cv_name in PATTERNS:
            m = mosaic(image, red_x, red_y)
            helper.configure(mask, 8, FORMAT_8, w, h)
            results = {
                "library": helper.debayer(m, np.empty((h, w, 3), np.uint8)),
                "OpenCV bilinear": cv2.cvtColor(m, getattr(cv2, f"COLOR_Bayer{cv_name}2RGB")),
                "OpenCV edge-aware": cv2.cvtColor(m, getattr(cv2, f"COLOR_Bayer{cv_name}2RGB_EA")),
            }
            for method, result in results.items():
                pair = (colour_psnr(result, image, BORDER, 255), colour_psnr(result, image, 0, 255))
                per_image[method].append(pair)
                scores[method].append(pair)
        print(f"  {name:16s} {w}x{h}: " +
              ", ".join(f"{m} {np.mean([p[0] for p in v]):.2f} dB" for m, v in per_image.items()))
    return {m: (np.mean([p[0] for p in v]), np.mean([p[1] for p in v])) for m, v in scores.items()}


def best_rate(run, repeat, pixels):
    run()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return pixels / min(times) / 1e6, pixels / float(np.median(times)) / 1e6


def speed(helper, repeat):
    size = 2048
    # Image content at 16 bits, so that the figures are those of a real frame.
    image = cv2.resize(load("astronaut"), (size, size), interpolation=cv2.INTER_CUBIC).astype(np.uint16) * 257
    m = mosaic(image, 0, 0)
    out = np.empty((size, size, 3), np.uint16)
    pixels = size * size
    cv2.setNumThreads(1)
    rates = []
    helper.configure(2, 16, FORMAT_16, size, size, (1.9, 1.0, 1.6))
    names = dict(KERNELS)
    automatic = helper.select_kernel(0)
    rates.append((f"library, automatic ({names[automatic]})",
                  *best_rate(lambda: helper.debayer(m, out), repeat, pixels)))
    for kernel, label in KERNELS:
        if kernel != automatic and helper.select_kernel(kernel) == kernel:
            rates.append(("library, " + label, *best_rate(lambda: helper.debayer(m, out), repeat, pixels)))
    helper.select_kernel(0)
    for label, code in (("OpenCV bilinear", cv2.COLOR_BayerBG2RGB), ("OpenCV edge-aware", cv2.COLOR_BayerBG2RGB_EA)):
        rates.append((label, *best_rate(lambda: cv2.cvtColor(m, code, dst=out), repeat, pixels)))
    return rates


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", default=os.path.join(root, "build", "bin", "liborvix_helper_color_v2.so"))
    parser.add_argument("--repeat", type=int, default=30, help="timed runs per method (best and median shown)")
    args = parser.parse_args()
    helper = ColorHelper(args.library)

    print(f"Quality: colour PSNR, 8-bit, images {', '.join(IMAGES)}, four patterns each")
    scores = quality(helper)
    print(f"\n{'method':24s} {'PSNR, border ' + str(BORDER) + ' px left out':>30s} {'PSNR, whole image':>20s}")
    for method, (inner, whole) in scores.items():
        print(f"{method:24s} {inner:27.2f} dB {whole:17.2f} dB")
    gain = scores["library"][0] - scores["OpenCV bilinear"][0]
    loss = scores["library"][0] - scores["library"][1]
    print(f"library over OpenCV bilinear: {gain:+.2f} dB (target >= +4); border costs {loss:.2f} dB (target <= 0.2)")

    print(f"\nSpeed: 16-bit 2048 x 2048 mosaic to RGB48 with white balance, one thread, {args.repeat} runs")
    print(f"{'method':32s} {'best MP/s':>10s} {'median MP/s':>12s}")
    rates = speed(helper, args.repeat)
    for label, best, median in rates:
        print(f"{label:32s} {best:10.0f} {median:12.0f}")
    ours = rates[0][1:]
    opencv = next(r for r in rates if r[0] == "OpenCV bilinear")[1:]
    print(f"library (automatic) / OpenCV bilinear: {ours[0] / opencv[0]:.2f} (best), {ours[1] / opencv[1]:.2f} (median);"
          " targets: >= 300 MP/s and >= 1")


if __name__ == "__main__":
    main()
