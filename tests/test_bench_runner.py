"""The runner behind ``make bench``: every benchmark script in turn, past the
ones that cannot run here (skipped) and the ones that fail (reported)."""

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


def _harness():
    sys.path.insert(0, str(BENCHMARKS))
    try:
        import _harness
    finally:
        sys.path.remove(str(BENCHMARKS))
    return _harness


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
