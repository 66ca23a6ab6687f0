"""kyt import and kyt export with HDF5 files written and read by h5py."""

import json
import os
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest

KYT = os.environ["KYT_TOOL"]
PLUGINS = os.environ["KYT_HDF5_PLUGINS"]
LZ4, BITSHUFFLE = 32004, 32008


def kyt(*args, env=None, check=True):
    r = subprocess.run([KYT, *map(str, args)], capture_output=True, text=True, env=env)
    if check and r.returncode != 0:
        raise AssertionError(f"kyt {args} failed ({r.returncode}): {r.stderr}")
    return r


def env_without_plugin_path():
    env = dict(os.environ)
    env.pop("HDF5_PLUGIN_PATH", None)
    return env


def header(path, number=1, chain="image"):
    blocks = json.loads(kyt("header", path, "-n", number, "--chain", chain, "--json").stdout)
    return blocks[0]["header"]


def npy_image(tmp_path, array, name):
    """A data file of one image made from a .npy file, the type kept."""
    npy = tmp_path / f"{name}.npy"
    np.save(npy, array)
    out = tmp_path / f"{name}.kyt"
    kyt("import", npy, out)
    return out


def exported(tmp_path, kytfile, number, chain="image"):
    out = tmp_path / f"{os.path.basename(kytfile)}-{number}-{chain}.npy"
    kyt("export", kytfile, "-n", number, "--chain", chain, out)
    return np.load(out)


# The element types of detector files, with values that use their whole range.
TYPES = {
    "int16": ("SignedShort", lambda r, s: r.integers(-32768, 32767, s, dtype=np.int16)),
    "uint16": ("UnsignedShort", lambda r, s: r.integers(0, 65535, s, dtype=np.uint16)),
    "int32": ("SignedInteger", lambda r, s: r.integers(-(2**31), 2**31 - 1, s, dtype=np.int32)),
    "uint32": ("UnsignedInteger", lambda r, s: r.integers(0, 2**32 - 1, s, dtype=np.uint32)),
    "float32": ("FloatValue", lambda r, s: r.standard_normal(s).astype(np.float32) * 1e4),
    "uint8": ("UnsignedByte", lambda r, s: r.integers(0, 255, s, dtype=np.uint8)),
    "int8": ("SignedByte", lambda r, s: r.integers(-128, 127, s, dtype=np.int8)),
    "float64": ("DoubleValue", lambda r, s: r.standard_normal(s) * 1e-3),
}

COMPRESSIONS = {
    "plain": {},
    "chunked": {"chunks": True},
    "gzip": {"compression": "gzip", "compression_opts": 6},
    "lz4": {"compression": LZ4},
    "bitshuffle-lz4": {"compression": BITSHUFFLE, "compression_opts": (0, 2)},
}

CASES = [
    ("int16", "plain", (3, 5, 7)),
    ("uint16", "gzip", (4, 6, 9)),
    ("int32", "lz4", (2, 8, 5)),
    ("uint32", "bitshuffle-lz4", (3, 16, 12)),
    ("float32", "bitshuffle-lz4", (2, 7, 11)),
    ("float32", "gzip", (6, 10)),
    ("uint16", "lz4", (9, 4)),
    ("int16", "chunked", (2, 3, 4)),
    ("uint8", "plain", (5, 6)),
    ("int8", "lz4", (2, 5, 6)),
    ("float64", "gzip", (3, 4)),
]


@pytest.mark.parametrize("dtype,compression,shape", CASES)
def test_import_keeps_type_values_and_rows(tmp_path, dtype, compression, shape):
    kyt_type, make = TYPES[dtype]
    data = make(np.random.default_rng(len(shape) * 7 + shape[-1]), shape)
    h5 = tmp_path / "in.h5"
    with h5py.File(h5, "w") as f:
        f.create_dataset("scan/frames", data=data, **COMPRESSIONS[compression])
    out = tmp_path / "out.kyt"
    # The plugins are found without HDF5_PLUGIN_PATH.
    r = kyt("import", h5, out, env=env_without_plugin_path())
    assert "/scan/frames" in r.stdout
    frames = data if data.ndim == 3 else data[np.newaxis]
    for k, frame in enumerate(frames):
        h = header(out, k + 1)
        assert (h["DataType"], h["Dim_1"], h["Dim_2"]) == (
            kyt_type, str(shape[-1]), str(shape[-2]))
        # The same image as a .npy of the frame gives: type, rows, every bit.
        ref = npy_image(tmp_path, frame, f"ref{k}")
        one = tmp_path / f"one{k}.kyt"
        kyt("import", h5, one, "--frames", k)
        # The headers differ only in the keys that say where the frame came from.
        r = kyt("diff", one, ref, "--headers", "--json", check=False)
        rows = [json.loads(line) for line in r.stdout.splitlines()]
        assert rows and all(row["equal"] for row in rows), r.stdout
        keys = {key["key"]: (key["a"], key["b"]) for row in rows for key in row.get("keys", [])}
        assert keys == {"ImportFile": (str(h5), None), "ImportDataset": ("/scan/frames", None),
                        "ImportFrame": (str(k), None)}


def test_frames_select_a_range_and_number_from_first(tmp_path):
    data = np.arange(5 * 3 * 4, dtype=np.float32).reshape(5, 3, 4)
    h5 = tmp_path / "s.h5"
    with h5py.File(h5, "w") as f:
        f["d"] = data
    rows = [("1:3", [1, 2]), ("3:", [3, 4]), (":2", [0, 1]), ("4", [4])]
    for spec, taken in rows:
        out = tmp_path / f"f{spec.replace(':', '_')}.kyt"
        kyt("import", h5, out, "--frames", spec, "-n", 10)
        info = kyt("info", out, "--json").stdout.splitlines()
        assert len(info) == len(taken), spec
        for i, k in enumerate(taken):
            np.testing.assert_array_equal(exported(tmp_path, out, 10 + i), data[k])
    assert kyt("import", h5, tmp_path / "x.kyt", "--frames", "7:9", check=False).returncode == 1


def nexus(path, geometry, signal="img", decoy=True):
    with h5py.File(path, "w") as f:
        # A larger stack first in name order: only the default may pick "img".
        if decoy:
            f["aaa/decoy"] = np.zeros((2, 2, 2), np.float32)
        f.attrs["default"] = "entry"
        e = f.create_group("entry")
        e.attrs["NX_class"] = "NXentry"
        e.attrs["default"] = "data"
        d = e.create_group("data")
        d.attrs["NX_class"] = "NXdata"
        d.attrs["signal"] = signal
        d[signal] = np.arange(2 * 4 * 5, dtype=np.uint16).reshape(2, 4, 5)
        inst = e.create_group("instrument")
        inst.attrs["NX_class"] = "NXinstrument"
        for group, cls, values in geometry:
            g = inst.create_group(group)
            g.attrs["NX_class"] = cls
            for name, value, units in values:
                g[name] = value
                if units is not None:
                    g[name].attrs["units"] = units


DETECTOR_MM = ("detector", "NXdetector", [
    ("x_pixel_size", 0.172, "mm"), ("y_pixel_size", 0.075, "mm"),
    ("beam_center_x", 17.2, "mm"), ("beam_center_y", 41.5, None),
    ("distance", 2500.0, "mm")])
# Pixels that are not square, the centre along axis 2 a length: it is
# turned into pixels with the pixel size along axis 2.
DETECTOR_NON_SQUARE = ("detector", "NXdetector", [
    ("x_pixel_size", 0.172, "mm"), ("y_pixel_size", 0.075, "mm"),
    ("beam_center_x", 12.5, "pixel"), ("beam_center_y", 3.0, "mm")])
DETECTOR_M = ("detector", "NXdetector", [
    ("x_pixel_size", 75e-6, "m"), ("y_pixel_size", 75e-6, "m"),
    ("beam_center_x", 512.25, "pixel"), ("beam_center_y", 0.03, "m"),
    ("distance", 0.35, "m")])
BEAM_A = ("beam", "NXbeam", [("incident_wavelength", 1.5, "angstrom")])
MONO_NM = ("monochromator", "NXmonochromator", [("wavelength", 0.1, "nm")])

DET = "nexus:/entry/instrument/detector/"
GEOMETRY_CASES = [
    ("mm", [DETECTOR_MM, BEAM_A], {
        "PSize_1": ("0.000172", DET + "x_pixel_size"),
        "PSize_2": ("7.5e-05", DET + "y_pixel_size"),
        "Center_1": (100.0, DET + "beam_center_x"),
        "Center_2": ("41.5", DET + "beam_center_y"),
        "SampleDistance": ("2.5", DET + "distance"),
        "WaveLength": ("1.5e-10", "nexus:/entry/instrument/beam/incident_wavelength")}),
    ("m", [DETECTOR_M, MONO_NM], {
        "PSize_1": ("7.5e-05", DET + "x_pixel_size"),
        "PSize_2": ("7.5e-05", DET + "y_pixel_size"),
        "Center_1": ("512.25", DET + "beam_center_x"),
        "Center_2": (400.0, DET + "beam_center_y"),
        "SampleDistance": ("0.35", DET + "distance"),
        "WaveLength": ("1e-10", "nexus:/entry/instrument/monochromator/wavelength")}),
    ("non-square", [DETECTOR_NON_SQUARE], {
        "PSize_1": ("0.000172", DET + "x_pixel_size"),
        "PSize_2": ("7.5e-05", DET + "y_pixel_size"),
        "Center_1": ("12.5", DET + "beam_center_x"),
        "Center_2": (40.0, DET + "beam_center_y")}),
]


@pytest.mark.parametrize("name,geometry,expected", GEOMETRY_CASES)
def test_nexus_default_and_geometry(tmp_path, name, geometry, expected):
    h5 = tmp_path / f"{name}.nxs"
    nexus(h5, geometry)
    out = tmp_path / "out.kyt"
    assert "/entry/data/img" in kyt("import", h5, out).stdout
    h = header(out, 2)
    assert h["Dim_1"] == "5" and h["DataType"] == "UnsignedShort"
    info = kyt("info", out).stdout
    for key, (value, source) in expected.items():
        assert float(h[key]) == pytest.approx(float(value), rel=1e-14), key
        assert h[key + "_Source"] == source, key
        assert f"  {key} = {h[key]} ({source})\n" in info, info
    assert ("geometry of image 1:" in info) == bool(expected), info


def test_command_line_wins_over_the_file(tmp_path):
    h5 = tmp_path / "g.nxs"
    nexus(h5, [DETECTOR_MM, BEAM_A])
    out = tmp_path / "out.kyt"
    kyt("import", h5, out, "--psize", "1e-4", "2e-4", "--distance", "3", "--wavelength", "2e-10")
    h = header(out)
    assert [float(h[k]) for k in ("PSize_1", "PSize_2", "SampleDistance", "WaveLength")] == [
        1e-4, 2e-4, 3, 2e-10]
    assert h["PSize_1_Source"] == "option --psize"
    assert h["WaveLength_Source"] == "option --wavelength"
    # The centre in mm now turns into pixels with the given pixel size.
    assert float(h["Center_1"]) == pytest.approx(172.0)
    assert h["Center_1_Source"] == DET + "beam_center_x"


def test_file_without_geometry_or_default(tmp_path):
    h5 = tmp_path / "bare.h5"
    with h5py.File(h5, "w") as f:
        f["a/scalar"] = 3.0
        f["b/line"] = np.zeros(5)
        f["c/image"] = np.ones((3, 4), np.int32)
        f["d/image"] = np.zeros((3, 4), np.int32)
    out = tmp_path / "out.kyt"
    assert "/c/image" in kyt("import", h5, out).stdout
    h = header(out)
    assert not [k for k in h if k.startswith(("PSize", "Center", "Sample", "Wave"))]


def test_missing_filter_is_named(tmp_path):
    h5 = tmp_path / "lz4.h5"
    with h5py.File(h5, "w") as f:
        f.create_dataset("d", data=np.zeros((4, 4), np.uint16), compression=LZ4)
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(tmp_path / "none"))
    r = kyt("import", h5, tmp_path / "out.kyt", env=env, check=False)
    assert r.returncode == 1
    assert "32004" in r.stderr and "LZ4" in r.stderr
    assert not (tmp_path / "out.kyt").exists()


@pytest.mark.parametrize("compression,filter_id", [("gzip", 1), ("lz4", LZ4)])
def test_export_round_trip(tmp_path, compression, filter_id):
    src = tmp_path / "s.kyt"
    kyt("sample", src, "--dim", 9, 7, "--images", 3, "--variance")
    h5 = tmp_path / "s.h5"
    kyt("export", src, h5, "--compression", compression)
    with h5py.File(h5, "r") as f:
        assert f.attrs["default"] == "entry"
        assert f["entry"].attrs["NX_class"] == "NXentry"
        assert f["entry"].attrs["default"] == "data"
        assert f["entry/data"].attrs["NX_class"] == "NXdata"
        assert f["entry/data"].attrs["signal"] == "data"
        d = f["entry/data/data"]
        assert d.dtype == np.float32 and d.shape == (3, 7, 9) and d.chunks == (1, 7, 9)
        assert (d.compression == "gzip") if filter_id == 1 else (str(filter_id) in d._filters)
        dummies = 0
        for k in range(3):
            # The dummies of an image are NaN in the export, all else bit for bit.
            image = exported(tmp_path, src, k + 1)
            h = header(src, k + 1)
            dummy, ddummy = float(h["Dummy"]), float(h["DDummy"])
            invalid = (np.abs(image - np.float32(dummy)) <= np.float32(ddummy)) & (
                abs(dummy) > max(ddummy, 0.1))
            dummies += invalid.sum()
            assert np.array_equal(np.isnan(d[k]), invalid)
            assert image[~invalid].tobytes() == d[k][~invalid].tobytes()
            assert (exported(tmp_path, src, k + 1, "variance").tobytes() ==
                    f["entry/data/variance"][k].tobytes())
        det = f["entry/instrument/detector"]
        assert det.attrs["NX_class"] == "NXdetector"
        h = header(src)
        assert det["x_pixel_size"][()] == float(h["PSize_1"])
        assert det["x_pixel_size"].attrs["units"] == "m"
        assert det["distance"][()] == float(h["SampleDistance"])
        assert dummies > 0
    # Read back, the dummies are the images' own Dummy again.
    back = tmp_path / "back.kyt"
    kyt("import", h5, back)
    r = kyt("diff", src, back, "--headers", check=False)
    assert r.returncode == 0, r.stdout


# ---- masks --------------------------------------------------------------------------

VESK_CIRCLE = os.environ["VESK_CIRCLE"]


def test_export_keeps_variances_when_some_images_have_none(tmp_path):
    """Image 1 with a variance, image 2 without: the variance of image 1 is
    exported, and image 2's frame says unknown (-1)."""
    src = tmp_path / "s.kyt"
    kyt("sample", src, "--dim", 5, 4, "--images", 2, "--variance")
    mixed = tmp_path / "mixed.kyt"
    for first, var in ((1, "+var"), (2, "-var")):
        subprocess.run([VESK_CIRCLE, var, "-pow", "0", str(src), str(mixed), str(first), str(first)],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)
    h5 = tmp_path / "mixed.h5"
    r = kyt("export", mixed, h5)
    assert "images without variances (2) get -1" in r.stderr
    with h5py.File(h5, "r") as f:
        v = f["entry/data/variance"]
        assert v[0].tobytes() == exported(tmp_path, mixed, 1, "variance").tobytes()
        assert (v[1] == -1).all()


def save_mask(tmp_path, mask, how):
    if how == "npy":
        path = tmp_path / "mask.npy"
        np.save(path, mask.astype(np.uint8))
        return str(path)
    path = tmp_path / "mask.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("masks/pixels", data=mask.astype(np.int32), compression="gzip")
    return f"{path}:/masks/pixels"


F32_MAX = float(np.finfo(np.float32).max)
MASK_CASES = [
    # dtype, mask file, extra options, (below, above), the dummy expected
    ("int16", "npy", [], (None, None), -1.0),
    ("uint16", "h5", [], (None, None), 65535.0),
    ("uint16", None, [], (100, 60000), 65535.0),
    ("int32", "npy", ["--dummy", "-7"], (None, 5000), -7.0),
    # -1 is a valid value here, so the next free one is taken.
    ("float32", "npy", [], (-50.0, None), -F32_MAX),
]


@pytest.mark.parametrize("dtype,how,extra,limits,dummy", MASK_CASES)
def test_masks_make_exactly_those_pixels_dummies(tmp_path, dtype, how, extra, limits, dummy):
    rng = np.random.default_rng(5)
    shape = (2, 6, 8)
    if dtype == "float32":
        data = rng.uniform(-100, 100, shape).astype(np.float32)
        data[0, 0, 0] = -1
    else:
        info = np.iinfo(dtype)
        data = rng.integers(max(info.min, -20000), min(info.max, 65534), shape, dtype=dtype)
        data[0, 0, 0] = 0
    # Values exactly at a limit stay valid: only beyond it is invalid.
    below, above = limits
    if below is not None:
        data[1, 0, 1] = below
    if above is not None:
        data[1, 0, 2] = above
    mask = np.zeros(shape[1:], bool)
    mask[1, 2:5] = mask[4, 7] = True
    h5 = tmp_path / "d.h5"
    with h5py.File(h5, "w") as f:
        f["d"] = data
    args = list(extra)
    if how:
        args += ["--mask", save_mask(tmp_path, mask, how)]
    if below is not None:
        args += ["--invalid-below", below]
    if above is not None:
        args += ["--invalid-above", above]
    out = tmp_path / "out.kyt"
    r = kyt("import", h5, out, *args)
    expected = np.broadcast_to(mask if how else np.zeros_like(mask), shape).copy()
    if below is not None:
        expected |= data < below
    if above is not None:
        expected |= data > above
    per_image = sorted({int(e.sum()) for e in expected})
    said = (f"{per_image[0]} pixels" if len(per_image) == 1 else
            f"{per_image[0]} to {per_image[-1]} pixels")
    assert f"{said} of each image made dummies" in r.stdout
    for k in range(shape[0]):
        h = header(out, k + 1)
        assert float(h["Dummy"]) == np.float32(dummy)
        assert h["DataType"] == TYPES[dtype][0]
        img = exported(tmp_path, out, k + 1)
        np.testing.assert_array_equal(img == np.float32(dummy), expected[k])
        np.testing.assert_array_equal(img[~expected[k]], data[k][~expected[k]])
        info = json.loads(kyt("info", out, "--json").stdout.splitlines()[k])
        assert info["dummies"] == int(expected[k].sum())


def test_mask_of_another_size_is_refused(tmp_path):
    h5 = tmp_path / "d.h5"
    with h5py.File(h5, "w") as f:
        f["d"] = np.zeros((4, 5), np.uint16)
    np.save(tmp_path / "m.npy", np.zeros((5, 4), np.uint8))
    r = kyt("import", h5, tmp_path / "o.kyt", "--mask", tmp_path / "m.npy", check=False)
    assert r.returncode == 1 and "mask is 4 x 5" in r.stderr


def test_programs_skip_masked_pixels(tmp_path):
    data = np.full((6, 7), 50, np.uint16)
    mask = np.zeros((6, 7), bool)
    mask[2, 1:4] = True
    data[0, 6] = 7  # below the threshold
    h5 = tmp_path / "d.h5"
    with h5py.File(h5, "w") as f:
        f["d"] = data
    masked = tmp_path / "m.kyt"
    kyt("import", h5, masked, "--mask", save_mask(tmp_path, mask, "npy"),
        "--invalid-below", 10, "--center", 3, 3, "--psize", 1e-4, 1e-4, "--distance", 1,
        "--wavelength", 1e-10)
    out = tmp_path / "c.kyt"
    r = subprocess.run([VESK_CIRCLE, "-rsys", "center", "-pow", "2", masked, out],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    h = header(out)
    img = exported(tmp_path, out, 1)
    skipped = np.abs(img - float(h["Dummy"])) <= float(h["DDummy"])
    expected = mask.copy()
    expected[0, 6] = True
    np.testing.assert_array_equal(skipped, expected)


def png_rgba(path):
    """Decodes an 8-bit RGBA PNG without interlacing, top row first."""
    import struct
    import zlib
    blob = open(path, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(blob):
        n, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        body = blob[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
            assert body[8:10] == bytes([8, 6]) and body[12] == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride = zlib.decompress(idat), 4 * w
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            paeth = a if pa <= pb and pa <= pc else b if pb <= pc else c
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth][f]) & 255
        rows.append(bytes(line))
        prev = line
    return np.frombuffer(b"".join(rows), np.uint8).reshape(h, w, 4)


@pytest.mark.parametrize("colour,rgb", [("red", (255, 0, 0)), ("10,200,30", (10, 200, 30)),
                                        (None, None)])
def test_png_shows_dummies_in_the_mask_colour(tmp_path, colour, rgb):
    data = np.arange(20, dtype=np.float32).reshape(4, 5) + 1
    mask = np.zeros((4, 5), bool)
    mask[0, 1] = mask[3, 4] = True
    np.save(tmp_path / "d.npy", data)
    kyt("import", tmp_path / "d.npy", tmp_path / "d.kyt", "--mask",
        save_mask(tmp_path, mask, "npy"))
    args = ["--mask-colour", colour] if colour else []
    kyt("png", tmp_path / "d.kyt", "-n", 1, "-o", tmp_path / "d.png", *args)
    # The first data row is the bottom row of the picture.
    pixels = png_rgba(tmp_path / "d.png")[::-1]
    if rgb is None:
        np.testing.assert_array_equal(pixels[..., 3] == 0, mask)
    else:
        np.testing.assert_array_equal((pixels[mask][:, :3] == rgb).all(axis=1), True)
        assert (pixels[..., 3] == 255).all()
    assert kyt("png", tmp_path / "d.kyt", "-n", 1, "-o", tmp_path / "x.png", "--mask-colour",
               "300,0,0", check=False).returncode == 2


# ---- hostile and huge files ---------------------------------------------------------

# Runs a command and prints its exit status and peak memory (KiB). A child
# starts with its parent's memory counted, so the command is started by this
# small interpreter and not by the test with its h5py and NumPy.
RSS_RUNNER = """
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def kyt_rss(*args, timeout=60):
    """Runs kyt; its exit status, standard error and peak memory in MiB."""
    # A sanitizer build would keep freed memory in quarantine.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    p = subprocess.Popen([sys.executable, "-c", RSS_RUNNER, KYT, *map(str, args)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True, env=dict(os.environ, ASAN_OPTIONS=asan))
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        raise
    status, kib = out.split()
    return int(status), err, int(kib) / 1024


def export_like(path, numbers, frames=None):
    """A file with the layout of a kyt export: stack, image numbers, keys."""
    n = len(numbers) if frames is None else frames
    with h5py.File(path, "w") as f:
        f.attrs["default"] = "entry"
        e = f.create_group("entry")
        e.attrs["default"] = "data"
        d = e.create_group("data")
        d.attrs["signal"] = "data"
        d["data"] = np.arange(n * 12, dtype=np.float32).reshape(n, 3, 4)
        e["kyt/image_numbers"] = np.array(numbers, np.int64)
        for k in set(numbers):
            e.create_group(f"kyt/image {k}").attrs["Title"] = f"image {k}"


NUMBER_CASES = [
    # image numbers kept in the file, options, exit status, words of the message
    (None, ["--first", 2**31], 2, "image number 2147483648 is beyond 2147483647"),
    (None, ["--first", 2**31 - 1], 1, "image numbers 2147483647 to 2147483648 go beyond"),
    (None, ["--first", 2**31 - 2], 0, None),
    ([2**31], [], 1, "image number 2147483648 of frame 0"),
    ([7, -(2**31) - 1], [], 1, "image number -2147483649 of frame 1"),
    ([5, 5], [], 1, "image number 5 comes twice (frames 0 and 1)"),
    ([3, 9, 3], ["--frames", "1:"], 0, None),  # the repeat is not taken
]


@pytest.mark.parametrize("numbers,options,status,message", NUMBER_CASES)
def test_image_numbers_are_checked_before_writing(tmp_path, numbers, options, status, message):
    h5 = tmp_path / "n.h5"
    if numbers is None:
        with h5py.File(h5, "w") as f:
            f["d"] = np.ones((2, 3, 4), np.uint16)
    else:
        export_like(h5, numbers)
    out = tmp_path / "out.kyt"
    r = kyt("import", h5, out, *options, check=False)
    assert r.returncode == status, r.stderr
    if message:
        assert message in r.stderr
        assert not out.exists() and not list(tmp_path.glob(".partial*"))
    else:
        # Every image written is there to read back.
        assert len(kyt("info", out, "--json").stdout.splitlines()) == 2


def claims(kind, path):
    """Small files whose datasets claim far more than they hold."""
    with h5py.File(path, "w") as f:
        if kind == "contiguous never written":
            f.create_dataset("d", shape=(2**31, 4, 4), dtype="f4")
        elif kind == "chunked, one frame written":
            f.create_dataset("d", shape=(2**31, 4, 4), dtype="f4", chunks=(1, 4, 4))[0] = 1
        elif kind == "gzip, one frame written":
            f.create_dataset("d", shape=(2**20, 1024, 1024), dtype="u1", chunks=(1, 1024, 1024),
                             compression="gzip")[0] = 1
        elif kind == "huge plane":
            f.create_dataset("d", shape=(2**20, 2**20), dtype="u4", chunks=(64, 64))
        elif kind == "contiguous beyond the end":
            f["d"] = np.ones((2, 4, 4), np.float32)
    if kind == "contiguous beyond the end":
        # The shape now claims 2^31 frames where the file holds two.
        blob = bytearray(path.read_bytes())
        at = blob.find(np.array([2, 4, 4], "<u8").tobytes())
        blob[at:at + 8] = np.array([2**31], "<u8").tobytes()
        path.write_bytes(bytes(blob))


@pytest.mark.parametrize("kind,message", [
    ("contiguous never written", "2147483648 frames of 4 x 4 elements claim more than the file"),
    ("chunked, one frame written", "2147483648 frames of 4 x 4 elements claim more"),
    ("gzip, one frame written", "1048576 frames of 1024 x 1024 elements claim more"),
    ("huge plane", "1 frame of 1048576 x 1048576 elements claim more"),
    ("contiguous beyond the end", "claims 137438953472 bytes of data from byte"),
])
def test_claimed_sizes_are_held_against_the_file(tmp_path, kind, message):
    h5 = tmp_path / "claim.h5"
    claims(kind, h5)
    assert h5.stat().st_size < 10000
    status, err, rss = kyt_rss("import", h5, tmp_path / "out.kyt")
    assert status == 1 and message in err, err
    assert rss < 200, f"{rss:.0f} MiB"
    assert not (tmp_path / "out.kyt").exists()


def test_frames_are_read_one_at_a_time(tmp_path):
    """The peak memory of a stack of 48 frames of 1 MiB is that of one frame
    and the library's buffers, not that of the stack."""
    rng = np.random.default_rng(3)
    for n in (1, 48):
        with h5py.File(tmp_path / f"s{n}.h5", "w") as f:
            f.create_dataset("d", data=rng.random((n, 512, 512), dtype=np.float32),
                             chunks=(1, 512, 512))
    _, _, one = kyt_rss("import", tmp_path / "s1.h5", tmp_path / "s1.kyt")
    status, err, many = kyt_rss("import", tmp_path / "s48.h5", tmp_path / "s48.kyt")
    assert status == 0, err
    assert many - one < 8, f"one frame {one:.0f} MiB, 48 frames {many:.0f} MiB"
    with h5py.File(tmp_path / "s48.h5") as f:
        np.testing.assert_array_equal(exported(tmp_path, tmp_path / "s48.kyt", 48), f["d"][47])


@pytest.mark.parametrize("nexus_default", [False, True])
def test_only_the_objects_taken_are_opened(tmp_path, nexus_default):
    """A link that would block whoever opens it (an external file that is a
    pipe without a writer) stays untouched beside the dataset taken."""
    fifo = tmp_path / "pipe.h5"
    os.mkfifo(fifo)
    h5 = tmp_path / "f.h5"
    with h5py.File(h5, "w") as f:
        f["aaa"] = h5py.ExternalLink(str(fifo), "/x")
        f["entry/zzz"] = h5py.ExternalLink(str(fifo), "/y")
        f["entry/data/img"] = np.ones((2, 3, 4), np.int16)
        if nexus_default:
            f.attrs["default"] = "entry"
            f["entry"].attrs["default"] = "data"
            f["entry/data"].attrs["signal"] = "img"
    options = [] if nexus_default else ["--dataset", "/entry/data/img"]
    r = subprocess.run([KYT, "import", h5, tmp_path / "o.kyt", *options],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "/entry/data/img" in r.stdout, r.stderr


NOT_FINITE_CASES = [
    ("detector", "NXdetector", "x_pixel_size", np.nan, "mm", "PSize_1 = nan", "--psize"),
    ("detector", "NXdetector", "distance", np.inf, "m", "SampleDistance = inf", "--distance"),
    ("detector", "NXdetector", "beam_center_x", -np.inf, "pixel", "Center_1 = -inf", "--center"),
    ("beam", "NXbeam", "incident_wavelength", np.nan, None, "WaveLength = nan", "--wavelength"),
]


@pytest.mark.parametrize("group,cls,name,value,units,key,option", NOT_FINITE_CASES)
def test_geometry_that_is_not_finite_is_refused(tmp_path, group, cls, name, value, units, key,
                                                option):
    h5 = tmp_path / "g.nxs"
    nexus(h5, [(group, cls, [(name, value, units)])])
    out = tmp_path / "out.kyt"
    r = kyt("import", h5, out, check=False)
    assert r.returncode == 1
    assert f"/entry/instrument/{group}/{name} gives {key}, not a finite" in r.stderr, r.stderr
    assert not out.exists()
    # The command line can give the value instead; it must be finite too.
    given = ["1", "2"] if option in ("--psize", "--center") else ["1"]
    kyt("import", h5, out, option, *given)
    assert kyt("import", h5, out, "--force", option, "nan", *given[1:],
               check=False).returncode == 2


@pytest.mark.parametrize("dtype,name", [
    (np.float16, "16-bit float"), ("S4", "string"), ([("x", "i4"), ("y", "f4")], "compound"),
    (np.int64, "64-bit integer"), (np.uint64, "64-bit unsigned integer")])
def test_element_types_are_named_when_refused(tmp_path, dtype, name):
    h5 = tmp_path / "t.h5"
    with h5py.File(h5, "w") as f:
        f["d"] = np.zeros((3, 4), dtype)
    r = kyt("import", h5, tmp_path / "o.kyt", check=False)
    assert r.returncode == 1 and f"element type {name} is not supported" in r.stderr, r.stderr


CORPUS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hdf5_corpus")
CORPUS = sorted(os.path.join(CORPUS_DIR, name) for name in os.listdir(CORPUS_DIR))


@pytest.mark.parametrize("path", CORPUS, ids=os.path.basename)
def test_damaged_files_end_cleanly(tmp_path, path):
    """Damaged files that once crashed, hung or overran memory: each ends with
    an image file or a message, never a signal or a sanitizer report."""
    r = subprocess.run([KYT, "import", path, tmp_path / "o.kyt"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode in (0, 1, 2), r.stderr[-2000:]
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr[-2000:]
    if r.returncode != 0:
        assert r.stderr.startswith("kyt import: "), r.stderr
