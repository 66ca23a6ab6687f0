#!/usr/bin/env python3
"""Peak memory of `kyt import` of an HDF5 stack of 200 frames of 1024 x 1024
32-bit floats, against one frame. The import reads and writes a frame at a
time, so its peak is one frame plus the program and the library's buffers,
which the import of a stack of one frame shows. The limit is 2 x one frame
plus those buffers, whatever the length of the stack.

    BIN=<build>/src /usr/bin/python3 bench/hdf5_import_memory.py [frames] [size]
"""
import os
import subprocess
import sys
import tempfile

LIMIT = 2.0

# Written by a child process, so that this one stays small: a child starts
# with its parent's memory counted.
WRITER = """
import sys
import h5py
import numpy as np
path, frames, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ramp = np.random.default_rng(1).random((size, size), dtype=np.float32)
with h5py.File(path, "w") as f:
    d = f.create_dataset("entry/data/data", (frames, size, size), np.float32,
                         chunks=(1, size, size))
    for k in range(frames):
        d[k] = ramp + k
"""


def peak_kib(args):
    """Peak resident memory of one run, in KiB."""
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(args)} failed")
    return usage.ru_maxrss


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    kyt = os.path.join(os.environ.get("BIN", "build/src"), "kyt")
    frame_kib = size * size * 4 / 1024
    with tempfile.TemporaryDirectory() as folder:
        peaks = {}
        for n in (1, frames):
            h5 = os.path.join(folder, f"stack{n}.h5")
            subprocess.run(["/usr/bin/python3", "-c", WRITER, h5, str(n), str(size)], check=True)
            peaks[n] = peak_kib([kyt, "import", "-q", h5, os.path.join(folder, f"out{n}.kyt")])
            os.remove(h5)
    buffers = peaks[1] - frame_kib  # the program and the library around one frame
    ratio = (peaks[frames] - buffers) / frame_kib
    print(f"kyt import of {frames} frames of {size} x {size} float32 (one frame {frame_kib / 1024:.0f} MiB)")
    print(f"peak memory, 1 frame      {peaks[1] / 1024:8.1f} MiB")
    print(f"peak memory, {frames} frames {peaks[frames] / 1024:8.1f} MiB")
    print(f"hdf5 import peak / frame (beyond the buffers) {ratio:.2f} (limit {LIMIT}) "
          f"{'ok' if ratio <= LIMIT else 'over'}")
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
