"""The Python module kyt: arrays and headers through kyt files, errors as
exceptions, the library's table of open files, and a file of vesk_circle."""
import gc
import logging
import os
import re
import subprocess

import numpy as np
import pytest

import kyt

SHAPE = (3, 5)  # Dim_2 = 3 rows of Dim_1 = 5 pixels


def sample(dtype):
    """Values that use the range of the type: extremes, zero and a ramp."""
    dtype = np.dtype(dtype)
    a = np.arange(np.prod(SHAPE)).reshape(SHAPE)
    if dtype.kind == "f":
        values = (a * 0.25 - 1.0).astype(dtype)
        values[0, 0] = 1e30
        return values
    info = np.iinfo(dtype)
    values = a.astype(dtype) + dtype.type(info.min)
    values.flat[-1] = info.max
    return values.astype(dtype)  # arithmetic gave the native byte order


TYPES = [
    ("u1", "UnsignedByte"),
    ("i1", "SignedByte"),
    ("u2", "UnsignedShort"),
    ("i2", "SignedShort"),
    ("u4", "UnsignedInteger"),
    ("i4", "SignedInteger"),
    ("u8", "Unsigned64"),
    ("i8", "Signed64"),
    ("f4", "FloatValue"),
    ("f8", "DoubleValue"),
]


@pytest.mark.parametrize("order,order_name", [("<", "LowByteFirst"), (">", "HighByteFirst")])
@pytest.mark.parametrize("code,type_name", TYPES)
def test_round_trip_every_type_and_byte_order(tmp_path, code, type_name, order, order_name):
    a = sample(order + code if code[1] != "1" else code)
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, a)
    with kyt.File(path) as f:
        back = f.read(1)
        header = f.header(1)
    assert back.dtype == np.float32 and back.shape == SHAPE
    np.testing.assert_array_equal(back, a.astype(np.float64).astype(np.float32))
    assert header["DataType"] == type_name
    assert (header["Dim_1"], header["Dim_2"]) == ("5", "3")
    if code[1] != "1":
        assert header["ByteOrder"] == order_name


def test_stored_type_and_order_can_be_chosen(tmp_path):
    path = str(tmp_path / "a.kyt")
    values = np.array([[1.5, -1.5, 2.49], [40000.0, -40000.0, np.nan]])
    with kyt.File(path, "w") as f:
        # The library's conversion: half up, clipped to the range, NaN to 0.
        f.write(1, values, dtype=">i2")
        f.write(2, values.astype(np.float32), dtype="SignedShort")
        f.write(3, np.array([[True, False]]))
        with pytest.raises(TypeError):
            f.write(4, values, dtype=np.uint8)  # the library converts no floats into bytes
        with pytest.raises(TypeError):
            f.write(4, values, dtype="complex64")
        with pytest.raises(TypeError):
            f.write(4, np.array([["a"]]))
        with pytest.raises(ValueError):
            f.write(4, np.zeros((0, 3)))
        with pytest.raises(ValueError):
            f.write(4, np.float32(1))
    with kyt.File(path) as f:
        expected = [[2, -1, 2], [32767, -32768, 0]]
        np.testing.assert_array_equal(f.read(1), expected)
        np.testing.assert_array_equal(f.read(2), expected)
        assert f.header(1)["ByteOrder"] == "HighByteFirst"
        assert f.header(2)["DataType"] == "SignedShort"
        np.testing.assert_array_equal(f.read(3), [[1, 0]])
        assert [b for b in f.blocks()] == [(1, 1), (2, 1), (3, 1)]


@pytest.mark.parametrize("shape", [(1, 6), (6, 1), (3, 4)])
def test_shapes_keep_numpy_order(tmp_path, shape):
    a = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, a.T.copy().T)  # a view in Fortran order is stored in C order
        f.write(2, a[..., ::-1])  # and so is a strided one
    with kyt.File(path) as f:
        h = f.header(1)
        assert [int(h["Dim_%d" % (k + 1)]) for k in range(len(shape))] == list(shape[::-1])
        np.testing.assert_array_equal(f.read(1), a)
        np.testing.assert_array_equal(f.read(2), a[..., ::-1])


@pytest.mark.parametrize("shape", [(7,), (2, 3, 4), (1, 1, 1, 1), (1, 2, 3, 4, 5, 6, 7, 8, 9)])
def test_write_refuses_arrays_that_are_no_image(tmp_path, shape):
    """The programs read images only; a block of another number of axes
    would be refused by every one of them, so it is not written."""
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        with pytest.raises(ValueError, match=re.escape(str(shape))):
            f.write(1, np.zeros(shape, np.float32))
        with pytest.raises(ValueError, match=re.escape(str(shape))):
            f.write(1, np.zeros(shape, np.float32), chain=-1)
        f.write(2, np.zeros((2, 2)))
    with kyt.File(path) as f:
        assert f.blocks() == [(2, 1)]


def test_header_keys_in_key_order_with_long_values(tmp_path):
    long_value = "".join("%04d;{}\\ " % k for k in range(600)) + "\nlast line"
    header = {
        "Title": "a title; with {braces}",
        "Center_2": 10.5,
        "Center_1": 12,
        "Dummy": "-1",
        "Comment": long_value,
        "Empty": "",
        "Spaces": "  padded  ",
    }
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.zeros(SHAPE, np.float32), header=header)
    with kyt.File(path) as f:
        back = f.header(1)
    for key, value in header.items():
        assert back[key] == str(value), key
    # The long value is stored as the base key and its continuation keys,
    # which the reader joins again.
    raw = open(path, "rb").read()
    assert b"Comment~1 = " in raw and b"Comment~2 = " in raw
    keys = list(back)
    assert keys[:4] == ["ByteOrder", "DataType", "Dim_1", "Dim_2"]
    assert keys.index("Title") < keys.index("Dummy") < keys.index("Center_1") < keys.index("Center_2")
    assert not any(k.startswith("KYT_") or "~" in k for k in keys)


def test_header_refuses_format_keys(tmp_path):
    with kyt.File(str(tmp_path / "a.kyt"), "w") as f:
        for key in ["KYT_BinarySize", "kyt_x", "a=b", "a;b", ""]:
            with pytest.raises(ValueError):
                f.write(1, np.zeros(SHAPE), header={key: "1"})
        with pytest.raises(TypeError):
            f.write(1, np.zeros(SHAPE), header={1: "1"})


@pytest.mark.parametrize("header,key", [
    ({"Dummy": float("nan")}, "Dummy"),
    ({"Dummy": "nan"}, "Dummy"),
    ({"DDummy": "inf"}, "DDummy"),
    ({"ddummy": float("-inf")}, "ddummy"),           # keys compare without case
    ({"Dummy": "1e39"}, "Dummy"),                    # beyond the range of a float
    ({"Center_1": "12abc"}, "Center_1"),
    ({"SampleDistance": ""}, "SampleDistance"),
    ({"Title": "kept", "Dummy": "-1+"}, "Dummy"),    # nothing of the header is written
    ({"Title": np.float32("nan")}, "Title"),         # any float must be finite
])
def test_header_refuses_values_that_read_back_as_no_finite_number(tmp_path, header, key):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        with pytest.raises(ValueError) as info:
            f.write(1, np.zeros(SHAPE), header=header)
        assert key in str(info.value) and '"%s"' % header[key] in str(info.value)
        f.write(2, np.zeros(SHAPE))
    with kyt.File(path) as f:
        assert f.blocks() == [(2, 1)]


def test_header_numbers_that_read_back(tmp_path):
    # Expressions, a number followed by white space, and texts of other keys.
    header = {"Dummy": "-2/2", "DDummy": np.float32(0.5), "Center_1": "12 px", "Title": "nan",
              "Center_2": 3}
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.zeros(SHAPE), header=header)
    with kyt.File(path) as f:
        back = f.header(1)
    assert {k: back[k] for k in header} == {k: str(v) for k, v in header.items()}


@pytest.mark.parametrize("name", ["a.kyt", "a.kyt.gz"])
def test_compressed_blocks_and_files(tmp_path, name):
    a = np.arange(4000, dtype=np.float32).reshape(40, 100) % 7
    path = str(tmp_path / name)
    with kyt.File(path, "w") as f:
        f.write(1, a, compression="gzip")
        f.write(2, a, compression="z")
        f.write(3, a)
        f.write(1, a * 2, chain=-1, compression="GzipCompression")
        with pytest.raises(ValueError):
            f.write(4, a, compression="zip")
    if name.endswith(".gz"):
        assert open(path, "rb").read(2) == b"\x1f\x8b"
    with kyt.File(path) as f:
        assert f.blocks() == [(1, 1), (1, -1), (2, 1), (3, 1)]
        for n, chain, compression, factor in [(1, 1, "GzipCompression", 1), (2, 1, "ZCompression", 1),
                                              (3, 1, "None", 1), (1, -1, "GzipCompression", 2)]:
            np.testing.assert_array_equal(f.read(n, chain), a * factor)
            assert f.header(n, chain)["Compression"] == compression
    np.testing.assert_array_equal(kyt.read(path), a)


def test_read_takes_the_first_image_or_the_given_one(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(5, np.full(SHAPE, 5.0))
        f.write(3, np.full(SHAPE, 3.0))
        f.write(3, np.full(SHAPE, -3.0), chain=-1)
    assert kyt.read(path)[0, 0] == 3.0
    assert kyt.read(path, 5)[0, 0] == 5.0


def test_append_mode_adds_to_an_existing_file(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE), header={"Title": "first"})
    with kyt.File(path, "a") as f:
        f.write(2, np.full(SHAPE, 2.0))
        np.testing.assert_array_equal(f.read(1), np.ones(SHAPE))
    with kyt.File(path) as f:
        assert f.blocks() == [(1, 1), (2, 1)]
        assert f.header(1)["Title"] == "first"
        np.testing.assert_array_equal(f.read(2), np.full(SHAPE, 2.0))


def test_library_errors_become_kyt_errors(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE))
    cases = [
        (lambda: kyt.read(str(tmp_path / "missing.kyt")), 6, "CouldNotOpenFile"),
        (lambda: kyt.File(str(tmp_path / "missing.kyt"), "a"), 6, "CouldNotOpenFile"),
        (lambda: kyt.read(path, 2), 9, "CouldNotFindHeader"),
        (lambda: kyt.File(path).header(1, chain=-1), 9, "CouldNotFindHeader"),
        (lambda: kyt.File(path).write(2, np.ones(SHAPE)), 21, "FileIsNotWritable"),
    ]
    for action, value, message in cases:
        with pytest.raises(kyt.KytError) as info:
            action()
        e = info.value
        assert (e.error_value, e.status, e.message) == (value, 100, message)
        assert message in str(e)
    open(str(tmp_path / "empty.kyt"), "wb").close()
    with pytest.raises(kyt.KytError) as info:
        kyt.read(str(tmp_path / "empty.kyt"))
    assert info.value.status == 100


def test_closed_files_and_bad_arguments_raise_python_errors(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE))
    assert f.closed
    f.close()  # closing twice is harmless
    for action in [f.blocks, lambda: f.read(1), lambda: f.header(1),
                   lambda: f.write(2, np.ones(SHAPE)), f.__enter__]:
        with pytest.raises(ValueError):
            action()
    with pytest.raises(ValueError):
        kyt.File(path, "x")
    with pytest.raises(IsADirectoryError):
        kyt.File(str(tmp_path), "w")
    with pytest.raises(FileNotFoundError):
        kyt.File(str(tmp_path / "no" / "a.kyt"), "w")


def test_new_file_replaces_the_old_one_only_when_complete(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE))
    before = open(path, "rb").read()

    with pytest.raises(RuntimeError):
        with kyt.File(path, "w") as f:
            f.write(1, np.zeros(SHAPE))
            raise RuntimeError("stopped halfway")
    assert open(path, "rb").read() == before

    f = kyt.File(path, "w")
    f.write(1, np.full(SHAPE, 7.0))
    assert open(path, "rb").read() == before  # nothing visible while it is written
    del f  # a released File is closed and replaces the target
    np.testing.assert_array_equal(kyt.read(path), np.full(SHAPE, 7.0))
    assert os.listdir(str(tmp_path)) == ["a.kyt"]  # no hidden file left behind


def test_file_table_exhaustion_is_an_error_and_released_files_free_streams(tmp_path):
    path = str(tmp_path / "a.kyt")
    with kyt.File(path, "w") as f:
        f.write(1, np.ones(SHAPE))
    files = [kyt.File(path) for _ in range(kyt.MAX_FILES)]
    with pytest.raises(kyt.KytError) as info:
        kyt.File(path)
    assert info.value.error_value == 4 and info.value.message == "NoMoreStreamsAvailable"
    assert str(kyt.MAX_FILES) in str(info.value)
    with pytest.raises(kyt.KytError):
        kyt.read(path)
    files.pop().close()
    kyt.read(path)
    del files

    # Dropping File objects without closing them frees their streams, also
    # when they wait for the garbage collector in a reference cycle.
    for _ in range(3 * kyt.MAX_FILES):
        f = kyt.File(path)
        f.read(1)
    gc.disable()
    try:
        for _ in range(3 * kyt.MAX_FILES):
            cycle = [kyt.File(path)]
            cycle.append(cycle)
        del cycle
    finally:
        gc.enable()
    np.testing.assert_array_equal(kyt.read(path), np.ones(SHAPE))


@pytest.mark.parametrize("header,expected", [
    ({"Dummy": "-1"}, [1, 1, 0, 0, 0, 1, 1]),        # DDummy 0.1 by default
    ({"Dummy": -1, "DDummy": "0.5"}, [1, 1, 1, 0, 0, 1, 1]),
    ({"Dummy": "0"}, [0, 0, 0, 0, 0, 1, 1]),         # no dummies, only non-finite values
    ({}, [0, 0, 0, 0, 0, 1, 1]),
    ({"Dummy": "-2/2", "DDummy": "1e-3"}, [1, 0, 0, 0, 0, 1, 1]),
    ({"dummy": "-1"}, [1, 1, 0, 0, 0, 1, 1]),        # keys compare without case
])
def test_dummy_mask(header, expected):
    values = np.array([-1.0, -1.05, -1.3, 0.0, 5.0, np.nan, np.inf], np.float32)
    mask = kyt.dummy_mask(values, header)
    assert mask.dtype == np.bool_
    np.testing.assert_array_equal(mask, np.array(expected, bool))
    assert kyt.dummy_mask(values.reshape(1, 7), header).shape == (1, 7)


@pytest.mark.parametrize("dummy", ["1+", "12abc", "abc", "-1x("])
def test_dummy_mask_refuses_a_dummy_that_is_no_number(dummy):
    with pytest.raises(ValueError):
        kyt.dummy_mask(np.zeros(3), {"Dummy": dummy})


def test_dummy_mask_reads_a_dummy_with_a_unit_after_white_space():
    mask = kyt.dummy_mask(np.array([-1.0, 2.0]), {"Dummy": "-1 counts"})
    assert mask.tolist() == [True, False]


def test_file_of_vesk_circle(tmp_path):
    program = os.environ.get("VESK_CIRCLE")
    if not program:
        pytest.skip("VESK_CIRCLE names no built vesk_circle")
    # Pixel (1, 2) lies on the centre (1.5, 2.5) in image coordinates.
    w, h = 5, 4
    data = (np.arange(w * h, dtype=np.float32).reshape(h, w) + 1.0)
    header = {"Dummy": "-1", "Center_1": "1.5", "Center_2": "2.5",
              "PSize_1": "0.5e-3", "PSize_2": "0.5e-3", "Title": "rings"}
    with kyt.File(str(tmp_path / "in.kyt"), "w") as f:
        f.write(1, data, header=header)
    run = subprocess.run([program, "-rsys", "center", "in.kyt", "out.kyt"], cwd=str(tmp_path),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr

    with kyt.File(str(tmp_path / "out.kyt")) as f:
        out = f.read(1)
        out_header = f.header(1)
    # Output = input x radius from the centre, in pixels.
    i2, i1 = np.mgrid[0:h, 0:w].astype(np.float32)
    radius = np.sqrt((i1 + 0.5 - 1.5) ** 2 + (i2 + 0.5 - 2.5) ** 2)
    np.testing.assert_allclose(out, data * radius, rtol=1e-6)
    assert out_header["Title"] == "rings"
    assert not kyt.dummy_mask(out, out_header).any()


def test_library_messages_go_to_the_kyt_logger(tmp_path, caplog, capfd):
    """What the library prints on its own reaches Python's logging (logger
    "kyt"), not the terminal behind Python's back."""
    torn = tmp_path / "torn.kyt"
    torn.write_bytes(b"{\nDim_1 = 2 ;\nDim_2 = 2 ;\nSize = 16")
    with caplog.at_level(logging.WARNING, logger="kyt"):
        with kyt.File(str(torn)) as f:
            assert f.blocks() == []
    records = [r for r in caplog.records if r.name == "kyt"]
    assert len(records) == 1, caplog.text
    assert records[0].levelno == logging.WARNING
    assert records[0].getMessage() == (
        "WARNING: %s ends in an incomplete block (bytes 0 to 35), which is ignored" % torn)
    assert capfd.readouterr().err == ""


def test_chains_far_from_the_image_keep_their_order_in_the_tool_and_the_module(tmp_path):
    """The image, its variance, then the other chains by magnitude, each
    positive before its negative, also where twice the chain number leaves
    the range of an int."""
    path = str(tmp_path / "chains.kyt")
    chains = [1, -1, 2, -2, 2000000000, -2000000000]
    with kyt.File(path, "w") as f:
        for c in reversed(chains):
            f.write(1, np.full((1, 2), c, np.float32), chain=c)
    with kyt.File(path) as f:
        assert f.blocks() == [(1, c) for c in chains]
    listed = subprocess.run([os.environ["KYT"], "info", path, "--json"], capture_output=True,
                            text=True, check=True).stdout
    names = {1: "image", -1: "variance"}
    assert re.findall(r'"chain":"([^"]*)"', listed) == [names.get(c, str(c)) for c in chains]
