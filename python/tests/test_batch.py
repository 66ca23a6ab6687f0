"""kyt.batch: program runs on a cluster of worker processes give the files
of the same commands run one after another, their exit statuses and the
ends of their standard error; a program a worker cannot find stops the
batch loudly."""
import multiprocessing
import os
import shutil
import subprocess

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
def test_a_program_no_worker_can_find_stops_the_batch(tmp_path, client, program):
    folder = inputs(tmp_path / "m", count=1)
    with pytest.raises(kyt.BatchError) as info:
        kyt.batch([[CIRCLE, "in0001.kyt", "out.kyt"], [program, "in0001.kyt", "x.kyt"]],
                  client=client, cwd=folder)
    message = str(info.value)
    assert message.startswith(program + ": no such program on worker tcp://")
    assert any(address in message for address in client.scheduler_info()["workers"])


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
