"""kyt.batch: many runs of the programs on a Dask distributed cluster.

Each command runs as a process of its own on a worker, exactly as it would
from a shell: the programs compute every file the same wherever they run,
so the results are those of the same commands run one after another.
"""
import ast
import collections
import os
import shutil
import socket
import subprocess
import sys

BatchResult = collections.namedtuple("BatchResult", "returncode stderr worker")
BatchResult.__doc__ = """What one command left: its exit status (negative: the signal
that ended it; 127: the worker found no such program, 126: it could not
start it; None: the task was lost with its worker), the last lines of its
standard error (or why it did not run), and the worker that ran it."""

STDERR_LINES = 20
# Exit statuses of a command that could not start, as a shell gives them.
NOT_FOUND = 127
NOT_RUNNABLE = 126

GUARD_TEXT = (
    "kyt.batch is called at line %d of the script %s outside of\n\n"
    "    if __name__ == \"__main__\":\n\n"
    "The worker processes of the cluster import that script again, and each would start "
    "a batch of its own: put the call (and what should run once) under that line.")


class BatchError(RuntimeError):
    """A batch refused before any command ran: a program that a worker
    cannot find or run, or a working folder a worker does not have."""


def worker_name():
    """The worker running this task and its host, for messages."""
    try:
        from distributed import get_worker
        address = get_worker().address
    except (ImportError, ValueError):
        address = "pid %d" % os.getpid()
    return "%s on %s" % (address, socket.gethostname())


def program_problem(program, cwd):
    """Why `program` cannot start in `cwd` on this machine, as subprocess
    would look for it (a name with a slash from `cwd`, else on PATH), or
    None; with the exit status a shell gives for it."""
    if os.sep in program:
        path = os.path.join(cwd, program)
        if not os.path.exists(path):
            return NOT_FOUND, "no such program"
        if os.path.isdir(path) or not os.access(path, os.X_OK):
            return NOT_RUNNABLE, "not an executable file"
        return None
    if shutil.which(program) is None:
        return NOT_FOUND, "no such program"
    return None


def check_worker(programs, cwd):
    """On one worker: its host, its PATH and, per program it cannot start
    (or for the folder, under None), the reason."""
    where = socket.gethostname(), os.environ.get("PATH", "")
    if not os.path.isdir(cwd):
        return where, {None: "has no folder %s to run in" % cwd}
    problems = {}
    for program in programs:
        problem = program_problem(program, cwd)
        if problem:
            problems[program] = problem[1]
    return where, problems


def check_workers(client, commands, cwd):
    """Every program of the commands and the folder, checked on every worker
    of the client before anything runs; BatchError naming each program (or
    the folder) that a worker lacks, with that worker, and how many others
    lack it too."""
    programs = sorted({command[0] for command in commands})
    answers = client.run(check_worker, programs, cwd)
    lacking = {}  # program (None: the folder) -> [(worker, reason)]
    for address in sorted(answers):
        (host, path), problems = answers[address]
        for program, reason in problems.items():
            lacking.setdefault(program, []).append(("%s on %s" % (address, host), path, reason))
    if not lacking:
        return
    lines = []
    for program in sorted(lacking, key=lambda p: (p is not None, p or "")):
        (worker, path, reason), others = lacking[program][0], len(lacking[program]) - 1
        also = "; %d other worker%s too" % (others, "s" * (others > 1)) if others else ""
        if program is None:
            lines.append("worker %s %s%s" % (worker, reason, also))
        elif os.sep in program:
            lines.append("%s: %s on worker %s%s" % (program, reason, worker, also))
        else:
            lines.append("%s: %s on worker %s (its PATH: %s)%s" %
                         (program, reason, worker, path, also))
    raise BatchError("\n".join(lines) + "\nnothing was run")


def run_command(command, cwd, lines):
    """Runs one command in `cwd` with standard input closed (a program that
    lacks an argument takes the end of input instead of waiting for an
    answer) and its output dropped; its result with the tail of its
    standard error. A command that cannot start is a result too (127 or
    126, as from a shell), so that the other commands still run."""
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except FileNotFoundError as e:
        if not os.path.isdir(cwd):
            return BatchResult(NOT_RUNNABLE, "worker %s has no folder %s to run in" %
                               (worker_name(), cwd), worker_name())
        if program_problem(command[0], cwd) is None:  # there, but its interpreter is not
            return BatchResult(NOT_RUNNABLE, "%s: worker %s cannot run it: %s (a script "
                               "whose interpreter is missing?)" %
                               (command[0], worker_name(), e.strerror), worker_name())
        return BatchResult(NOT_FOUND, "%s: no such program on worker %s (its PATH: %s)" %
                           (command[0], worker_name(), os.environ.get("PATH", "")),
                           worker_name())
    except OSError as e:
        return BatchResult(NOT_RUNNABLE, "%s: worker %s cannot run it: %s" %
                           (command[0], worker_name(), e.strerror or e), worker_name())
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


def is_main_test(test):
    """Whether an if-test is `__name__ == "__main__"` (either way round)."""
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and
            isinstance(test.ops[0], ast.Eq)):
        return False
    sides = [test.left, test.comparators[0]]
    return (any(isinstance(x, ast.Name) and x.id == "__name__" for x in sides) and
            any(isinstance(x, ast.Constant) and x.value == "__main__" for x in sides))


def unguarded_line(module):
    """The line of the file of `module` from whose top-level code, outside
    `if __name__ == "__main__":`, the caller of the caller runs; None when
    the call comes from elsewhere, is guarded, or the file cannot be read."""
    path = getattr(module, "__file__", None)
    frame = sys._getframe(2)
    while frame is not None and not (frame.f_globals is vars(module) and
                                     frame.f_code.co_name == "<module>"):
        frame = frame.f_back
    if frame is None or not path:
        return None
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return None
    line = frame.f_lineno
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and is_main_test(node.test) and \
                node.body[0].lineno <= line <= node.body[-1].end_lineno:
            return None
    return line


def check_main_guard(starts_workers):
    """RuntimeError when the main script calls batch outside `if __name__ ==
    "__main__":`: the worker processes, started by spawning, import the
    script again (as "__mp_main__"), and each would start a cluster of its
    own, without end. Refused in the script before a worker starts, and in
    a worker that imports such a script all the same."""
    main = sys.modules.get("__mp_main__")
    if main is not None:
        line = unguarded_line(main)
        if line is not None:
            raise RuntimeError(GUARD_TEXT % (line, main.__file__))
    if not starts_workers:
        return
    import dask
    if dask.config.get("distributed.worker.multiprocessing-method", "spawn") == "fork":
        return  # forked workers do not import the script
    main = sys.modules.get("__main__")
    line = unguarded_line(main) if main is not None else None
    if line is not None:
        raise RuntimeError(GUARD_TEXT % (line, main.__file__))


def run_on(client, commands, cwd, lines):
    """The commands' results in order; a task lost on the cluster (its
    worker died) is a result of its own, so the others still report."""
    check_workers(client, commands, cwd)
    futures = client.map(run_command, commands, cwd=cwd, lines=lines, pure=False, retries=0)
    results = []
    for future in futures:
        try:
            results.append(future.result())
        except Exception as e:  # noqa: BLE001 - any loss belongs to this command alone
            results.append(BatchResult(None, "the task was lost: %s: %s" %
                                       (type(e).__name__, e), ""))
    return results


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

    Before anything runs, every worker checks every program and the folder:
    BatchError names each program a worker cannot find or run (and the
    worker), and no command runs. A command that still cannot start later
    (a worker that joined since) gives its own result (127 or 126).
    Commands must write different files: two runs writing one file at once
    stop each other ("in use by another writer").

    The worker processes import the calling script again, so a script
    calls batch under `if __name__ == "__main__":`; a call while a worker
    imports the script raises RuntimeError saying so."""
    check_main_guard(starts_workers=client is None)
    commands = checked_commands(commands)
    cwd = os.path.abspath(os.fspath(cwd) if cwd is not None else os.getcwd())
    if client is not None:
        return run_on(client, commands, cwd, stderr_lines)

    from distributed import Client, LocalCluster
    # Worker processes, as dask-worker runs them on a cluster: a local batch
    # goes the same way (tasks and results sent between processes, programs
    # found by the worker), and a worker that fails does not take this
    # process with it. One thread each: a task waits for its one program.
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                           processes=True, dashboard_address=":0")
    try:
        local = Client(cluster)
        try:
            return run_on(local, commands, cwd, stderr_lines)
        finally:
            # The client first: closed after its cluster, it would still
            # talk to a scheduler that is gone (CommClosedError traces).
            local.close()
    finally:
        cluster.close()
