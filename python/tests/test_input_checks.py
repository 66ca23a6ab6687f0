"""What a write refuses before it writes anything (image numbers beyond the
readers' int, header keys and values that would not read back as given), what
it stores exactly, and a new file dropped after a failed write never
replacing its target."""
import gc
import os

import numpy as np
import pytest

import kyt

SHAPE = (3, 5)
INT_MIN, INT_MAX = -2**31, 2**31 - 1
LONG = "line one\nline {two}; \\ " * 120  # needs continuation keys


def named(text):
    """How a message shows the start of a key: as Python's repr."""
    return repr(text[:20])[1:-1]


@pytest.mark.parametrize("number", [INT_MAX + 1, INT_MIN - 1, 2**64, np.int64(2**40)])
def test_image_numbers_beyond_an_int_are_refused(tmp_path, number):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        with pytest.raises(ValueError, match="image number %d " % number):
            f.write(number, np.ones(SHAPE))
        with pytest.raises(ValueError, match="run past the largest"):
            f.write_stack(INT_MAX, np.ones((2,) + SHAPE))
        f.write(7, np.ones(SHAPE))
    with kyt.File(path) as f:
        assert f.blocks() == [(7, 1)]


def test_image_numbers_at_the_limits_read_back(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(INT_MAX, np.full(SHAPE, 1.0))
        f.write(INT_MIN, np.full(SHAPE, 2.0))
        f.write_stack(INT_MAX - 1, np.full((1,) + SHAPE, 3.0), header={"Title": "last"})
    with kyt.File(path) as f:
        assert f.blocks() == [(INT_MIN, 1), (INT_MAX - 1, 1), (INT_MAX, 1)]
        assert f[INT_MAX][0, 0] == 1.0 and f[INT_MIN][0, 0] == 2.0
        assert f.header(INT_MAX - 1)["Title"] == "last"


# (header, chain, what the message names)
REFUSED = [
    ({"Title\x00": "cut", "Title": "kept"}, 1, "Title\x00"),  # a NUL would cut the key
    ({"Title": "a\x00b"}, 1, "Title"),
    ({"Title": "a\r\n"}, 1, "Title"),                  # CR reads back as LF
    ({"Title": "a\rb"}, 1, "Title"),
    ({"K" * 10000: "1"}, 1, "K" * 10000),
    ({"K" * 65: "1"}, 1, "K" * 65),
    ({"K" * 63: "v" * 1100}, 1, "K" * 63),              # no room for "~1"
    ({"Title": None}, 1, "Title"),
    ({"Title": b"bytes"}, 1, "Title"),
    ({"Title": [1, 2]}, 1, "Title"),
    ({"Title": np.zeros(2)}, 1, "Title"),
    ({" Title": "x"}, 1, " Title"),                     # the reader drops outer blanks
    ({"Title ": "x"}, 1, "Title "),
    ({"Tab\tKey": "x"}, 1, "Tab\tKey"),
    ({"Line\nKey": "x"}, 1, "Line\nKey"),
    ({"Größe": "x"}, 1, "Größe"),
    ({"T\ud800": "x"}, 1, "T\ud800"),                 # no UTF-8 text
    ({"Title": "\ud800"}, 1, "Title"),
    ({"#Title": "x"}, 1, "#Title"),                     # a comment line
    ({"Title~1": "x"}, 1, "Title~1"),                   # a continuation key
    ({"Title": "a", "TITLE": "b"}, 1, "TITLE"),         # one key to the library
    ({"Sample Name": "a", "SampleName": "b"}, 1, "SampleName"),
    ({"Dim_1": "7"}, 1, "Dim_1"),                       # set by the writer
    ({"dim_3": 2}, 1, "dim_3"),
    ({"DataType": "SignedShort"}, 1, "DataType"),
    ({"ByteOrder": "HighByteFirst"}, 1, "ByteOrder"),
    ({"Size": 16}, 1, "Size"),
    ({"Compression": "GzipCompression"}, 1, "Compression"),
    ({"DataValueOffset": 5}, 1, "DataValueOffset"),
    ({"DataRasterConfiguration": 2}, 1, "DataRasterConfiguration"),
    ({"HeaderID": "KH:1"}, 1, "HeaderID"),
    ({"Image": 9}, 1, "Image"),
    ({"Image.Error": 9}, -1, "Image.Error"),
    ({"Image.Psd.2": 9}, 2, "Image.Psd.2"),
    ({"kyt_BinarySize": 9}, 1, "kyt_BinarySize"),
    ({"Title": "x"}, 0, "chain 0"),                     # the general block
]


@pytest.mark.parametrize("header,chain,name", REFUSED,
                         ids=[ascii(name[:24]) for _, _, name in REFUSED])
def test_header_that_would_not_read_back_is_refused(tmp_path, header, chain, name):
    path = tmp_path / "a.kyt"
    with kyt.File(str(path), "w") as f:
        f.write(1, np.ones(SHAPE), header={"Title": "first"})
    old = path.read_bytes()
    with kyt.File(str(path), "a") as f:
        with pytest.raises(ValueError) as info:
            f.write(2, np.ones(SHAPE), header=header, chain=chain)
        assert named(name) in str(info.value)
        f.write(3, np.ones(SHAPE))  # the file stays writable
    with kyt.File(str(path)) as f:
        assert f.blocks() == [(1, 1), (3, 1)]
        assert f.header(1)["Title"] == "first"
    assert path.read_bytes()[:len(old)] == old


@pytest.mark.parametrize("header", [
    {"Title": "two\nlines", "Note": "\nleading break", "End": "trailing break\n"},
    {"Title": "  padded  ", "Quoted": '"in quotes"', "Tab": "a\tb", "Escapes": "{a};\\b"},
    {"Title": "Größe: 5 µm", "Empty": "", "Number": 2.5, "Flag": True},
    {"Sample Name": "blank inside", "a#b": "hash inside", "Long": LONG},
    {"K" * 64: "the longest key"},
    {"K" * 62: "v" * 2500},                             # continuation keys up to "~2"
    {"History-1": "vesk_circle in.kyt out.kyt"},
])
def test_header_reads_back_as_given(tmp_path, header):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE), header=header)
        f.write(1, np.ones(SHAPE), header=header, chain=-1)
    with kyt.File(path) as f:
        for chain in (1, -1):
            back = f.header(1, chain)
            assert {k: back.get(k) for k in header} == {k: str(v) for k, v in header.items()}


def write_old(path):
    with kyt.File(str(path), "w") as f:
        f.write(1, np.full(SHAPE, -1.0))
    return path.read_bytes()


def refused_write(f):
    with pytest.raises(ValueError):
        f.write(2, np.ones(SHAPE), header={"Title": None})


def end_by_del(path):
    f = kyt.File(str(path), "w")
    f.write(1, np.ones(SHAPE))
    refused_write(f)
    del f


def end_by_gc(path):
    f = kyt.File(str(path), "w")
    refused_write(f)
    cycle = [f]
    cycle.append(cycle)
    del f, cycle
    gc.collect()


def end_by_with_raising(path):
    with pytest.raises(ValueError):
        with kyt.File(str(path), "w") as f:
            f.write(1, np.ones(SHAPE))
            f.write(INT_MAX + 1, np.ones(SHAPE))


def end_by_close(path):
    f = kyt.File(str(path), "w")
    refused_write(f)
    f.write(1, np.ones(SHAPE))
    f.close()
    del f


def end_by_with_caught(path):
    with kyt.File(str(path), "w") as f:
        refused_write(f)
        f.write(1, np.ones(SHAPE))


def end_by_del_without_failure(path):
    f = kyt.File(str(path), "w")
    f.write(1, np.ones(SHAPE))
    del f


@pytest.mark.parametrize("end,replaced", [
    (end_by_del, False),
    (end_by_gc, False),
    (end_by_with_raising, False),
    (end_by_close, True),               # closed by the caller: committed
    (end_by_with_caught, True),
    (end_by_del_without_failure, True),
])
def test_new_file_after_a_failed_write(tmp_path, end, replaced):
    """A new file released without close() after a write raised is dropped,
    and the old file stays whole; a file closed normally replaces it."""
    path = tmp_path / "out.kyt"
    old = write_old(path)
    end(path)
    assert os.listdir(str(tmp_path)) == ["out.kyt"]
    if not replaced:
        assert path.read_bytes() == old
        return
    with kyt.File(str(path)) as f:
        assert f.blocks() == [(1, 1)]
        np.testing.assert_array_equal(f.read(1), np.ones(SHAPE))
