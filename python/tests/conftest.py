"""Recordings made with this build's ksfgen and converted with its
ksf2tiff: the references the module's pages, tables and reports are held to."""

import os
import subprocess

import pytest

BIN = os.environ.get("KSF2TIFF_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
KSFGEN = os.path.join(BIN, "ksfgen")
KSF2TIFF = os.path.join(BIN, "ksf2tiff")

# Every pixel format and layout the converter composes pages from.
RECORDINGS = {
    "mono16": ["--frames=5"],
    "mono8": ["--format=2", "--bit-depth=8", "--frames=4"],
    "mono32": ["--format=9", "--bit-depth=32", "--frames=3"],
    "rgb24": ["--format=6", "--bit-depth=8", "--frames=3"],
    "rgb48": ["--format=7", "--frames=3"],
    "packed12": ["--packed", "--frames=4"],
    "bayer16": ["--format=1", "--color-mask=2", "--bit-depth=12", "--wb=1.8,1,1.5", "--frames=3"],
    "bayer8": ["--format=3", "--color-mask=5", "--bit-depth=8", "--frames=3"],
    "binned": ["--bin=2", "--frames=3"],
    "aligned": ["--version=8", "--alignment=64", "--ext-md=5", "--frames=3"],
    "legacy_v2": ["--version=2", "--frames=3"],
    "md_rois": ["--flags=1", "--md-rois=4", "--trajectories=3", "--width=64", "--height=16", "--frames=3"],
    "md_packed": ["--flags=1", "--md-rois=2", "--packed", "--width=32", "--height=8", "--frames=3"],
    "frame_zero": ["--first-frame=0", "--frames=3"],
}


def make(folder, name, args):
    path = os.path.join(folder, name + ".ksf")
    subprocess.run([KSFGEN, "--out=" + path] + list(args), check=True, capture_output=True)
    return path


def run(args):
    return subprocess.run([KSF2TIFF] + list(args), capture_output=True, text=True)


@pytest.fixture(scope="session")
def recordings(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("recordings"))
    return {name: make(folder, name, args) for name, args in RECORDINGS.items()}


@pytest.fixture(scope="session")
def converted(tmp_path_factory, recordings):
    """Each recording converted to a stack with its frame table and particle
    tables, without and with full processing: (name, full) -> folder."""
    out = {}
    for full in (False, True):
        for name, path in recordings.items():
            folder = str(tmp_path_factory.mktemp(name + ("-full" if full else "")))
            target = os.path.join(folder, name + ".ksf")
            os.link(path, target)
            args = ["--dir=" + folder, "--mode=stack", "--csv-frames", "--csv-particles"]
            if full:
                args.append("--tiff-opt-full")
            run(args)
            out[(name, full)] = folder
    return out
