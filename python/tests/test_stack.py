"""Files as collections of images: len, f[n], iteration, write_stack, and
kyt.read_stack."""
import re

import numpy as np
import pytest

import kyt

SHAPE = (3, 5)  # Dim_2 = 3 rows of Dim_1 = 5 pixels


def image(n, shape=SHAPE):
    """An image that differs from every other image number in every pixel."""
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape) + 100.0 * n


@pytest.fixture
def sparse(tmp_path):
    """Images 10, 1 and 3 written in that order, a variance of image 1 and a
    block of chain 2, none of which counts as an image."""
    path = str(tmp_path / "sparse.kyt")
    with kyt.File(path, "w") as f:
        for n in (10, 1, 3):
            f.write(n, image(n))
        f.write(1, -image(1), chain=-1)
        f.write(4, image(4), chain=2)
    return path


def test_file_counts_reads_and_iterates_its_images_in_image_order(sparse):
    with kyt.File(sparse) as f:
        assert len(f) == 3
        pairs = list(f)
        assert [n for n, _ in pairs] == [1, 3, 10]
        for n, a in pairs:
            np.testing.assert_array_equal(a, image(n))
            np.testing.assert_array_equal(f[n], f.read(n))
            assert a.dtype == np.float32 and n in f
        assert f.shape(10) == SHAPE and f.shape(1, chain=-1) == SHAPE


@pytest.mark.parametrize("n", [0, 2, 4, 11, -1, 2**40])
def test_a_missing_image_is_a_key_error(sparse, n):
    """Numbers are keys: f[-1] is image -1, not the last one, and chain 2's
    block 4 is no image."""
    with kyt.File(sparse) as f:
        assert n not in f
        with pytest.raises(KeyError, match="image %d " % n):
            f[n]


def test_iteration_reads_each_image_when_it_is_reached(sparse):
    f = kyt.File(sparse)
    it = iter(f)
    assert iter(it) is it
    assert next(it)[0] == 1
    f.close()
    with pytest.raises(ValueError):  # the file is closed under the iteration
        next(it)
    for action in [lambda: len(f), lambda: f[1], lambda: 1 in f, lambda: iter(f)]:
        with pytest.raises(ValueError):
            action()


def test_iteration_keeps_its_file_alive(sparse):
    it = iter(kyt.File(sparse))
    assert [n for n, _ in it] == [1, 3, 10]


@pytest.mark.parametrize("first,dtype,compression,stored", [
    (1, None, None, "FloatValue"),
    (7, ">i2", "gzip", "SignedShort"),
    (-1, "u2", "z", "UnsignedShort"),  # numbers run through 0
])
def test_write_stack_writes_one_image_per_plane(tmp_path, first, dtype, compression, stored):
    stack = np.stack([image(k) for k in range(4)])
    path = str(tmp_path / "stack.kyt")
    with kyt.File(path, "w") as f:
        f.write_stack(first, stack, header={"Title": "planes", "Dummy": "-1"}, dtype=dtype,
                      compression=compression)
    with kyt.File(path) as f:
        assert f.blocks() == [(first + k, 1) for k in range(4)]
        for k in range(4):
            np.testing.assert_array_equal(f[first + k], stack[k])
            header = f.header(first + k)
            assert (header["Title"], header["Dummy"], header["DataType"]) == ("planes", "-1", stored)
    np.testing.assert_array_equal(kyt.read_stack(path), stack)


@pytest.mark.parametrize("array,header,error", [
    (np.zeros(SHAPE), None, ValueError),                       # one image is no stack
    (np.zeros((2, 1) + SHAPE), None, ValueError),
    (np.zeros((2,) + SHAPE), {"Dummy": "nan"}, ValueError),    # refused for the first plane
    (np.zeros((2,) + SHAPE), {"KYT_Size": "1"}, ValueError),
    (np.zeros((2,) + SHAPE, complex), None, TypeError),
])
def test_write_stack_refuses_before_writing_anything(tmp_path, array, header, error):
    path = str(tmp_path / "stack.kyt")
    with kyt.File(path, "w") as f:
        with pytest.raises(error) as info:
            f.write_stack(1, array, header=header)
        if array.ndim != 3:
            assert str(array.shape) in str(info.value)
        f.write(9, image(9))
    with kyt.File(path) as f:
        assert f.blocks() == [(9, 1)]


def test_read_stack_takes_all_images_or_the_given_numbers_in_their_order(sparse):
    np.testing.assert_array_equal(kyt.read_stack(sparse), np.stack([image(n) for n in (1, 3, 10)]))
    picked = kyt.read_stack(sparse, numbers=np.array([10, 1, 10]))
    assert picked.dtype == np.float32 and picked.shape == (3,) + SHAPE
    np.testing.assert_array_equal(picked, np.stack([image(n) for n in (10, 1, 10)]))
    assert kyt.read_stack(sparse, numbers=[]).shape == (0, 0, 0)
    with pytest.raises(KeyError, match="image 4 "):
        kyt.read_stack(sparse, numbers=[1, 4])
    with pytest.raises(TypeError):
        kyt.read_stack(sparse, numbers=[1.0])


def test_read_stack_names_the_images_of_each_shape(tmp_path):
    path = str(tmp_path / "mixed.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, image(1))
        f.write(2, image(2))
        f.write(3, image(3, (5, 3)))
        f.write(4, image(4))
    with pytest.raises(ValueError) as info:
        kyt.read_stack(path)
    message = str(info.value)
    assert re.search(r"image 1 of .*mixed.kyt \(3, 5\)", message), message
    assert re.search(r"image 3 of .*mixed.kyt \(5, 3\)", message), message
    # Images of one shape among them still stack.
    np.testing.assert_array_equal(kyt.read_stack(path, [4, 1]), np.stack([image(4), image(1)]))
