"""The module's pages, tables and reports against what the converter writes
for the same recordings, read with tifffile; dask and xarray against numpy;
many threads against one; damaged recordings against the converter's lines."""

import concurrent.futures
import json
import os
import random

import numpy
import pytest
import tifffile

import ksf2tiff
from conftest import KSFGEN, RECORDINGS, make, run


def pages_written(rec):
    """Stack index -> page of the stack (frames numbered 0 have none)."""
    table = rec.frames
    return {int(row["index"]): int(row["output"]) - 1 for row in table if row["left_out"] == ""}


@pytest.mark.parametrize("full", [False, True])
@pytest.mark.parametrize("name", sorted(RECORDINGS))
def test_pages_are_the_converters_pages(name, full, recordings, converted):
    folder = converted[(name, full)]
    stack = os.path.join(folder, name + ".tiff")
    with ksf2tiff.Recording(recordings[name], full_processing=full) as rec:
        written = tifffile.imread(stack)
        if written.ndim == len(rec.shape) - 1:
            written = written[numpy.newaxis]
        pages = pages_written(rec)
        assert len(pages) == len(written)
        whole = rec.asarray()
        assert whole.shape == rec.shape and whole.dtype == rec.dtype == written.dtype
        for index, page in pages.items():
            numpy.testing.assert_array_equal(whole[index], written[page], err_msg=f"stack index {index}")
            numpy.testing.assert_array_equal(rec[index], written[page])
        # Slices, steps, negative and fancy indices give the same pages.
        numpy.testing.assert_array_equal(rec[1:], whole[1:])
        numpy.testing.assert_array_equal(rec[::2], whole[::2])
        numpy.testing.assert_array_equal(rec[-1], whole[-1])
        numpy.testing.assert_array_equal(rec[[2, 0]], whole[[2, 0]])
        numpy.testing.assert_array_equal(rec[0, 1:3, ::2], whole[0, 1:3, ::2])
        numpy.testing.assert_array_equal(ksf2tiff.imread(recordings[name], full), whole)
        # The tables the conversion wrote beside the stack.
        with open(os.path.join(folder, name + ".frames.csv"), newline="") as f:
            assert rec._rec.frame_table_csv() == f.read()
        assert list(rec.frames["index"]) == list(range(len(rec)))
        for index in range(len(rec)):
            number = int(rec.frames["frame_number"][index])
            csv = os.path.join(folder, f"{name}_{number}.particles.csv")
            if os.path.exists(csv):
                with open(csv, newline="") as f:
                    text = f.read()
                assert rec._rec.particles_csv(index) == text
                assert len(rec.particles(index)) == len(text.splitlines()) - 1
        with pytest.raises(IndexError):
            rec[len(rec)]


@pytest.mark.parametrize("name", sorted(RECORDINGS))
def test_info_is_the_report(name, recordings):
    report = run(["--dir=" + os.path.dirname(recordings[name]), "--info=json"])
    lines = [json.loads(line) for line in report.stdout.splitlines()]
    expected = [line for line in lines if line["file"].endswith("/" + name + ".ksf")]
    assert len(expected) == 1
    got = ksf2tiff.Recording(recordings[name]).info
    assert {k: v for k, v in got.items() if k != "file"} == {k: v for k, v in expected[0].items() if k != "file"}


def test_frame_table_columns_and_units(recordings):
    rec = ksf2tiff.Recording(recordings["mono16"])
    table = rec.frames
    assert table.dtype.names[:4] == ("index", "frame_number", "bof_time_us", "eof_time_us")
    assert table["frame_number"].dtype == numpy.int64
    # Real-valued columns stay real whatever their values (1, 1, 1 here).
    assert all(table[c].dtype == numpy.float64 for c in ("wb_red", "wb_green", "wb_blue"))
    # The stamps step by the generator's period (2000 us) across the 32-bit wrap.
    assert list(numpy.diff(table["bof_time_us"])) == [2000] * (len(rec) - 1)
    zero = ksf2tiff.Recording(recordings["frame_zero"]).frames
    assert zero["frame_number"][0] == 0 and zero["left_out"][0] == "frame number 0"


@pytest.mark.parametrize("name", ["mono16", "packed12", "md_rois", "bayer16"])
def test_dask_and_xarray_give_numpys_numbers(name, recordings):
    full = name == "bayer16"
    rec = ksf2tiff.Recording(recordings[name], full_processing=full)
    whole = rec.asarray()
    for per in (None, 1, 2):
        lazy = rec.to_dask(frames_per_chunk=per)
        assert lazy.shape == whole.shape
        assert int(lazy.sum().compute()) == int(whole.sum(dtype=numpy.uint64))
        numpy.testing.assert_array_equal(lazy.mean(axis=0).compute(), whole.mean(axis=0))
    data = rec.to_xarray()
    assert data.dims[:3] == ("t", "y", "x")
    bof = rec.frames["bof_time_us"].astype(float)
    seconds = (bof - bof[0]) / 1e6
    numpy.testing.assert_allclose(data["t"].values, seconds)
    numpy.testing.assert_array_equal(data["frame_number"].values, rec.frames["frame_number"])
    # Selection by time: the frames from the second one's time on.
    picked = data.sel(t=slice(seconds[1], None))
    numpy.testing.assert_array_equal(picked.values, whole[1:])
    assert float(data.isel(t=0).mean()) == pytest.approx(float(whole[0].mean()))


@pytest.mark.parametrize("name", ["md_rois", "bayer16", "packed12", "mono16"])
def test_many_threads_read_what_one_reads(name, recordings):
    rec = ksf2tiff.Recording(recordings[name], full_processing=name == "bayer16")
    serial = [rec[i] for i in range(len(rec))]
    picks = random.Random(7)
    for _ in range(3):
        order = [picks.randrange(len(rec)) for _ in range(200)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for i, page in zip(order, pool.map(lambda i: rec[i], order)):
                numpy.testing.assert_array_equal(page, serial[i])


DAMAGE = {
    "bad signature": ["--bad-signature"],
    "cut in a frame's data": ["--truncate=1:200"],
    "cut in the first record": ["--truncate=0:10"],
    "more frames declared": ["--declare-frames=9"],
    "record size too large": ["--declare-frame-header-size=1000000"],
    "frame data size too large": ["--declare-frame-data-size=4000000000"],
    "embedded metadata cut": ["--flags=1", "--md-rois=2", "--truncate=2:40"],
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_damaged_recordings_raise_the_converters_line(damage, tmp_path):
    path = make(str(tmp_path), "damaged", ["--frames=3"] + DAMAGE[damage])
    # What the converter says of the file when it writes a stack, and when
    # it reads every frame for its table alone.
    errors = []
    for mode in (["--mode=stack"], ["--mode=none", "--csv-frames"]):
        said = run(["--dir=" + str(tmp_path)] + mode)
        assert said.returncode == 3
        errors += [line[4:] for line in (said.stdout + said.stderr).splitlines() if line.startswith("[E] ")]
    with pytest.raises(ksf2tiff.KsfError) as raised:
        rec = ksf2tiff.Recording(path)
        rec.asarray()
    assert str(raised.value) and all(part in errors for part in str(raised.value).split("; ")), (
        str(raised.value), errors)


def test_convert_is_the_program(recordings, tmp_path):
    for name in ("mono16", "md_rois"):
        folder = tmp_path / name
        folder.mkdir()
        os.link(recordings[name], folder / (name + ".ksf"))
        assert ksf2tiff.convert(folder, mode="stack", csv_frames=True, tiff_compression="deflate") == 0
        numpy.testing.assert_array_equal(tifffile.imread(folder / (name + ".tiff")),
                                         ksf2tiff.imread(folder / (name + ".ksf")))
        assert (folder / (name + ".frames.csv")).exists()
    with pytest.raises(ValueError) as refused:
        ksf2tiff.convert(tmp_path, mode="stack", tiff_compression="rar")
    assert "tiff-compression" in str(refused.value) or "rar" in str(refused.value)
    cut = make(str(tmp_path / "mono16"), "cut", ["--truncate=1:10"])
    assert ksf2tiff.convert(tmp_path / "mono16", mode="stack", keep_going=True) == 3
    assert os.path.exists(cut)


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """The demo recordings (ksfgen --demo), each converted to a stack without
    and with full processing."""
    folder = tmp_path_factory.mktemp("demo")
    import subprocess
    subprocess.run([KSFGEN, "--demo=" + str(folder)], check=True, capture_output=True)
    stacks = {}
    for path in sorted(folder.rglob("*.ksf")):
        for full in (False, True):
            out = tmp_path_factory.mktemp(path.stem + ("-full" if full else ""))
            os.link(path, out / path.name)
            run(["--dir=" + str(out), "--mode=stack"] + (["--tiff-opt-full"] if full else []))
            stacks[(path.stem, full)] = (str(path), str(out / (path.stem + ".tiff")))
    return stacks


def test_every_demo_recordings_pages_are_the_converters(demo):
    assert len(demo) >= 16
    for (name, full), (path, stack) in demo.items():
        with ksf2tiff.Recording(path, full_processing=full) as rec:
            written = tifffile.imread(stack)
            if written.ndim == len(rec.shape) - 1:
                written = written[numpy.newaxis]
            pages = pages_written(rec)
            whole = rec.asarray()
            assert len(pages) == len(written), name
            for index, page in pages.items():
                numpy.testing.assert_array_equal(whole[index], written[page], err_msg=f"{name} {full} {index}")
