"""kyt import of HDF5 files laid out as hybrid-pixel detectors and beamlines
write them, made by h5py: a master file whose numbered datasets are
external links to bitshuffle-LZ4 files of uint32 frames, a virtual dataset
joining those files, the detector's pixel mask and distance beside the
data; with pieces missing."""

import json
import os
import subprocess

import h5py
import numpy as np
import pytest

KYT = os.environ["KYT_TOOL"]
BITSHUFFLE = 32008
W, H, PER_FILE = 6, 5, 4
GAP, HOT = 2**32 - 1, 2**32 - 2


def kyt(*args, env=None, check=True):
    r = subprocess.run([KYT, *map(str, args)], capture_output=True, text=True, env=env)
    if check and r.returncode != 0:
        raise AssertionError(f"kyt {args} failed ({r.returncode}): {r.stderr}")
    return r


def header(path, number=1):
    out = kyt("header", path, "-n", number, "--json").stdout
    return json.loads(out)[0]["header"]


def image(tmp_path, kytfile, number):
    out = tmp_path / f"img{number}.npy"
    kyt("export", kytfile, "-n", number, out, "--force")
    return np.load(out)


def frames(part):
    """The frames of data file `part` (1, 2, ...): counts, a gap column and,
    in the first frame of each file, a hot pixel."""
    a = np.arange(PER_FILE * H * W, dtype=np.uint32).reshape(PER_FILE, H, W) + 1000 * part
    a[:, :, 3] = GAP
    a[0, 1, 1] = HOT
    return a


def mask():
    m = np.zeros((H, W), np.uint32)
    m[:, 3] = 1          # the gap
    m[4, 0] = 8          # a noisy pixel
    m[1, 1] = 16         # the hot one
    return m


def write_data_files(folder, parts=(1, 2)):
    for part in parts:
        with h5py.File(folder / f"run_data_{part:06d}.h5", "w") as f:
            f.create_dataset("entry/data/data", data=frames(part), chunks=(1, H, W),
                             compression=BITSHUFFLE, compression_opts=(0, 2))


def detector_group(f, where, distance_name="detector_distance", distance=True):
    det = f.create_group(where)
    det.attrs["NX_class"] = "NXdetector"
    for name, value in (("x_pixel_size", 7.5e-5), ("y_pixel_size", 7.5e-5)):
        det[name] = value
        det[name].attrs["units"] = "m"
    det["beam_center_x"] = np.float32(2.3)
    det["beam_center_y"] = np.float32(501.3)
    if distance:
        det[distance_name] = 0.5
        det[distance_name].attrs["units"] = "m"
    return det


def master(folder, layout="nxmx", distance=True):
    """The master file of a detector: /entry/data/data_00000N link to the
    data files; the mask, flat field and distance under the detector."""
    path = folder / "run_master.h5"
    with h5py.File(path, "w") as f:
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        for part in (1, 2):
            data[f"data_{part:06d}"] = h5py.ExternalLink(f"run_data_{part:06d}.h5",
                                                         "/entry/data/data")
        inst = entry.create_group("instrument")
        inst.attrs["NX_class"] = "NXinstrument"
        det = detector_group(f, "entry/instrument/detector", distance=distance)
        if layout == "nxmx":
            det["detectorSpecific/pixel_mask"] = mask()
            det["detectorSpecific/flatfield"] = np.ones((H, W), np.float32)
        else:
            det["pixel_mask"] = mask()
    return path


def virtual(folder, parts=(1, 2)):
    """A virtual dataset of the frames of the data files, in order."""
    layout = h5py.VirtualLayout(shape=(PER_FILE * len(parts), H, W), dtype=np.uint32)
    for i, part in enumerate(parts):
        layout[i * PER_FILE:(i + 1) * PER_FILE] = h5py.VirtualSource(
            f"run_data_{part:06d}.h5", "entry/data/data", shape=(PER_FILE, H, W))
    path = folder / "run_vds.h5"
    with h5py.File(path, "w") as f:
        f.create_virtual_dataset("entry/data/data", layout, fillvalue=0)
    return path


def test_numbered_datasets_are_one_stack_with_mask_and_distance(tmp_path):
    write_data_files(tmp_path)
    out = tmp_path / "x.kyt"
    r = kyt("import", master(tmp_path), out)
    assert ("wrote " + str(out) + ": 8 images from 2 datasets /entry/data/data_000001 to "
            "/entry/data/data_000002") in r.stdout
    assert ("pixel mask /entry/instrument/detector/detectorSpecific/pixel_mask marks 7 pixels "
            "of each image") in r.stdout
    assert "7 pixels of each image made dummies of value 4294967295" in r.stdout
    assert "largest value" not in r.stdout
    expected = np.concatenate([frames(1), frames(2)]).astype(np.float32)
    masked = mask() != 0
    for k in range(8):
        h = header(out, k + 1)
        assert h["Dummy"] == "4294967295"
        assert h["SampleDistance"] == "0.5"
        assert h["SampleDistance_Source"] == "nexus:/entry/instrument/detector/detector_distance"
        # A float of the file is the shortest decimal that reads back as it.
        assert h["Center_2"] == "501.3"
        assert (h["ImportFile"], h["ImportDataset"], h["ImportFrame"]) == (
            str(tmp_path / "run_master.h5"), f"/entry/data/data_00000{k // 4 + 1}", str(k % 4))
        img = image(tmp_path, out, k + 1)
        np.testing.assert_array_equal(img[~masked], expected[k][~masked])
        assert (img[masked] == np.float32(GAP)).all()


def test_unmasked_values_at_the_top_of_the_type_are_reported(tmp_path):
    write_data_files(tmp_path)
    m = master(tmp_path)
    r = kyt("import", m, tmp_path / "x.kyt", "--no-pixel-mask", "--dummy", "-1")
    # The gap column (5 pixels in each of 8 frames) holds the largest uint32.
    assert ("40 pixels in 8 images hold 4294967295, the largest value of their type, and no "
            "mask covers them") in r.stdout
    assert "pixel mask" not in r.stdout


def test_nxsas_mask_and_a_file_without_distance(tmp_path):
    write_data_files(tmp_path)
    out = tmp_path / "x.kyt"
    r = kyt("import", master(tmp_path, layout="nxsas", distance=False), out)
    assert "pixel mask /entry/instrument/detector/pixel_mask marks 7 pixels" in r.stdout
    assert "the file gives no SampleDistance, WaveLength (give --distance, --wavelength)" in r.stdout
    assert "SampleDistance" not in header(out)


MISSING_CASES = [
    # what is missing, the file imported, words of the error
    ("both data files", "master", ["/entry/data/data_000001 is an external link to "
                                   "run_data_000001.h5:/entry/data/data",
                                   "run_data_000001.h5 is missing"]),
    ("the second data file", "master", ["/entry/data/data_000002 is an external link",
                                        "run_data_000002.h5 is missing"]),
    ("both data files", "vds", ["virtual dataset whose source file run_data_000001.h5 is missing"]),
    ("the second data file", "vds", ["source file run_data_000002.h5 is missing"]),
    ("the filter plugin", "vds", ["filter 32008 (bitshuffle) is not available",
                                  "its source run_data_000001.h5:"]),
    ("the filter plugin", "master", ["filter 32008 (bitshuffle) is not available"]),
]


@pytest.mark.parametrize("missing,layout,words", MISSING_CASES)
def test_missing_pieces_are_errors_that_name_them(tmp_path, missing, layout, words):
    write_data_files(tmp_path, (2,) if missing == "the first data file" else
                     (1,) if missing == "the second data file" else
                     () if missing == "both data files" else (1, 2))
    path = master(tmp_path) if layout == "master" else virtual(tmp_path)
    env = dict(os.environ)
    if missing == "the filter plugin":
        env["HDF5_PLUGIN_PATH"] = str(tmp_path / "none")
    r = kyt("import", path, tmp_path / "x.kyt", env=env, check=False)
    assert r.returncode == 1, r.stdout
    for w in words:
        assert w in r.stderr
    assert not list(tmp_path.glob("*.kyt*"))


def test_virtual_dataset_of_present_files_is_read_whole(tmp_path):
    write_data_files(tmp_path)
    out = tmp_path / "v.kyt"
    kyt("import", virtual(tmp_path), out)
    np.testing.assert_array_equal(image(tmp_path, out, 6), frames(2)[1].astype(np.float32))


REFUSED_CASES = [
    # options, words of the error
    (["--dummy", "0", "--invalid-above", "10"], "the dummy 0 cannot mark pixels"),
    (["--dummy", "0.05", "--mask", "MASK"], "the dummy 0.05 cannot mark pixels"),
    (["--dataset", "/entry"], "/entry is a group, not a dataset; its datasets: frames, more"),
    (["--frames", "3:7"], "--frames asks for frames up to 7, but"),
]


@pytest.mark.parametrize("options,words", REFUSED_CASES)
def test_refusals_say_why(tmp_path, options, words):
    path = tmp_path / "plain.h5"
    with h5py.File(path, "w") as f:
        f["entry/frames"] = np.arange(4 * H * W, dtype=np.float32).reshape(4, H, W)
        f["entry/more"] = np.zeros((H, W), np.int16)
        f.create_group("entry/sub")
    np.save(tmp_path / "mask.npy", (mask() != 0).astype(np.uint8))
    options = [str(tmp_path / "mask.npy") if o == "MASK" else o for o in options]
    r = kyt("import", path, tmp_path / "x.kyt", *options, check=False)
    assert r.returncode != 0
    assert words in r.stderr
    assert not (tmp_path / "x.kyt").exists()


@pytest.mark.parametrize("units", ["millimetre", "millimeter", "Millimetres", "mm"])
def test_length_units_spelled_out(tmp_path, units):
    path = tmp_path / "u.nxs"
    with h5py.File(path, "w") as f:
        f["entry/data"] = np.zeros((H, W), np.uint16)
        f["entry"].attrs["NX_class"] = "NXentry"
        det = f.create_group("entry/detector")
        det.attrs["NX_class"] = "NXdetector"
        det["x_pixel_size"] = 0.172
        det["x_pixel_size"].attrs["units"] = units
    out = tmp_path / "u.kyt"
    kyt("import", path, out)
    assert float(header(out)["PSize_1"]) == pytest.approx(1.72e-4, rel=1e-14)
