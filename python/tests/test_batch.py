"""kyt.batch: program runs on a cluster of worker processes give the files
of the same commands run one after another, their exit statuses and the
ends of their standard error; a program a worker cannot find stops the
batch before anything runs, a command that fails later only itself; and a
script that forgets its main guard is told so."""
import multiprocessing
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import kyt

distributed = pytest.importorskip("distributed")

CIRCLE = os.environ.get("VESK_CIRCLE")
KYT = os.environ.get("KYT")
pytestmark = [
    pytest.mark.skipif(not (CIRCLE and KYT), reason="VESK_CIRCLE and KYT name no built programs"),
    # distributed on this tornado; nothing of kyt's.
    pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning"),
]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        yield c


def inputs(folder, count=4):
    """Files of three small images each, with the keys vesk_circle reads."""
    folder.mkdir()
    for k in range(1, count + 1):
        rng = np.random.default_rng(k)
        with kyt.File(str(folder / ("in%04d.kyt" % k)), "w") as f:
            f.write_stack(1, rng.random((3, 24, 32), np.float32) * 100,
                          header={"Dummy": "-1", "Center_1": "15.5", "Center_2": "%g" % (10 + k),
                                  "PSize_1": "1e-4", "PSize_2": "1e-4", "SampleDistance": "1",
                                  "WaveLength": "1e-10", "Title": "file %d" % k})
    return folder


def serial(commands, cwd):
    return [subprocess.run(c, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60) for c in commands]


def commands():
    """One command per file, each with options of its own, and one over a
    numbered range of files into a file of its own."""
    options = [["-rsys", "center"], ["-rsys", "center", "-pow", "2"],
               ["-rsys", "real", "-slop", "3"], ["-rsys", "image", "-obin", "2", "2"]]
    out = [[CIRCLE] + o + ["in%04d.kyt" % k, "out%04d.kyt" % k]
           for k, o in enumerate(options, start=1)]
    out.append([CIRCLE, "-rsys", "center", "in%%%%.kyt,2,4", "range%%%%.kyt"])
    return out


def test_results_are_those_of_the_same_commands_one_after_another(tmp_path, client):
    one_by_one = inputs(tmp_path / "serial")
    on_cluster = inputs(tmp_path / "cluster")
    expected = serial(commands(), one_by_one)
    results = kyt.batch(commands(), client=client, cwd=on_cluster)

    assert [r.returncode for r in results] == [e.returncode for e in expected] == [0] * 5
    assert all(r.worker.split()[0] in client.scheduler_info()["workers"] for r in results)
    made = sorted(p for p in os.listdir(one_by_one) if not p.startswith("in"))
    assert made == sorted(p for p in os.listdir(on_cluster) if not p.startswith("in"))
    assert made == ["out0001.kyt", "out0002.kyt", "out0003.kyt", "out0004.kyt",
                    "range0002.kyt", "range0003.kyt", "range0004.kyt"]
    for name in made:
        a, b = str(one_by_one / name), str(on_cluster / name)
        assert open(a, "rb").read() == open(b, "rb").read(), name
        diff = subprocess.run([KYT, "diff", a, b, "--headers"], capture_output=True, text=True)
        assert diff.returncode == 0, diff.stdout + diff.stderr


def test_failures_are_results_with_the_end_of_their_standard_error(tmp_path, client):
    folder = inputs(tmp_path / "f", count=1)
    failing = [
        [CIRCLE, "-rsys", "center", "missing.kyt", "out.kyt"],
        [CIRCLE, "-rsys", "center"],                # asks for its input: the end of input
        [CIRCLE, "-rsys", "sideways", "in0001.kyt", "out.kyt"],
    ]
    expected = serial(failing, folder)
    results = kyt.batch(failing, client=client, cwd=str(folder), stderr_lines=3)
    for r, e in zip(results, expected):
        lines = e.stderr.decode().splitlines()
        assert r.returncode == e.returncode != 0
        assert len(lines) > 3 and r.stderr == "\n".join(lines[-3:])
    assert "FileNotFound" in results[0].stderr
    assert not os.path.exists(folder / "out.kyt")


@pytest.mark.parametrize("program", ["vesk_no_such_program", "/nowhere/vesk_circle"])
def test_a_program_no_worker_can_find_stops_the_batch_before_anything_runs(tmp_path, client,
                                                                          program):
    folder = inputs(tmp_path / "m", count=1)
    good = [[CIRCLE, "-rsys", "center", "in0001.kyt", "out%d.kyt" % k] for k in range(4)]
    with pytest.raises(kyt.BatchError) as info:
        kyt.batch(good[:2] + [[program, "in0001.kyt", "x.kyt"]] + good[2:],
                  client=client, cwd=folder)
    message = str(info.value)
    assert message.startswith(program + ": no such program on worker tcp://")
    assert any(address in message for address in client.scheduler_info()["workers"])
    assert sorted(os.listdir(folder)) == ["in0001.kyt"]  # no command ran
    # So the corrected batch runs whole, with no output in its way.
    assert [r.returncode for r in kyt.batch(good, client=client, cwd=folder)] == [0] * 4


def test_every_program_that_cannot_run_is_named(tmp_path, client):
    folder = inputs(tmp_path / "n", count=1)
    (folder / "notes.txt").write_text("not a program")
    (folder / "tools").mkdir()
    with pytest.raises(kyt.BatchError) as info:
        kyt.batch([["vesk_circel", "in0001.kyt", "a.kyt"], ["./notes.txt"], ["./tools"],
                   [CIRCLE, "in0001.kyt", "b.kyt"], ["vesk_circel", "x"]],
                  client=client, cwd=folder)
    lines = str(info.value).splitlines()
    assert [line.split(":")[0] for line in lines[:3]] == ["./notes.txt", "./tools", "vesk_circel"]
    assert "not an executable file" in lines[0] and "not an executable file" in lines[1]
    assert "no such program" in lines[2] and "1 other worker too" in lines[2]
    assert lines[3:] == ["nothing was run"]
    assert not os.path.exists(folder / "b.kyt")


def test_a_command_that_fails_to_start_is_a_result_of_its_own(tmp_path, client):
    """A script whose interpreter is missing passes the check of the
    program and fails only when started: the others still run."""
    folder = inputs(tmp_path / "s", count=1)
    script = folder / "broken.sh"
    script.write_text("#!/nowhere/sh\n")
    script.chmod(0o755)
    results = kyt.batch([[CIRCLE, "-rsys", "center", "in0001.kyt", "a.kyt"], ["./broken.sh"],
                         [CIRCLE, "-rsys", "center", "in0001.kyt", "b.kyt"]],
                        client=client, cwd=folder)
    assert [r.returncode for r in results] == [0, 126, 0]
    assert results[1].stderr.startswith("./broken.sh: worker tcp://")
    assert "cannot run it" in results[1].stderr
    np.testing.assert_array_equal(kyt.read_stack(folder / "a.kyt"), kyt.read_stack(folder / "b.kyt"))


def test_a_missing_folder_names_the_worker(tmp_path, client):
    with pytest.raises(kyt.BatchError, match="has no folder .*nowhere"):
        kyt.batch([[CIRCLE]], client=client, cwd=tmp_path / "nowhere")


@pytest.mark.parametrize("command", ["vesk_circle in.kyt out.kyt", [], [CIRCLE, 1]])
def test_commands_are_lists_of_texts(command):
    with pytest.raises(TypeError):
        kyt.batch([command])


def test_without_a_client_a_local_cluster_is_started_and_closed(tmp_path, monkeypatch):
    folder = inputs(tmp_path / "local", count=2)
    shutil.copy(folder / "in0001.kyt", folder / "copy.kyt")
    monkeypatch.chdir(folder)  # the commands run in the current folder
    before = set(multiprocessing.active_children())
    results = kyt.batch([[CIRCLE, "-rsys", "center", "in0001.kyt", "a.kyt"],
                         [CIRCLE, "-rsys", "center", "copy.kyt", "b.kyt"]], workers=2)
    assert [r.returncode for r in results] == [0, 0]
    assert set(multiprocessing.active_children()) == before  # the workers are gone
    np.testing.assert_array_equal(kyt.read_stack("a.kyt"), kyt.read_stack("b.kyt"))


def test_a_command_that_takes_its_worker_down_is_a_lost_result(tmp_path):
    """The worker dies under the command on every try: that command's result
    says so, and the others report as usual."""
    results = kyt.batch([[sys.executable, "-c", "pass"], ["sh", "-c", "kill -9 $PPID"],
                         [sys.executable, "-c", "raise SystemExit(3)"]],
                        workers=2, cwd=tmp_path)
    assert [r.returncode for r in results] == [0, None, 3]
    assert results[1].stderr.startswith("the task was lost: KilledWorker")


SCRIPT = """import sys
import kyt
%s
    print([r.returncode for r in kyt.batch([[sys.executable, "-c", "pass"]] * 3, workers=2)])
"""


@pytest.mark.parametrize("guard", ['if __name__ == "__main__":', "if True:"])
def test_scripts_run_a_batch_quietly_or_are_told_to_guard_it(tmp_path, guard):
    """Worker processes import the main script again: with the guard the
    batch runs and shuts its cluster down without a trace; without it the
    script stops at once with one error that says what to write."""
    script = tmp_path / "script.py"
    script.write_text(SCRIPT % guard)
    package = os.path.dirname(os.path.dirname(kyt.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    if guard.startswith("if __name__"):
        assert (done.returncode, done.stdout) == (0, "[0, 0, 0]\n"), done.stderr
        assert "Traceback" not in done.stderr and "CommClosedError" not in done.stderr, \
            done.stderr
    else:
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.count("Traceback") == 1 and "Nanny" not in done.stderr, done.stderr
        assert "line 4 of the script %s" % script in done.stderr
        assert 'if __name__ == "__main__":' in done.stderr
