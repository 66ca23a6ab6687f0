"""Detector data at the edges of the defaults: integers beyond float32's
24 bits read in their stored type, dummies as NaN in every read, the masks
of lazy arrays, and the errors a scientist meets first (a missing file, an
HDF5 file, a slice of a File)."""
import errno
import os
import subprocess

import numpy as np
import pytest

import kyt

da = pytest.importorskip("dask.array")

# Edge values of each stored type, with the integers float32 cannot hold.
EDGES = {
    "u1": [0, 1, 255], "i1": [-128, 0, 127], "u2": [0, 1, 65535], "i2": [-32768, 0, 32767],
    "u4": [2**24 + 1, 2**32 - 2, 0], "i4": [-2**31, 2**24 + 1, 2**31 - 1],
    "u8": [2**64 - 2, 2**53 + 1, 0], "i8": [-2**63, 2**53 + 1, 2**63 - 1],
    "f4": [np.float32(1) / 3, -0.0, 3.4e38], "f8": [1 / 3, 1e300, -1e-300],
}
# Every read of the module, of one file, with the keywords of a read.
READS = {
    "read": lambda path, **kw: kyt.read(path, 1, **kw),
    "File.read": lambda path, **kw: kyt.File(path).read(1, **kw),
    "read_stack": lambda path, **kw: kyt.read_stack(path, **kw)[0],
    "to_dask": lambda path, **kw: kyt.to_dask(path, **kw).compute()[0],
}


def values(code):
    return np.array([EDGES[code], EDGES[code][::-1]], code)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("code", sorted(EDGES) + [">u4", ">i8", ">f8"])
@pytest.mark.parametrize("compression", [None, "gzip"])
def test_stored_type_reads_every_value_exactly(tmp_path, read, code, compression):
    path = str(tmp_path / "a.kyt")
    a = values(code.lstrip(">"))
    with kyt.File(path, "w") as f:
        f.write(1, a, dtype=code, compression=compression)
        assert f.stored_dtype(1) == np.dtype(code).newbyteorder("=")
    back = read(path, dtype="stored")
    assert back.dtype == a.dtype and back.shape == a.shape
    np.testing.assert_array_equal(back, a)
    assert read(path).dtype == np.float32  # the default stays float32


def test_default_float32_rounds_what_the_stored_type_keeps(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.array([[2**24 + 1, 2**32 - 2]], np.uint32))
    assert kyt.read(path).tolist() == [[2.0**24, 2.0**32]]
    assert kyt.read(path, dtype="stored").tolist() == [[2**24 + 1, 2**32 - 2]]


def test_values_stored_with_an_offset_are_not_given_as_the_stored_type(tmp_path):
    """A block whose values are its stored integers plus DataValueOffset
    (written by other writers): its stored type would give wrong values."""
    path = tmp_path / "offset.kyt"
    with kyt.File(str(path), "w") as f:
        f.write(1, np.array([[1, 2]], np.uint16), header={"Note": "abcdefghijklmn"})
    raw = path.read_bytes()  # the key takes the place of one of the same length
    path.write_bytes(raw.replace(b"Note = abcdefghijklmn", b"DataValueOffset = 100", 1))
    assert kyt.read(str(path)).tolist() == [[101.0, 102.0]]
    with pytest.raises(ValueError, match="DataValueOffset"):
        kyt.read(str(path), dtype="stored")


def test_stacks_of_different_stored_types_take_the_type_of_all(tmp_path):
    path = str(tmp_path / "mixed.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.array([[65535, 0]], np.uint16))
        f.write(2, np.array([[-32768, 7]], np.int16))
    expected = np.array([[[65535, 0]], [[-32768, 7]]], np.int32)
    for stack in (kyt.read_stack(path, dtype="stored"),
                  kyt.to_dask(path, dtype="stored").compute()):
        assert stack.dtype == np.int32
        np.testing.assert_array_equal(stack, expected)
    assert kyt.to_dask(path, dtype="stored").dtype == np.int32  # known before computing


# Values around the dummy -1 (DDummy by default 0.1) and a header each.
RAW = np.array([[-1.0, -1.05, -0.89, 0.0, 5.0, np.inf]], np.float32)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("header, dummies", [
    ({"Dummy": -1}, [True, True, False, False, False, False]),
    ({"Dummy": "-1", "DDummy": "0.01"}, [True, False, False, False, False, False]),
    ({"Dummy": 5, "DDummy": 1.2}, [False, False, False, False, True, False]),
    ({"Dummy": 0}, [False] * 6),   # |Dummy| not above the tolerance: no dummies
    ({}, [False] * 6),
])
@pytest.mark.parametrize("code", ["f4", "f8"])
def test_dummies_nan_is_nan_exactly_where_dummy_mask_says(tmp_path, read, header, dummies, code):
    path = str(tmp_path / "d.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, RAW, header=header, dtype=code)
    kept = read(path)
    np.testing.assert_array_equal(kept, RAW)  # "keep" is the default
    for dtype in (None, "stored"):
        back = read(path, dtype=dtype, dummies="nan")
        assert np.isnan(back).tolist() == [dummies]
        np.testing.assert_array_equal(back[~np.isnan(back)], RAW[~np.array([dummies])])
    finite = np.isfinite(RAW)
    assert (np.isnan(read(path, dummies="nan")) == kyt.dummy_mask(RAW, header))[finite].all()


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("options, text", [
    ({"dtype": "stored", "dummies": "nan"}, "hold no NaN"),  # integers stored
    ({"dummies": "NaN "}, 'dummies is "keep" or "nan"'),
    ({"dtype": np.float64}, 'dtype is None .float32. or "stored"'),
])
def test_read_options_that_cannot_be_met_are_refused(tmp_path, read, options, text):
    path = str(tmp_path / "i.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.array([[1, 2]], np.uint32), header={"Dummy": 2})
    with pytest.raises(ValueError, match=text):
        read(path, **options)


def test_lazy_arrays_refuse_options_before_computing(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, RAW)
    with pytest.raises(ValueError):
        kyt.to_dask(path, dummies="zero")
    with pytest.raises(ValueError):
        kyt.read_stack(path, numbers=[], dtype="float")


def test_dummy_mask_of_a_dask_array_stays_lazy(tmp_path):
    computed = []

    def record(block):
        computed.append(block.shape)
        return block

    values = np.tile(RAW, (4, 2))
    lazy = da.from_array(values, chunks=(2, 6)).map_blocks(record, meta=values[:0, :0])
    mask = kyt.dummy_mask(lazy, {"Dummy": "-1"})
    assert isinstance(mask, da.Array) and mask.dtype == bool
    assert mask.chunks == lazy.chunks and computed == []
    np.testing.assert_array_equal(mask.compute(), kyt.dummy_mask(values, {"Dummy": "-1"}))
    assert len(computed) == 4
    with pytest.raises(ValueError, match="Dummy"):
        kyt.dummy_mask(lazy, {"Dummy": "minus one"})  # at once, not when computed
    assert len(computed) == 4


def test_dummy_mask_of_to_dask_matches_reading_with_nan(tmp_path):
    path = str(tmp_path / "s.kyt")
    with kyt.File(path, "w") as f:
        f.write_stack(1, np.stack([RAW, RAW[:, ::-1]]), header={"Dummy": -1})
    lazy = kyt.to_dask(path)
    mask = kyt.dummy_mask(lazy, kyt.File(path).header(1)).compute()
    np.testing.assert_array_equal(mask, np.isnan(kyt.to_dask(path, dummies="nan").compute()) |
                                  np.isinf(lazy.compute()))


@pytest.mark.parametrize("open_", [
    lambda p: kyt.read(p),
    lambda p: kyt.File(p),
    lambda p: kyt.File(p, "a"),
    lambda p: kyt.read_stack(p),
    lambda p: kyt.to_dask([p]),
])
def test_a_missing_file_is_a_file_not_found_error_and_a_kyt_error(tmp_path, open_):
    path = str(tmp_path / "missing.kyt")
    with pytest.raises(FileNotFoundError) as info:
        open_(path)
    e = info.value
    assert isinstance(e, kyt.KytError) and isinstance(e, kyt.KytFileNotFoundError)
    assert (e.errno, e.filename, e.message) == (errno.ENOENT, path, "CouldNotOpenFile")
    assert path in str(e)


def test_an_hdf5_file_is_named_with_the_command_that_converts_it(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "frames.h5")
    with h5py.File(path, "w") as h:
        h["entry/data"] = np.zeros((2, 4, 4), np.uint32)
    for open_ in (kyt.read, kyt.File, lambda p: kyt.File(p, "a")):
        with pytest.raises(kyt.KytError) as info:
            open_(path)
        text = str(info.value)
        assert "is an HDF5 file" in text and '"kyt import %s OUT.kyt"' % path in text
        assert "BslFile" not in text and not isinstance(info.value, FileNotFoundError)
    # A file that is neither keeps the library's word.
    other = tmp_path / "noise.kyt"
    other.write_bytes(b"\x89HDF\r\n\x1a" + bytes(600))
    with pytest.raises(kyt.KytError) as info:
        kyt.read(str(other))
    assert "HDF5" not in str(info.value)


@pytest.mark.parametrize("key, error, text", [
    (slice(1, 3), TypeError, "no slice"),
    (slice(None), TypeError, "no slice"),
    ("1", TypeError, "an image number is an integer"),
    (1.0, TypeError, "an image number is an integer"),
    (2**80, KeyError, "there is no image %d " % 2**80),
    (np.int64(2), KeyError, "there is no image 2 "),
])
def test_file_items_are_image_numbers(tmp_path, key, error, text):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, RAW)
        f.write(3, RAW)
    with kyt.File(path) as f:
        with pytest.raises(error, match=text):
            f[key]
        np.testing.assert_array_equal(f[np.int16(3)], RAW)


def test_version_is_that_of_the_kyt_tool():
    tool = os.environ.get("KYT")
    if not tool:
        pytest.skip("KYT names no built kyt tool")
    first = subprocess.run([tool, "--version"], capture_output=True, text=True,
                           check=True).stdout.splitlines()[0]
    assert first == "kyt " + kyt.__version__
    assert kyt.LIBRARY_VERSION in subprocess.run([tool, "--version"], capture_output=True,
                                                 text=True).stdout
