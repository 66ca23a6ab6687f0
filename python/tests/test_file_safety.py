"""Writers of kyt files in other Python processes: killed half way, two at
once, and on a full disk. Whatever happens to one writer, the images already
in a file stay bit for bit, the file still opens, a lost image can be
written again, and no stray file is left beside the target."""
import os
import random
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kyt

SHAPE = (512, 512)
NUMBERS = [11, 12, 13, 14]  # the images a writer adds

# Writers in processes of their own, forked from one process that has loaded
# the module (so that a writer starts in a moment): "w" writes a new out.kyt
# of the images NUMBERS, "a" adds those of them that out.kyt does not hold
# yet. For each line "<mode> <log file> [<file size limit>]" the process
# forks a writer with its standard error in the log file and says its
# process id; on the next line it waits for that writer and says its exit
# code (the writer stays unreaped, and its id taken, until then).
WRITERS = r"""
import os
import resource
import signal
import sys
import traceback

import numpy as np
import kyt

ramp = np.arange(%d * %d, dtype=np.float32).reshape(%d, %d)


def write(mode):
    with kyt.File("out.kyt", mode) as f:
        have = {n for n, chain in f.blocks()} if mode == "a" else set()
        for n in %r:
            if n not in have:
                f.write(n, ramp * n, header={"Title": "image %%d" %% n})


for line in sys.stdin:
    mode, log, *limit = line.split()
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
        if limit:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past it fail with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit[0]), int(limit[0])))
        try:
            write(mode)
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(1)
        os._exit(0)
    print(pid, flush=True)
    sys.stdin.readline()
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
""" % (SHAPE * 2 + (NUMBERS,))


class Writers:
    """The process that forks writers into `folder`."""

    def __init__(self, folder, log):
        self.log = str(log)
        self.proc = subprocess.Popen([sys.executable, "-c", WRITERS], cwd=str(folder),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def start(self, mode, limit=None):
        """Starts a writer; its process id."""
        self.proc.stdin.write("%s %s %s\n" % (mode, self.log, limit or ""))
        self.proc.stdin.flush()
        self.pid = int(self.proc.stdout.readline())
        return self.pid

    def running(self):
        with open("/proc/%d/stat" % self.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"

    def wait(self):
        """The exit code of the writer (minus the signal that ended it) and
        its standard error."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        code = int(self.proc.stdout.readline())
        with open(self.log) as f:
            return code, f.read()

    def run(self, mode, limit=None):
        self.start(mode, limit)
        return self.wait()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


@pytest.fixture
def writers(tmp_path):
    """Writers into tmp_path/work, which holds nothing else."""
    (tmp_path / "work").mkdir()
    w = Writers(tmp_path / "work", tmp_path / "writer.log")
    yield w
    w.close()


def write_old(path):
    """The file a writer starts from: two images of other values."""
    with kyt.File(str(path), "w") as f:
        for n in (1, 2):
            f.write(n, np.full(SHAPE, -n, np.float32))
    return path.read_bytes()


def layout(data):
    """Where the complete blocks end, by the sizes in their headers, and
    whether the file ends there."""
    at = 0
    while at < len(data):
        head = data[at:at + 512]
        sizes = [re.search(rb"%s = (\d+)" % key, head)
                 for key in (b"KYT_HeaderSize", b"KYT_BinarySize")]
        if not head.startswith(b"{") or None in sizes:
            return at, False
        end = at + sum(int(m.group(1)) for m in sizes)
        if end > len(data):
            return at, False
        at = end
    return at, True


@pytest.mark.parametrize("mode", ["a", "w"])
def test_writer_killed_at_random_moments(tmp_path, writers, mode):
    """Each writer is killed with SIGKILL at random moments: half of the kills
    after a random delay within the time of a whole run, half as soon as the
    file it writes has passed a random size. After every kill the images that
    were there stay bit for bit, those it completed equal an unkilled run's,
    the file opens, and the next run cuts an incomplete block off and ends with
    the file of an unkilled run."""
    kills, more_kills = 20, 40  # more while no kill has torn a block
    rnd = random.Random(20260213)
    folder = tmp_path / "work"
    target = folder / "out.kyt"
    growing = target if mode == "a" else folder / ".partial-out.kyt"
    old = write_old(target)

    began = time.monotonic()
    code, err = writers.run(mode)
    seconds = time.monotonic() - began
    assert code == 0, err
    reference = target.read_bytes()
    assert layout(reference) == (len(reference), True)
    start_size = len(old) if mode == "a" else 0

    torn = killed = rounds = 0
    while rounds < kills or (torn == 0 and rounds < kills + more_kills):
        target.write_bytes(old)
        pid = writers.start(mode)
        if rounds % 2 == 0:
            time.sleep(rnd.uniform(0, seconds))
        else:
            size = rnd.uniform(start_size, len(reference))
            while writers.running() and (not growing.exists() or growing.stat().st_size <= size):
                time.sleep(20e-6)
        os.kill(pid, signal.SIGKILL)
        code, err = writers.wait()
        assert code in (0, -signal.SIGKILL), err
        killed += code != 0
        rounds += 1

        after = target.read_bytes()
        if mode == "a":
            assert after[:len(old)] == old, "an earlier image changed"
            complete, whole = layout(after)
            assert after[:complete] == reference[:complete]
            with kyt.File(str(target)) as f:
                blocks = f.blocks()
            added = len(blocks) - 2
            assert blocks == [(1, 1), (2, 1)] + [(n, 1) for n in NUMBERS[:added]]
        else:
            # The target is the old file until the new one is renamed onto it.
            assert after in (old, reference)
            whole = True
            if growing.exists():
                assert after == old
                partial = growing.read_bytes()
                complete, whole = layout(partial)
                assert partial[:complete] == reference[:complete]
            with kyt.File(str(target)) as f:
                f.blocks()
        torn += not whole

        code, err = writers.run(mode)
        assert code == 0, err
        if mode == "a":
            assert ("The incomplete block at the end of" in err) == (not whole), err
        assert target.read_bytes() == reference
        assert os.listdir(str(folder)) == ["out.kyt"]
    print("mode %s: %d kills, %d in the middle of a block" % (mode, killed, torn))
    assert torn > 0, "no kill landed in the middle of a block"


# A process that opens out.kyt in `mode`, writes image 30, and waits for a
# line on its standard input before it writes image 31 and closes the file.
HOLDER = r"""
import sys
import numpy as np
import kyt

with kyt.File("out.kyt", sys.argv[1]) as f:
    f.write(30, np.full((4, 4), 30, np.float32))
    print("open", flush=True)
    sys.stdin.readline()
    f.write(31, np.full((4, 4), 31, np.float32))
"""


def second_python_append(path):
    with pytest.raises(kyt.KytError) as info:
        kyt.File(str(path), "a")
    assert (info.value.error_value, info.value.message) == (56, "FileInUseByAnotherWriter")


def second_python_new(path):
    with pytest.raises(BlockingIOError) as info:
        kyt.File(str(path), "w")
    assert str(path) in str(info.value) and "is in use by another writer" in str(info.value)


def second_program(path):
    program = os.environ["VESK_CIRCLE"]
    folder = path.parent
    with kyt.File(str(folder / "in.kyt"), "w") as f:
        f.write(1, np.ones((4, 4), np.float32))
    run = subprocess.run([program, "-ofst", "21", "in.kyt", "out.kyt", "1", "1"], cwd=str(folder),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "out.kyt is in use by another writer" in run.stderr, run.stderr
    os.remove(str(folder / "in.kyt"))


@pytest.mark.parametrize("mode,second", [
    ("a", second_python_append),
    ("a", second_program),
    ("a", second_python_new),  # a new file never replaces one being appended to
    ("w", second_python_new),
])
def test_second_writer_is_refused(tmp_path, caplog, mode, second):
    """While one process holds out.kyt open for writing, a second writer is
    refused at once with a message naming the file, and every image of the
    first lands."""
    if second is second_program and not os.environ.get("VESK_CIRCLE"):
        pytest.skip("VESK_CIRCLE names no built vesk_circle")
    target = tmp_path / "out.kyt"
    old = write_old(target)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, mode], cwd=str(tmp_path),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        second(target)
        if second is second_python_append:
            assert "out.kyt is in use by another writer" in caplog.text
    finally:
        holder.communicate("go on\n", timeout=60)
    assert holder.returncode == 0
    with kyt.File(str(target)) as f:
        assert f.blocks() == ([(1, 1), (2, 1)] if mode == "a" else []) + [(30, 1), (31, 1)]
        np.testing.assert_array_equal(f.read(31), np.full((4, 4), 31))
    if mode == "a":
        assert target.read_bytes()[:len(old)] == old
    assert os.listdir(str(tmp_path)) == ["out.kyt"]


@pytest.mark.parametrize("mode", ["a", "w"])
def test_full_disk(tmp_path, writers, mode):
    """A write that fails for want of space (a file size limit, as on a full
    disk) raises an error naming the file and the system's reason. Appending
    keeps the images before it and no part of the failed one, so that a later
    run adds the rest; a new file leaves the old one as it was."""
    folder = tmp_path / "work"
    target = folder / "out.kyt"
    old = write_old(target)
    code, err = writers.run(mode)
    assert code == 0, err
    reference = target.read_bytes()
    block = (len(reference) - (len(old) if mode == "a" else 0)) // len(NUMBERS)
    target.write_bytes(old)

    # Room for one block and a half of the new ones.
    limit = (len(old) if mode == "a" else 0) + block + block // 2
    code, err = writers.run(mode, limit)
    assert code == 1
    error = err.strip().splitlines()[-1]
    assert error.startswith("kyt.KytError: ") and "image %d" % NUMBERS[1] in error, err
    assert "out.kyt" in error and "File too large" in error, err
    assert os.listdir(str(folder)) == ["out.kyt"]
    if mode == "w":
        assert target.read_bytes() == old
        return
    assert target.read_bytes() == reference[:len(old) + block]
    code, err = writers.run(mode)
    assert code == 0, err
    assert target.read_bytes() == reference


# A new out.kyt whose writes run out of room; the error is caught, and the
# file is closed by hand or let go without a with-block.
FAILED_NEW = r"""
import resource, signal, sys
import numpy as np
import kyt

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (400000, 400000))
f = kyt.File("out.kyt", "w")
try:
    for n in range(11, 15):
        f.write(n, np.full((256, 256), n, np.float32))
except kyt.KytError:
    pass
if sys.argv[1] == "close":
    try:
        f.close()
    except kyt.KytError as e:
        print(e)
"""


@pytest.mark.parametrize("end", ["close", "release"])
def test_new_file_after_a_failed_write_never_replaces_its_target(tmp_path, end):
    target = tmp_path / "out.kyt"
    old = write_old(target)
    run = subprocess.run([sys.executable, "-c", FAILED_NEW, end], cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    if end == "close":
        assert "after a failed write (the new file is dropped)" in run.stdout, run.stdout
    assert target.read_bytes() == old
    assert os.listdir(str(tmp_path)) == ["out.kyt"]
