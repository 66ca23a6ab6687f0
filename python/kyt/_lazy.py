"""kyt.to_dask: the images of many files as one lazy Dask array; and
kyt.dummy_mask, lazy on such arrays."""
import os
import sys

import numpy as np

from . import _kyt
from ._kyt import File, check_read_options, read
from ._stack import common_shape, image_numbers


def read_chunk(path, number, dtype, dummies, out_type):
    """One chunk: the file is opened, its image read and the file closed
    again, so that a worker holds no file between chunks and a graph of
    thousands of images stays within the library's table of open files."""
    return read(path, number, dtype=dtype, dummies=dummies).astype(out_type, copy=False)[np.newaxis]


def to_dask(paths, dtype=None, dummies="keep"):
    """The images of one kyt file or of many as a lazy Dask array of shape
    (n, Dim_2, Dim_1): the images of the first file in image order, then
    those of the next, one chunk per image. dtype and dummies as File.read
    takes them: float32 by default, with dtype="stored" in the stored type
    (images stored in different types in the one type that holds them all),
    with dummies="nan" NaN in place of each image's dummies. Only the
    headers are read here; an image is read when a computation needs its
    chunk, by whichever process computes it (paths are made absolute for
    the workers). Equal to read_stack for one file; ValueError when the
    images differ in shape."""
    from dask.array import Array
    from dask.base import tokenize

    check_read_options(dtype, dummies)
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    images = []  # (path, number, shape)
    types = set()
    for path in paths:
        path = os.path.abspath(os.fsdecode(path))
        with File(path) as f:
            numbers = image_numbers(f)
            images += [(path, n, f.shape(n)) for n in numbers]
            if dtype is not None:
                types |= {f.stored_dtype(n) for n in numbers}
    shape = common_shape(("image %d of %s" % (n, path), s) for path, n, s in images)
    out_type = np.result_type(*types) if types else np.dtype(np.float32)

    # The name changes with the files' contents, so that a file written again
    # is not taken for one already computed.
    stamps = {path: (os.stat(path).st_mtime_ns, os.stat(path).st_size) for path, _, _ in images}
    name = "kyt-images-" + tokenize([(path, n) for path, n, _ in images], stamps, dtype, dummies)
    graph = {(name, k, 0, 0): (read_chunk, path, n, dtype, dummies, out_type)
             for k, (path, n, _) in enumerate(images)}
    chunks = (tuple(1 for _ in images) or (0,), (shape[0],), (shape[1],))
    if not images:
        graph = {(name, 0, 0, 0): np.empty((0, 0, 0), out_type)}
    return Array(graph, name, chunks, dtype=out_type)


def dummy_mask(array, header):
    """True where a pixel is invalid: within DDummy of Dummy (DDummy by
    default max(0.1, |Dummy| * 1e-5); no dummies when |Dummy| is not above
    the tolerance), or not finite. A NumPy array gives a NumPy mask; a Dask
    array a lazy Dask mask of the same chunks, computed block by block (the
    header's Dummy and DDummy are checked here, at once)."""
    dask_array = sys.modules.get("dask.array")  # a Dask array means Dask is imported
    if dask_array is not None and isinstance(array, dask_array.Array):
        _kyt.dummy_mask(np.zeros(0, np.float32), header)  # ValueError now, not when computed
        return array.map_blocks(_kyt.dummy_mask, header=header, dtype=bool,
                                meta=np.empty((0,) * array.ndim, bool))
    return _kyt.dummy_mask(array, header)
