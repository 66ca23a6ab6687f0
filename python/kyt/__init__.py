"""kyt data files as NumPy arrays, through the same library as the programs.

Images come as float32 arrays of shape (Dim_2, Dim_1): a[i_2, i_1] is pixel
(i_1, i_2) of the file. Every read takes dtype="stored" (the stored element
type, every integer exact) and dummies="nan" (NaN for each image's dummies).

- File, read, KytError, KytFileNotFoundError, MAX_FILES: one file at a
  time (the extension kyt._kyt); __version__ is that of the suite (as kyt
  --version shows it), LIBRARY_VERSION that of the data-file library.
- dummy_mask: the invalid pixels of an image, of a NumPy or a Dask array.
- read_stack: the images of a file as one array (n, Dim_2, Dim_1).
- to_dask: the images of one or many files as a lazy Dask array.
- batch: many program runs on a Dask cluster of worker processes.

Importing kyt does not import Dask; to_dask and batch do when called.
"""
from ._kyt import (LIBRARY_VERSION, MAX_FILES, File, KytError, KytFileNotFoundError,
                   __version__, read)
from ._batch import BatchError, BatchResult, batch
from ._lazy import dummy_mask, to_dask
from ._stack import read_stack

__all__ = [
    "MAX_FILES",
    "BatchError",
    "BatchResult",
    "File",
    "KytError",
    "KytFileNotFoundError",
    "LIBRARY_VERSION",
    "batch",
    "dummy_mask",
    "read",
    "read_stack",
    "to_dask",
]
