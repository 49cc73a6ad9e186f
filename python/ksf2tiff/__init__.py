"""Read KSF recordings from Python without converting them.

The pages are composed by the converter's own code (ROIs placed on their
background, 12-bit pixels unpacked, mosaics debayered and white-balanced with
``full_processing``): exactly the pixels ``ksf2tiff`` writes into its TIFF
pages.

    >>> import ksf2tiff
    >>> with ksf2tiff.Recording("cells.ksf") as rec:
    ...     first = rec[0]                  # numpy array (height, width[, 3])
    ...     movie = rec.asarray()           # (frames, height, width[, 3])
    ...     times = rec.frames["bof_time_us"]
    >>> lazy = ksf2tiff.Recording("cells.ksf").to_xarray()   # dims t, y, x
"""

import json
import os

import numpy

from . import _core

__version__ = _core.__version__
__all__ = ["Recording", "imread", "convert", "libraries", "KsfError"]


class KsfError(RuntimeError):
    """A recording that cannot be read or made into pages; the text is the
    converter's own line."""


# Columns that hold real numbers even where every value is whole, so that a
# table's dtype does not change with its values.
_REAL_COLUMNS = {"wb_red", "wb_green", "wb_blue", "Center X", "Center Y", "M0", "M2"}


def _table(text):
    """A CSV table as the converter writes it, as a numpy structured array:
    one field per column under the column's name; whole numbers as int64,
    other numbers (and the real-valued columns) as float64, an empty cell
    NaN, anything else as str."""
    lines = text.splitlines()
    if not lines:
        return numpy.zeros(0, dtype=[])
    names = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:]]
    columns = []
    for c, name in enumerate(names):
        cells = [row[c] if c < len(row) else "" for row in rows]
        # A column with no value at all is text (a reason left empty).
        kind = ("float" if name in _REAL_COLUMNS else "int") if any(cells) else "str"
        for cell in cells:
            if kind == "str":
                break
            if kind == "int":
                try:
                    int(cell)
                    continue
                except ValueError:
                    kind = "float"
            if kind == "float":
                if cell == "":
                    continue
                try:
                    float(cell)
                except ValueError:
                    kind = "str"
                    break
        if kind == "int":
            columns.append((name, numpy.array([int(v) for v in cells], dtype=numpy.int64)))
        elif kind == "float":
            columns.append((name, numpy.array([float(v) if v != "" else numpy.nan for v in cells],
                                              dtype=numpy.float64)))
        else:
            columns.append((name, numpy.array(cells, dtype=str)))
    table = numpy.zeros(len(rows), dtype=[(n, a.dtype) for n, a in columns])
    for n, a in columns:
        table[n] = a
    return table


class Recording:
    """A KSF recording opened for reading.

    ``rec[i]`` is the page of stack index i as the converter composes it,
    ``rec[i:j]`` (any slice, or a sequence of indices) several as one array,
    ``rec.asarray()`` all of them. Frames numbered 0, which conversions leave
    out, are pages here too; ``rec.frames`` says which they are. Safe to read
    from several threads at once.
    """

    def __init__(self, path, full_processing=False):
        self.path = os.fspath(path)
        self.full_processing = bool(full_processing)
        try:
            self._rec = _core.Recording(self.path, self.full_processing)
        except RuntimeError as error:
            raise KsfError(str(error)) from None
        self._frames = None
        self._info = None

    # --- the container ---------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._rec.close()

    def __len__(self):
        return self._rec.frames

    @property
    def shape(self):
        """(frames, height, width) or, for colour pages, (frames, height, width, 3)."""
        return (self._rec.frames,) + self._page_shape

    @property
    def _page_shape(self):
        page = (self._rec.height, self._rec.width)
        return page + (3,) if self._rec.samples == 3 else page

    @property
    def dtype(self):
        return self._rec.dtype

    @property
    def ndim(self):
        return len(self.shape)

    def __repr__(self):
        return f"<ksf2tiff.Recording {self.path!r} shape={self.shape} dtype={self.dtype}>"

    # --- pages -----------------------------------------------------------
    def _pages(self, first, count):
        try:
            return self._rec.pages(first, count)
        except RuntimeError as error:
            raise KsfError(str(error)) from None

    def __getitem__(self, key):
        rest = ()
        if isinstance(key, tuple):
            key, rest = key[0], key[1:]
        n = len(self)
        if isinstance(key, (int, numpy.integer)):
            i = int(key)
            if i < 0:
                i += n
            if not 0 <= i < n:
                raise IndexError(f"stack index {key} out of range for {n} frames")
            try:
                page = self._rec.page(i)
            except RuntimeError as error:
                raise KsfError(str(error)) from None
            return page[rest] if rest else page
        if isinstance(key, slice):
            start, stop, step = key.indices(n)
            if step == 1:
                pages = self._pages(start, max(0, stop - start))
            else:
                pages = self._take(range(start, stop, step))
        else:
            indices = numpy.asarray(key)
            if indices.dtype == bool:
                indices = numpy.flatnonzero(indices)
            indices = numpy.where(indices < 0, indices + n, indices)
            if indices.size and (indices.min() < 0 or indices.max() >= n):
                raise IndexError(f"stack index out of range for {n} frames")
            pages = self._take(indices.tolist())
        return pages[(slice(None),) + rest] if rest else pages

    def _take(self, indices):
        out = numpy.empty((len(indices),) + self._page_shape, dtype=self.dtype)
        for k, i in enumerate(indices):
            out[k] = self[int(i)]
        return out

    def asarray(self):
        """Every page, (frames, height, width[, 3]), read on all CPUs; a
        plain recording's stored pixels are read straight into the array."""
        return self._pages(0, len(self))

    def __array__(self, dtype=None):
        a = self.asarray()
        return a if dtype is None else a.astype(dtype)

    # --- what the records say ---------------------------------------------
    @property
    def info(self):
        """The recording report, with the keys and values of ``--info=json``."""
        if self._info is None:
            self._info = json.loads(self._rec.info_json())
        return self._info

    @property
    def frames(self):
        """The frame table (``--csv-frames``) as a structured array: one row
        per stored frame, its columns and units (``bof_time_us``, ...)."""
        if self._frames is None:
            self._frames = _table(self._rec.frame_table_csv())
        return self._frames

    def particles(self, index):
        """The particle table of stack index ``index`` as its CSV file
        (``--csv-particles``) holds it, as a structured array (empty for a
        frame without trajectories or embedded metadata)."""
        n = len(self)
        i = index + n if index < 0 else index
        if not 0 <= i < n:
            raise IndexError(f"stack index {index} out of range for {n} frames")
        try:
            return _table(self._rec.particles_csv(i))
        except RuntimeError as error:
            raise KsfError(str(error)) from None

    # --- lazy arrays -----------------------------------------------------
    def _chunk_frames(self):
        # Small frames in groups of about 8 MiB: one task per group.
        return max(1, min(len(self) or 1, (8 << 20) // max(1, self._rec.page_bytes)))

    def to_dask(self, frames_per_chunk=None):
        """A dask array of the pages, read lazily, one chunk per frame or per
        group of small frames; the chunks are read on dask's threads with the
        interpreter let go."""
        import dask.array

        per = frames_per_chunk or self._chunk_frames()
        chunks = (tuple(min(per, len(self) - s) for s in range(0, len(self), per)) or (0,),) + tuple(
            (d,) for d in self._page_shape)
        return dask.array.from_array(_DaskSource(self), chunks=chunks, asarray=False, lock=False,
                                     name="ksf2tiff-" + str(abs(hash((self.path, self.full_processing,
                                                                      os.path.getmtime(self.path))))),
                                     meta=numpy.empty((0,) * self.ndim, dtype=self.dtype))

    def to_xarray(self):
        """An xarray DataArray over ``to_dask()`` with dims t, y, x (and c for
        colour): coordinate t in seconds from the first frame's begin-of-frame
        stamp (on the recording's clock, as the frame table gives it), and
        frame_number and exposure_us along t."""
        import xarray

        table = self.frames
        dims = ("t", "y", "x") + (("c",) if self._rec.samples == 3 else ())
        coords = {"frame_number": ("t", table["frame_number"])}
        names = table.dtype.names
        if "bof_time_us" in names and numpy.issubdtype(table["bof_time_us"].dtype, numpy.number):
            bof = table["bof_time_us"].astype(numpy.float64)
            coords["t"] = ("t", (bof - bof[0]) / 1e6 if len(bof) else bof)
        else:
            coords["t"] = ("t", numpy.arange(len(self), dtype=numpy.float64))
        if "exposure_us" in names:
            coords["exposure_us"] = ("t", table["exposure_us"])
        return xarray.DataArray(self.to_dask(), dims=dims, coords=coords, name=os.path.basename(self.path),
                                attrs={"t_unit": "s", "source": self.path})


class _DaskSource:
    """What dask reads chunks from: slices of a Recording, each read on the
    dask thread that asks for it (dask's threads are the parallelism)."""

    def __init__(self, recording):
        self.recording = recording
        self.shape = recording.shape
        self.dtype = recording.dtype
        self.ndim = recording.ndim

    def __getitem__(self, key):
        frames = key[0] if isinstance(key, tuple) else key
        if isinstance(frames, slice) and frames.step in (None, 1):
            start, stop, _ = frames.indices(len(self.recording))
            try:
                pages = self.recording._rec.pages(start, max(0, stop - start), 1)
            except RuntimeError as error:
                raise KsfError(str(error)) from None
            return pages[(slice(None),) + tuple(key[1:])] if isinstance(key, tuple) else pages
        return self.recording[key]


def libraries():
    """The camera driver and colour helper the module bound (found as the
    converter finds them: beside it, or in the installation's private
    library folder), with their versions."""
    found = _core.libraries()
    for key in ("driver", "color_helper"):
        if found[key]:
            found[key] = os.path.realpath(found[key])
    return found


def imread(path, full_processing=False):
    """Every page of the recording at ``path``, as one numpy array."""
    with Recording(path, full_processing) as rec:
        return rec.asarray()


def convert(folder=".", mode="single", **options):
    """Runs the converter over ``folder`` as ``ksf2tiff --dir=FOLDER
    --mode=MODE --OPTION=VALUE ...`` would, its lines printed as the program
    prints them; returns the run's exit code (0: every file converted, 3: a
    file failed). Options are the command line's with '_' for '-'
    (``tiff_compression="deflate"``, ``csv_frames=True``); an option the
    converter refuses raises ValueError with its line."""
    arguments = ["--dir=" + os.fspath(folder), "--mode=" + str(mode)]
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is True:
            arguments.append(flag)
        elif value is False:
            arguments.append(flag + "=false")
        elif value is not None:
            arguments.append(flag + "=" + os.fspath(value) if isinstance(value, os.PathLike)
                             else flag + "=" + str(value))
    return _core.convert(arguments)
