#!/usr/bin/env python3
"""Reading one 2048 x 2048 float image: kyt.read against numpy.fromfile of the
same bytes. The limit is 1.2 x numpy.fromfile.

    PYTHONPATH=<build>/python python3 bench/python_read_bench.py [size] [repeats]
"""
import os
import sys
import tempfile
import time

import numpy as np

import kyt

LIMIT = 1.2


def best_of(repeats, *fns):
    """Best time of each function; the runs alternate, so that a busy
    machine slows both alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    image = np.random.default_rng(1).random((size, size), dtype=np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.kyt")
        with kyt.File(path, "w") as f:
            f.write(1, image)
        # The data follow the first header; its size is the file's size
        # minus the data, both multiples of 512 bytes.
        offset = os.path.getsize(path) - image.nbytes
        assert np.array_equal(kyt.read(path), image)
        assert np.array_equal(
            np.fromfile(path, dtype=np.float32, offset=offset).reshape(size, size), image)

        t_kyt, t_numpy = best_of(
            repeats, lambda: kyt.read(path),
            lambda: np.fromfile(path, dtype=np.float32, offset=offset).reshape(size, size))
    ratio = t_kyt / t_numpy
    print(f"image {size} x {size} float32, best of {repeats}")
    print(f"kyt.read         {t_kyt * 1e3:8.2f} ms")
    print(f"numpy.fromfile   {t_numpy * 1e3:8.2f} ms")
    print(f"kyt.read / numpy.fromfile {ratio:.2f} (limit {LIMIT}) {'ok' if ratio <= LIMIT else 'over'}")
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
