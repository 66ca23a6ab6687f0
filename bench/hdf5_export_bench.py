#!/usr/bin/env python3
"""Time of `kyt export` of 20 frames of 1062 x 1028 with variances to a
gzip HDF5 file, against h5py writing the same arrays with the same filter
(deflate 4) and chunks (one frame): the two run in turn, round after
round, and the median of the ratios is the figure. h5py starts from the
arrays in .npy files, the export from the data file; both are whole
processes. The limit is 1.5.

    BIN=<build>/src /usr/bin/python3 bench/hdf5_export_bench.py [frames] [w] [h] [rounds]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 1.5

MAKER = """
import sys
import h5py
import numpy as np
path, frames, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(1)
data = rng.poisson(50, (frames, h, w)).astype(np.float32)
np.save(path + "/data.npy", data)
np.save(path + "/variance.npy", data)
# The frames and their variances, as kyt import takes them.
with h5py.File(path + "/source.h5", "w") as f:
    f["entry/data/data"] = data
    f["entry/data/variance"] = data
"""

WRITER = """
import sys
import h5py
import numpy as np
folder = sys.argv[1]
with h5py.File(folder + "/h5py.h5", "w") as f:
    for name in ("data", "variance"):
        a = np.load(folder + "/" + name + ".npy")
        d = f.create_dataset("entry/data/" + name, a.shape, np.float32,
                             chunks=(1,) + a.shape[1:], compression="gzip",
                             compression_opts=4)
        for k in range(a.shape[0]):
            d[k] = a[k]
"""


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    args = sys.argv[1:] + ["20", "1062", "1028", "5"][len(sys.argv) - 1:]
    frames, w, h, rounds = (int(a) for a in args[:4])
    kyt = os.path.join(os.environ.get("BIN", "build/src"), "kyt")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, "-c", MAKER, folder, str(frames), str(w), str(h)],
                       check=True)
        source = os.path.join(folder, "frames.kyt")
        # The data file: the frames, each with its variance.
        subprocess.run([kyt, "import", "-q", os.path.join(folder, "source.h5"), source],
                       check=True, stdout=subprocess.DEVNULL)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(timed([kyt, "export", "-q", "--force", source,
                               os.path.join(folder, "kyt.h5")]))
            theirs.append(timed([sys.executable, "-c", WRITER, folder]))
        ratio = statistics.median(a / b for a, b in zip(ours, theirs))
        print(f"kyt export {statistics.median(ours):.2f} s, h5py {statistics.median(theirs):.2f} s "
              f"(medians of {rounds}), {frames} frames of {w} x {h}: ratio {ratio:.2f} "
              f"(limit {LIMIT}), load {os.getloadavg()[0]:.1f}")
        return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
