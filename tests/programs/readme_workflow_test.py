"""The README's workflow "From detector frames to numbers", its blocks run
as they stand, on frames written by h5py, and its results checked against
NumPy."""

import os
import re
import subprocess
import sys

import h5py
import numpy as np

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
BIN = os.path.dirname(os.environ["KYT_TOOL"])
W, H, FRAMES = 981, 1043, 10
C1, C2 = 490.5, 521.3


def blocks():
    """The fenced blocks of the section, in order, with their language."""
    text = open(README, encoding="utf-8").read()
    section = text.split("### From detector frames to numbers", 1)[1].split("\n### ", 1)[0]
    return re.findall(r"```(\w*)\n(.*?)```", section, re.S)


def detector_files(folder):
    rng = np.random.default_rng(3)
    frames = rng.poisson(40, (FRAMES, H, W)).astype(np.int32)
    dark = rng.poisson(5, (H, W)).astype(np.int32)
    frames[:, :, 487:494] = -1         # a module gap in every frame
    dark[100:110, 200] = -1            # a dead patch of the dark only
    with h5py.File(folder / "frames.h5", "w") as f:
        f["entry/data/data"] = frames
    with h5py.File(folder / "dark.h5", "w") as f:
        f["entry/data/data"] = dark
    return frames, dark


def run(folder, language, code):
    env = dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"])
    if language == "python":
        args = [sys.executable, "-c", code]
    else:
        args = ["bash", "-euo", "pipefail", "-c", code]
    r = subprocess.run(args, cwd=folder, env=env, capture_output=True, text=True)
    assert r.returncode == 0, f"{language} block failed:\n{code}\n{r.stdout}\n{r.stderr}"
    return r.stdout


def read(path, n, chain=1):
    import kyt
    with kyt.File(str(path)) as f:
        return f.read(n, chain=chain), f.header(n)


def test_readme_workflow_gives_what_numpy_gives(tmp_path):
    frames, dark = detector_files(tmp_path)
    found = blocks()
    assert [language for language, _ in found] == ["", "python", "", "python"]
    outputs = [run(tmp_path, language, code) for language, code in found]

    i2, i1 = np.indices((H, W))
    r2 = (i1 + 0.5 - C1) ** 2 + (i2 + 0.5 - C2) ** 2
    for n in (1, 4, FRAMES):
        frame = frames[n - 1].astype(np.float64)
        bad = (frames[n - 1] == -1) | (dark == -1)
        sub, head = read(tmp_path / "sub.kyt", n)
        assert (sub[bad] == -1).all() and head["Dummy"] == "-1"
        np.testing.assert_array_equal(sub[~bad], (frame - dark)[~bad])
        variance, _ = read(tmp_path / "sub.kyt", n, chain=-1)
        np.testing.assert_array_equal(variance[~bad], (frame + dark)[~bad])
        # Every pixel times r², every variance times r⁴, r from the beam
        # centre to the pixel's centre.
        q2, _ = read(tmp_path / "q2.kyt", n)
        q2_variance, _ = read(tmp_path / "q2.kyt", n, chain=-1)
        assert (q2[bad] == -1).all()
        np.testing.assert_allclose(q2[~bad], ((frame - dark) * r2)[~bad], rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(q2_variance[~bad], ((frame + dark) * r2**2)[~bad],
                                   rtol=1e-5)
    # The last block prints the mean of the first image's valid pixels.
    first, _ = read(tmp_path / "q2.kyt", 1)
    valid = ~((frames[0] == -1) | (dark == -1))
    assert float(outputs[-1]) == np.float32(first[valid].mean())
    assert (tmp_path / "sub1.png").stat().st_size > 0
