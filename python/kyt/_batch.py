"""kyt.batch: many runs of the programs on a Dask distributed cluster.

Each command runs as a process of its own on a worker, exactly as it would
from a shell: the programs compute every file the same wherever they run,
so the results are those of the same commands run one after another.
"""
import collections
import os
import socket
import subprocess

BatchResult = collections.namedtuple("BatchResult", "returncode stderr worker")
BatchResult.__doc__ = """What one command left: its exit status (negative: the signal
that ended it), the last lines of its standard error, and the worker that ran it."""

STDERR_LINES = 20


class BatchError(RuntimeError):
    """A command that could not be started on a worker: no such program
    there, or no such working folder."""


def worker_name():
    """The worker running this task and its host, for messages."""
    try:
        from distributed import get_worker
        address = get_worker().address
    except (ImportError, ValueError):
        address = "pid %d" % os.getpid()
    return "%s on %s" % (address, socket.gethostname())


def run_command(command, cwd, lines):
    """Runs one command in `cwd` with standard input closed (a program that
    lacks an argument takes the end of input instead of waiting for an
    answer) and its output dropped; its result with the tail of its
    standard error."""
    if not os.path.isdir(cwd):
        raise BatchError("%s: worker %s has no folder %s to run in" %
                         (command[0], worker_name(), cwd))
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise BatchError("%s: no such program on worker %s (its PATH: %s)" %
                         (command[0], worker_name(), os.environ.get("PATH", ""))) from None
    except OSError as e:
        raise BatchError("%s: worker %s cannot run it: %s" %
                         (command[0], worker_name(), e.strerror or e)) from None
    tail = done.stderr.decode("utf-8", "replace").splitlines()[-lines:]
    return BatchResult(done.returncode, "\n".join(tail), worker_name())


def checked_commands(commands):
    """The commands as lists of texts; a command given as one text would run
    a program named by the whole line, so it is refused."""
    out = []
    for command in commands:
        if isinstance(command, (str, bytes)):
            raise TypeError("a command is a list of arguments, not the text %r" % (command,))
        command = [os.fsdecode(a) if isinstance(a, (bytes, os.PathLike)) else a
                   for a in command]
        if not command or not all(isinstance(a, str) for a in command):
            raise TypeError("a command is a non-empty list of texts, not %r" % (command,))
        out.append(command)
    return out


def run_on(client, commands, cwd, lines):
    futures = client.map(run_command, commands, cwd=cwd, lines=lines, pure=False, retries=0)
    try:
        return client.gather(futures)
    finally:
        client.cancel(futures)


def batch(commands, client=None, cwd=None, workers=None, stderr_lines=STDERR_LINES):
    """Runs program command lines, each a list such as ["vesk_circle",
    "-rsys", "center", "a.kyt", "a_c.kyt"], on a Dask distributed cluster,
    and gives per command, in order, a BatchResult (returncode, stderr,
    worker). A non-zero exit status is a result, not an exception.

    client: a distributed.Client of any scheduler; by default a LocalCluster
    of `workers` processes (the number of cores) with one thread each is
    started on this machine and closed afterwards. cwd: the folder the
    commands run in, on every worker (by default this process's current
    folder; on a cluster it must exist on every node, as on a shared file
    system). Programs are found by the workers' PATH.

    BatchError (naming the program and the worker) when a worker cannot
    start a program; the commands not yet started are then cancelled.
    Commands must write different files: two runs writing one file at once
    stop each other ("in use by another writer")."""
    commands = checked_commands(commands)
    cwd = os.path.abspath(os.fspath(cwd) if cwd is not None else os.getcwd())
    if client is not None:
        return run_on(client, commands, cwd, stderr_lines)

    from distributed import Client, LocalCluster
    # Worker processes, as dask-worker runs them on a cluster: a local batch
    # goes the same way (tasks and results sent between processes, programs
    # found by the worker), and a worker that fails does not take this
    # process with it. One thread each: a task waits for its one program.
    with LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                      processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as local:
        return run_on(local, commands, cwd, stderr_lines)
