"""The README's start section: every Python snippet runs as the text has it,
so the README cannot drift from the package. Plain snippets run in a fresh
interpreter each; the cloud snippet against the emulator started as the
README says; the data-parallel script under ``mpirun -n 2 python -m mpi4py``."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from tests.helpers import cloud_emulator, mpirun

REPO = pathlib.Path(__file__).resolve().parent.parent


def _snippets():
    text = (REPO / "README.md").read_text()
    start = text.index("\n## Start\n")
    section = text[start:text.index("\n## ", start + 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def _pythonpath():
    return os.pathsep.join([str(REPO)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


def _env(**extra):
    return dict(os.environ, PYTHONPATH=_pythonpath(), **extra)


def _run(code, cwd, env, timeout=600):
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_the_start_section_has_every_snippet_it_promises():
    snippets = _snippets()
    kinds = ["mpi4py" if s.startswith("# train_dp.py") else "cloud" if "tokens.txt" in s else "plain"
             for s in snippets]
    assert kinds.count("plain") == 4 and kinds.count("cloud") == 1 and kinds.count("mpi4py") == 1


@pytest.mark.parametrize("index", range(4))
def test_plain_snippets_run(index, tmp_path):
    plain = [s for s in _snippets() if not s.startswith("# train_dp.py") and "tokens.txt" not in s]
    assert _run(plain[index], tmp_path, _env()).strip()


def test_cloud_snippet_runs_against_the_emulator(tmp_path):
    pytest.importorskip("pybelmora3")
    code = next(s for s in _snippets() if "tokens.txt" in s)
    with cloud_emulator(tmp_path) as (url, token, _):
        (tmp_path / "tokens.txt").write_text(token + "\n")
        assert _run(code, tmp_path, _env(PYBELMORA_CLOUD_URL=url)).strip()


def test_data_parallel_script_runs_under_mpi4py(tmp_path):
    pytest.importorskip("mpi4py")
    code = next(s for s in _snippets() if s.startswith("# train_dp.py"))
    (tmp_path / "train_dp.py").write_text(code)
    out = mpirun([sys.executable, "-m", "mpi4py", "train_dp.py"], 2, timeout=300,
                 env={"PYTHONPATH": _pythonpath()}, cwd=tmp_path)
    angles = re.findall(r"rank (\d): angle (-?\d+\.\d{4})", out)
    assert sorted(r for r, _ in angles) == ["0", "1"] and len({a for _, a in angles}) == 1
