#!/usr/bin/python3
"""The tifffile peer of bench/compare.sh, and a summary of written TIFF files.

  compare_tifffile.py write --mode MODE IN.ksf OUT
      Reads the whole recording from disk, takes the pages out of its frame
      data, and writes the same pages ksf2tiff writes in MODE with tifffile:
        stack, big-stack  one contiguous series, tifffile.imwrite of an
                          (n, h, w) uint16 array (classic or BigTIFF) to OUT;
        single            one file per frame, OUT/x_<frame number>.tiff;
        rgb               one contiguous series of (n, h, w, 3) uint16 pages
                          (the pages of --tiff-opt-full) to OUT, fed to
                          tifffile.imwrite page by page from an iterator so
                          that 3 bytes of output per input byte need not sit
                          in memory at once.
      Pixel values are the recording's (12-bit packed samples unpacked, ROIs
      of frames with embedded metadata placed on a background of 0), so the
      pages match ksf2tiff's sample for sample. The colour pages come from a
      2 x 2 cell demosaic with the white-balance scales, a cheap stand-in:
      the point is writing pages of the same size and type, not image quality.
      tifffile writes one JSON description on the first page; ksf2tiff writes
      a text description on every page, which only the page-by-page writer of
      tifffile could do, at ten times the cost per page.

  compare_tifffile.py summary [--values] FILE...
      One line: page count, page shapes and sample types, classic or BigTIFF,
      and with --values a digest of every page's samples in order (files in
      the order of the frame number in their names).

Only the recordings bench/compare.sh makes are understood (format version 3
or later, Mono16 or Bayer16, plain or 12-bit packed, with or without
embedded metadata); anything else stops with an error.
Run with Debian's /usr/bin/python3 (python3-numpy, python3-tifffile).
"""

import argparse
import hashlib
import os
import re
import struct
import sys

import numpy as np
import tifffile

# File header: signature, version, bitDepth, frameCount, region (x1, x2,
# xBin, y1, y2, yBin), frameHeaderSize, exposureResolution, colorMask, flags,
# frameDataSize, imageFormat, alignment, imageCompression, 6 reserved bytes.
HEADER = struct.Struct("<4sHHI6HIIBBIBHB6x")
FLAG_METADATA, FLAG_ALIGNMENT = 0x01, 0x04
RECORD_EXT_MD_SIZE = 38  # offset of a frame record's extMdSize
# Embedded metadata: a 48-byte frame header, then per ROI a 32-byte header.
MD_HEADER, MD_ROI_HEADER = 48, 32
MD_ROI_HEADER_ONLY = 0x02
# Row and column of red in the 2 x 2 Bayer cell, by colour mask.
RED_AT = {2: (0, 0), 3: (0, 1), 4: (1, 0), 5: (1, 1)}


class Recording:
    def __init__(self, path):
        # One read of the whole file: the same input I/O as the converter's.
        self.raw = np.fromfile(path, dtype=np.uint8)
        if self.raw.size < HEADER.size:
            sys.exit(f"{path}: too short for a KSF header")
        (sig, self.version, self.bit_depth, self.count, x1, x2, xbin, y1, y2, ybin, self.record_size, _,
         self.color_mask, self.flags, self.data_size, self.image_format, alignment,
         self.compression) = HEADER.unpack_from(self.raw.tobytes()[:HEADER.size])
        if sig != b"KSF\0" or self.version < 3:
            sys.exit(f"{path}: not a KSF recording of version 3 or later")
        if self.image_format not in (0, 1) or self.compression not in (0, 12):
            sys.exit(f"{path}: image format {self.image_format}, compression {self.compression}: not handled here")
        self.region = (x1, x2, xbin, y1, y2, ybin)
        self.width, self.height = (x2 - x1 + 1) // xbin, (y2 - y1 + 1) // ybin
        self.align = alignment if (self.flags & FLAG_ALIGNMENT) and self.version >= 8 and alignment > 1 else 1
        self.frames = []  # (frame number, offset of the frame data, offset of the record)
        offset = self.pad(HEADER.size)
        for _ in range(self.count):
            record_at = offset
            record = self.raw[offset:offset + self.record_size]
            number = int(record[:4].view("<u4")[0])
            ext = int(record[RECORD_EXT_MD_SIZE:RECORD_EXT_MD_SIZE + 4].view("<u4")[0]) \
                if self.record_size >= RECORD_EXT_MD_SIZE + 4 else 0
            offset += self.pad(self.record_size)
            if ext:
                offset += self.pad(ext)
            if offset + self.data_size > self.raw.size:
                sys.exit(f"{path}: frame data beyond the end of the file")
            self.frames.append((number, offset, record_at))
            offset += self.pad(self.data_size)

    def pad(self, length):
        return (length + self.align - 1) // self.align * self.align

    def samples(self, data, count):
        """`count` samples from plain little-endian 16-bit or 12-bit packed bytes."""
        if self.compression == 0:
            return data[:2 * count].view("<u2")
        out = np.empty(count, np.uint16)
        pairs = count // 2
        b = data[:3 * pairs].reshape(-1, 3).astype(np.uint16)
        out[0:2 * pairs:2] = (b[:, 0] << 4) | (b[:, 1] >> 4)
        out[1:2 * pairs:2] = ((b[:, 1] & 0xF) << 8) | b[:, 2]
        if count % 2:
            last = data[3 * pairs:3 * pairs + 2].astype(np.uint16)
            out[-1] = (last[0] << 4) | (last[1] >> 4)
        return out

    def packed_size(self, count):
        return 2 * count if self.compression == 0 else (count * 12 + 7) // 8

    def page_into(self, index, page):
        data = self.raw[self.frames[index][1]:self.frames[index][1] + self.data_size]
        if not self.flags & FLAG_METADATA:
            page[...] = self.samples(data, self.width * self.height).reshape(self.height, self.width)
            return
        page[...] = 0
        roi_count = int(data[9:11].view("<u2")[0])
        at = MD_HEADER + int(data[38:40].view("<u2")[0])
        fx, fy = self.region[0] // self.region[2], self.region[3] // self.region[5]
        for _ in range(roi_count):
            head = data[at:at + MD_ROI_HEADER]
            x1, x2, xbin, y1, y2, ybin = (int(v) for v in head[10:22].view("<u2"))
            flags, ext = int(head[22]), int(head[23:25].view("<u2")[0])
            at += MD_ROI_HEADER + ext
            if flags & MD_ROI_HEADER_ONLY:
                continue
            w, h = (x2 - x1 + 1) // xbin, (y2 - y1 + 1) // ybin
            size = self.packed_size(w * h)
            roi = self.samples(data[at:at + size], w * h).reshape(h, w)
            at += size
            x, y = x1 // xbin - fx, y1 // ybin - fy
            page[y:y + h, x:x + w] = roi[:max(0, self.height - y), :max(0, self.width - x)]

    def pages(self):
        out = np.empty((self.count, self.height, self.width), np.uint16)
        for i in range(self.count):
            self.page_into(i, out[i])
        return out

    def rgb_pages(self, wb):
        bayer = np.empty((self.height, self.width), np.uint16)
        rgb = np.empty((self.height, self.width, 3), np.uint16)
        cells = rgb.reshape(self.height // 2, 2, self.width // 2, 2, 3)
        ry, rx = RED_AT.get(self.color_mask, (0, 0))
        top = float((1 << self.bit_depth) - 1) if 0 < self.bit_depth < 16 else 65535.0
        for i in range(self.count):
            self.page_into(i, bayer)
            even = bayer[:self.height // 2 * 2, :self.width // 2 * 2]
            r = even[ry::2, rx::2]
            g = (even[ry::2, 1 - rx::2].astype(np.float32) + even[1 - ry::2, rx::2]) * 0.5
            b = even[1 - ry::2, 1 - rx::2]
            for channel, plane, scale in ((0, r, wb[0]), (1, g, wb[1]), (2, b, wb[2])):
                value = np.minimum(plane * np.float32(scale), top).astype(np.uint16)
                cells[:, :, :, :, channel] = value[:, None, :, None]
            yield rgb

    def white_balance(self):
        if self.record_size < 54 or self.version < 7 or not self.frames:
            return (1.0, 1.0, 1.0)
        first = self.frames[0][2]
        return tuple(float(v) for v in self.raw[first + 42:first + 54].view("<f4"))


def write(args):
    rec = Recording(args.input)
    if args.mode in ("stack", "big-stack"):
        tifffile.imwrite(args.output, rec.pages(), bigtiff=args.mode == "big-stack", photometric="minisblack")
    elif args.mode == "single":
        os.makedirs(args.output, exist_ok=True)
        pages = rec.pages()
        for i, (number, _, _) in enumerate(rec.frames):
            tifffile.imwrite(os.path.join(args.output, f"x_{number}.tiff"), pages[i], photometric="minisblack")
    else:
        if rec.height % 2 or rec.width % 2:
            sys.exit("colour pages need an even width and height here")
        tifffile.imwrite(args.output, rec.rgb_pages(rec.white_balance()), shape=(rec.count, rec.height, rec.width, 3),
                         dtype=np.uint16, photometric="rgb")


def frame_key(path):
    numbers = re.findall(r"\d+", os.path.basename(path))
    return (int(numbers[-1]) if numbers else -1, path)


def summary(args):
    pages, shapes, dtypes, kinds = 0, set(), set(), set()
    digest = hashlib.sha1()
    for path in sorted(args.files, key=frame_key):
        with tifffile.TiffFile(path) as tif:
            kinds.add("BigTIFF" if tif.is_bigtiff else "classic")
            for page in tif.pages:
                pages += 1
                shapes.add("x".join(str(v) for v in page.shape))
                dtypes.add(str(page.dtype))
                if args.values:
                    digest.update(page.asarray().tobytes())
    line = f"{pages} pages of {','.join(sorted(shapes))} {','.join(sorted(dtypes))}, {','.join(sorted(kinds))}"
    if args.values:
        line += f", samples {digest.hexdigest()[:16]}"
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("--mode", choices=["stack", "big-stack", "single", "rgb"], required=True)
    w.add_argument("input")
    w.add_argument("output")
    s = sub.add_parser("summary")
    s.add_argument("--values", action="store_true")
    s.add_argument("files", nargs="+")
    args = parser.parse_args()
    write(args) if args.command == "write" else summary(args)


if __name__ == "__main__":
    main()
