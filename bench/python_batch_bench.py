#!/usr/bin/env python3
"""kyt.batch against the same commands run one after another.

    BIN=<build>/src PYTHONPATH=<build>/python python3 bench/python_batch_bench.py \\
        [files] [images] [size] [repeats]        (default 8 10 1024 3)

Each command is `vesk_circle -rsys center in_K.kyt out_K.kyt` on a file of
`images` images of size x size floats written by `kyt sample`, one command
per file. Timed, best of `repeats` (the outputs are removed before each run,
untimed):
  - one after another: subprocess.run of each command in turn;
  - kyt.batch: the call as a script makes it, starting a LocalCluster of one
    worker process per core, running the commands and closing the cluster;
  - kyt.batch on a cluster already running (client=...): the commands alone.

On 2 cores two programs run at once, so the commands alone can take at best
half the time of the loop. They take more (about 0.65 of it on a running
cluster): the two runs share the memory bandwidth and the page cache, each
task makes a round trip to the scheduler, and the scheduler and this process
compete with the two programs for the two cores. The call as a whole also
pays for starting and stopping two worker processes (a Python interpreter
each, importing distributed), 0.6 to 2 s depending on the load: with runs of
a few tenths of a second each, as here, that outweighs the gain, and
kyt.batch takes 2 to 3 times as long as the loop. It pays off where the runs
take longer in all than that start, on clusters of many cores (a Slurm
allocation of several nodes), and on a running cluster whose workers serve
many batches.
"""
import os
import subprocess
import sys
import tempfile
import time

import kyt


def best(repeats, prepare, *fns):
    """Best time of each function; the runs alternate, so that a busy
    machine slows all alike. `prepare` runs, untimed, before each run."""
    times = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            prepare()
            start = time.perf_counter()
            fn()
            times[k] = min(times[k], time.perf_counter() - start)
    return times


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    images = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    bin_dir = os.path.abspath(os.environ.get("BIN", "build/src"))
    circle, tool = os.path.join(bin_dir, "vesk_circle"), os.path.join(bin_dir, "kyt")
    cores = os.cpu_count() or 1

    with tempfile.TemporaryDirectory() as folder:
        for k in range(files):
            subprocess.run([tool, "sample", "in_%d.kyt" % k, "--dim", str(size), str(size),
                            "--images", str(images), "--seed", str(k + 1)], cwd=folder,
                           check=True, stdout=subprocess.DEVNULL)
        commands = [[circle, "-rsys", "center", "in_%d.kyt" % k, "out_%d.kyt" % k]
                    for k in range(files)]

        def remove_outputs():
            for k in range(files):
                path = os.path.join(folder, "out_%d.kyt" % k)
                if os.path.exists(path):
                    os.remove(path)

        def one_after_another():
            for c in commands:
                done = subprocess.run(c, cwd=folder, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                assert done.returncode == 0, done.stderr

        def check(results):
            assert all(r.returncode == 0 for r in results), results

        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            t_serial, t_batch, t_running = best(
                repeats, remove_outputs, one_after_another,
                lambda: check(kyt.batch(commands, cwd=folder)),
                lambda: check(kyt.batch(commands, client=client, cwd=folder)))

    print(f"vesk_circle -rsys center on {files} files of {images} images of {size} x {size}, "
          f"{cores} cores, best of {repeats}")
    print(f"one after another             {t_serial:8.2f} s")
    print(f"kyt.batch                     {t_batch:8.2f} s")
    print(f"kyt.batch, cluster running    {t_running:8.2f} s")
    print(f"kyt.batch / one after another {t_batch / t_serial:.2f}")
    print(f"cluster running / one after another {t_running / t_serial:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
