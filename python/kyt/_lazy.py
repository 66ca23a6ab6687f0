"""kyt.to_dask: the images of many files as one lazy Dask array."""
import os

import numpy as np

from ._kyt import File, read
from ._stack import common_shape, image_numbers


def read_chunk(path, number):
    """One chunk: the file is opened, its image read and the file closed
    again, so that a worker holds no file between chunks and a graph of
    thousands of images stays within the library's table of open files."""
    return read(path, number)[np.newaxis]


def to_dask(paths):
    """The images of one kyt file or of many as a lazy float32 Dask array of
    shape (n, Dim_2, Dim_1): the images of the first file in image order,
    then those of the next, one chunk per image. Only the headers are read
    here; an image is read when a computation needs its chunk, by whichever
    process computes it (paths are made absolute for the workers). Equal to
    read_stack for one file; ValueError when the images differ in shape."""
    from dask.array import Array
    from dask.base import tokenize

    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    images = []  # (path, number, shape)
    for path in paths:
        path = os.path.abspath(os.fsdecode(path))
        with File(path) as f:
            images += [(path, n, f.shape(n)) for n in image_numbers(f)]
    shape = common_shape(("image %d of %s" % (n, path), s) for path, n, s in images)

    # The name changes with the files' contents, so that a file written again
    # is not taken for one already computed.
    stamps = {path: (os.stat(path).st_mtime_ns, os.stat(path).st_size) for path, _, _ in images}
    name = "kyt-images-" + tokenize([(path, n) for path, n, _ in images], stamps)
    graph = {(name, k, 0, 0): (read_chunk, path, n) for k, (path, n, _) in enumerate(images)}
    chunks = (tuple(1 for _ in images) or (0,), (shape[0],), (shape[1],))
    if not images:
        graph = {(name, 0, 0, 0): np.empty((0, 0, 0), np.float32)}
    return Array(graph, name, chunks, dtype=np.float32)
