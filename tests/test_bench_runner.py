"""The runner behind ``make bench``: every benchmark script in turn, past the
ones that cannot run here (skipped) and the ones that fail (reported)."""

import importlib
import shutil
import subprocess
import sys
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"

SCRIPTS = {
    "run.py": "import sys; print('ran run.py', *sys.argv[1:])",
    "bench_a.py": "from _harness import cannot_run; cannot_run('it needs a launcher')",
    "bench_b.py": "import sys; print('ran bench_b.py'); sys.exit(3)",
    "bench_c.py": "import sys; print('ran bench_c.py', *sys.argv[1:])",
    "_helper.py": "print('ran _helper.py')",
    "notes.py": "print('ran notes.py')",
}


def _run(folder, *args):
    done = subprocess.run([sys.executable, str(folder / "_run_all.py"), *args], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout


def _folder(tmp_path, scripts):
    for name in ("_run_all.py", "_harness.py"):
        shutil.copy(BENCHMARKS / name, tmp_path / name)
    for name, code in scripts.items():
        (tmp_path / name).write_text(code + "\n")
    return tmp_path


def test_every_script_runs_in_turn_past_skipped_and_failed_ones(tmp_path):
    status, out = _run(_folder(tmp_path, SCRIPTS), "--quick")
    ran = [line for line in out.splitlines() if line.startswith("ran ")]
    assert ran == ["ran run.py --quick", "ran bench_b.py", "ran bench_c.py --quick"]
    assert "bench_a.py cannot run here: it needs a launcher" in out
    assert "== benchmarks/bench_b.py failed with exit status 3" in out
    assert out.splitlines()[-1] == "== 2 scripts ran; skipped (cannot run here): bench_a.py; failed: bench_b.py"
    assert status == 1


def test_a_pass_with_only_skipped_scripts_succeeds(tmp_path):
    scripts = {k: v for k, v in SCRIPTS.items() if k != "bench_b.py"}
    status, out = _run(_folder(tmp_path, scripts))
    assert status == 0 and out.splitlines()[-1] == "== 2 scripts ran; skipped (cannot run here): bench_a.py"


def test_the_runner_finds_every_script_of_the_benchmarks_folder():
    sys.path.insert(0, str(BENCHMARKS))
    try:
        from _run_all import scripts
    finally:
        sys.path.remove(str(BENCHMARKS))
    found = scripts(str(BENCHMARKS))
    expected = sorted(p.name for p in BENCHMARKS.glob("*.py") if not p.name.startswith("_"))
    assert sorted(found) == expected and found[0] == "run.py"


def _bench_module(name):
    """A module of benchmarks/, imported as its scripts import one another."""
    sys.path.insert(0, str(BENCHMARKS))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(BENCHMARKS))


def _harness():
    return _bench_module("_harness")


def test_a_quick_pass_times_a_slow_call_four_times():
    time_callable = _harness().time_callable
    now = [0.0]
    calls = []

    def clock():
        return now[0]

    def slow():  # one second a call on the fake clock
        calls.append(1)
        now[0] += 1.0

    for quick, expected in ((True, 4), (False, 11)):
        calls.clear()
        assert time_callable(slow, quick, clock) == (1.0, 1.0)
        assert len(calls) == expected


def test_the_relative_difference_of_results_block_by_block():
    import numpy as np

    max_rel_diff = _harness().max_rel_diff
    rng = np.random.default_rng(0)
    n = (1 << 20) * 2 + 5  # more than one block, the last one partial
    a = rng.standard_normal(n).astype(np.float32)
    b = a + rng.standard_normal(n).astype(np.float32) * 1e-3
    c = rng.standard_normal((3, 4)) + 1j * rng.standard_normal((3, 4))
    d = c + 1e-6j
    want = max(np.abs(a.astype(np.float64) - b).max() / np.abs(b.astype(np.float64)).max(),
               np.abs(c - d).max() / np.abs(d).max())
    assert np.isclose(max_rel_diff([a, c], [b, d]), want, rtol=1e-12)
    a[-1] = np.nan
    assert np.isnan(max_rel_diff([a, c], [b, d]))


def _bench_comm():
    return _bench_module("bench_comm")


def test_bench_comm_times_every_side_as_often_alternated_after_choosing_the_peers(monkeypatch):
    bench_comm = _bench_comm()
    monkeypatch.setenv("BENCH_COMM_ONLY", "all_reduce sum 1Mi")
    fastest = {"mpi4py": (1, "ring", "in place"), "gloo": (7, "", "in place")}
    calls = []

    def fake_job(lib, world, quick, threads=1, timeout=None, **env):
        algorithm = env.get(bench_comm.ALGORITHM, "")
        calls.append((lib, threads, algorithm))
        forms = ("out of place", "in place") if lib == "mpi4py" else ("in place",)
        row = {form: {"seconds": 1.0 if (threads, algorithm, form) == fastest.get(lib) else 2.0, "err": 0.0,
                      "same_bits": True} for form in forms}
        return {"all_reduce sum 1Mi": row}

    monkeypatch.setattr(bench_comm, "run_job", fake_job)
    names, first, timed, chosen = bench_comm.measure(2, [1, 7], 3, quick=True)
    assert chosen == {(lib, names[0]): (lib, *key) for lib, key in fastest.items()}
    second = calls[len(calls) - 3 * 4:]
    assert [lib for lib, *_ in second[:4]] == ["pytorvane", "gloo", "pytorvane", "mpi4py"]
    samples = {key: len(t) for (key, _), t in timed.times.items()}
    for key in [("pytorvane", 1, "", "in place"), ("pytorvane", 7, "", "in place"), *chosen.values()]:
        assert samples[key] == 3


def test_a_hung_bench_comm_job_is_killed_with_its_processes(tmp_path):
    import os
    import time

    import pytest

    bench_comm = _bench_comm()
    if not os.access(os.path.join(os.path.dirname(sys.executable), "mpirun"), os.X_OK):
        pytest.skip("no mpirun beside the interpreter")
    script = tmp_path / "sleeper.py"
    script.write_text(f"import os, time\nopen(r'{tmp_path}/' + str(os.getpid()), 'w').close()\ntime.sleep(600)\n")
    with pytest.raises(bench_comm.JobHung, match="hung"):
        bench_comm.run_job("x", 2, True, script=str(script), timeout=8)
    pids = [int(p.name) for p in tmp_path.iterdir() if p.name.isdigit()]
    assert len(pids) == 2

    def running(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
        except FileNotFoundError:
            return False

    # killed, they end as soon as the kernel next runs them: a moment on a busy machine
    deadline = time.monotonic() + 10
    while any(map(running, pids)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(map(running, pids))
