"""kyt.to_dask: a lazy array over the images of many files, read chunk by
chunk when computed; and the package imports without Dask."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kyt

da = pytest.importorskip("dask.array")


def write(path, numbers, shape=(4, 6)):
    """A file of the given image numbers; every pixel of every image of
    every file differs."""
    seed = sum(map(ord, os.path.basename(path)))
    with kyt.File(str(path), "w") as f:
        for n in numbers:
            f.write(n, np.random.default_rng(seed + n).random(shape, np.float32) + n)
    return str(path)


def test_importing_kyt_does_not_import_dask():
    code = "import sys, kyt; print(sorted(m for m in sys.modules if m.split('.')[0] in " \
           "('dask', 'distributed')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_one_file_is_read_stack_one_chunk_per_image(tmp_path):
    path = write(tmp_path / "a.kyt", [5, 2, 9])
    lazy = kyt.to_dask(path)
    assert lazy.dtype == np.float32 and lazy.shape == (3, 4, 6)
    assert lazy.chunks == ((1, 1, 1), (4,), (6,))
    np.testing.assert_array_equal(lazy.compute(), kyt.read_stack(path))


def test_sum_is_numpys_sum_of_read_stack(tmp_path):
    # Whole numbers: every partial sum is exact in float32, whatever the order.
    path = str(tmp_path / "counts.kyt")
    counts = np.random.default_rng(3).integers(0, 1000, (5, 64, 32)).astype(np.float32)
    with kyt.File(path, "w") as f:
        f.write_stack(1, counts)
    total = kyt.to_dask(path).sum().compute()
    assert total == np.sum(kyt.read_stack(path)) == counts.astype(np.float64).sum()


def test_many_files_in_file_order_then_image_order(tmp_path):
    paths = [write(tmp_path / "b.kyt", [3, 1]), write(tmp_path / "a.kyt", [2]),
             write(tmp_path / "c.kyt", [1, 2, 3])]
    lazy = kyt.to_dask([paths[0], tmp_path / "a.kyt", paths[2]])  # texts and path objects
    stack = np.concatenate([kyt.read_stack(p) for p in paths])
    assert lazy.shape == stack.shape == (6, 4, 6)
    np.testing.assert_array_equal(lazy.compute(), stack)
    assert lazy.sum().compute() == pytest.approx(np.sum(stack, dtype=np.float64), rel=1e-6)
    np.testing.assert_array_equal(lazy[1:4, 2].compute(), stack[1:4, 2])


def test_only_the_computed_chunks_are_read(tmp_path, monkeypatch):
    gone = write(tmp_path / "gone.kyt", [1, 2])
    kept = write(tmp_path / "kept.kyt", [1, 2])
    monkeypatch.chdir(tmp_path)
    lazy = kyt.to_dask(["gone.kyt", "kept.kyt"])
    expected = kyt.read_stack(kept)
    os.remove(gone)
    monkeypatch.chdir(tmp_path.parent)  # relative names were taken where the array was made
    np.testing.assert_array_equal(lazy[2:].compute(), expected)
    with pytest.raises(kyt.KytError):
        lazy[1].compute()


def test_every_chunk_closes_its_file(tmp_path):
    """More images than the library keeps files open: each chunk gives its
    file back, whichever thread reads it."""
    paths = [write(tmp_path / ("f%d.kyt" % k), range(1, 4)) for k in range(kyt.MAX_FILES)]
    lazy = kyt.to_dask(paths)
    assert lazy.numblocks[0] == 3 * kyt.MAX_FILES
    lazy.compute(scheduler="threads")
    files = [kyt.File(p) for p in paths]  # the whole table is free again
    for f in files:
        f.close()


def test_images_of_different_shapes_are_named(tmp_path):
    a = write(tmp_path / "a.kyt", [1, 2])
    b = write(tmp_path / "b.kyt", [7], shape=(6, 4))
    with pytest.raises(ValueError) as info:
        kyt.to_dask([a, b])
    assert "image 1 of %s (4, 6)" % a in str(info.value)
    assert "image 7 of %s (6, 4)" % b in str(info.value)
