"""The README's start section: every Python snippet runs as the text has it,
so the README cannot drift from the package. Plain snippets run in a fresh
interpreter each; the cloud snippet against the emulator started as the
README says; the data-parallel script by the README's own launch line, in a
shell where the environment is active."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from tests.helpers import cloud_emulator, mpirun, run_activated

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


def test_data_parallel_script_runs_as_the_readme_launches_it(tmp_path):
    pytest.importorskip("mpi4py")
    code = next(s for s in _snippets() if s.startswith("# train_dp.py"))
    (tmp_path / "train_dp.py").write_text(code)
    # The launch line exactly as written, in a shell where the environment is active.
    (line,) = re.findall(r"Run it as `([^`]*train_dp\.py)`", (REPO / "README.md").read_text())
    out = run_activated(line, tmp_path, env={"PYTHONPATH": _pythonpath()})
    angles = re.findall(r"rank (\d): angle (-?\d+\.\d{4})", out)
    assert sorted(r for r, _ in angles) == ["0", "1"] and len({a for _, a in angles}) == 1


# ---- the sections after Start --------------------------------------------------------------------------


def _section(title):
    text = (REPO / "README.md").read_text()
    start = text.index(f"\n## {title}\n")
    return text[start:text.index("\n## ", start + 1)]


def _section_snippets(title):
    return re.findall(r"```python\n(.*?)```", _section(title), re.S)


def _run_under_mpi(code, name, tmp_path):
    (tmp_path / name).write_text(code)
    return mpirun([sys.executable, "-m", "mpi4py", name], 2, timeout=300, env={"PYTHONPATH": _pythonpath()},
                  cwd=tmp_path)


# The sharded snippet on one process: the single-process machine and adjoint layer in place of the
# distributed ones (a machine of one process has no qubit order to configure).
_SINGLE_PROCESS = """
from pytorvane.qnn.vqc import QEngine, QnLayerAdjoint as DistQnLayerAdjoint


class DistributedQEngine(QEngine):
    def set_qr_config(self, config): pass


get_size, get_rank = (lambda: 2), (lambda: 0)
"""


def test_sharded_state_vector_snippet_trains_as_one_process_does(tmp_path):
    pytest.importorskip("mpi4py")
    (code,) = _section_snippets("Sharded state vector")
    assert code.startswith("# shard_train.py")
    out = _run_under_mpi(code, "shard_train.py", tmp_path)
    losses = re.findall(r"rank (\d): loss (-?\d+\.\d+)", out)
    assert sorted(r for r, _ in losses) == ["0", "1"] and len({v for _, v in losses}) == 1, out
    imports = ("from pytorvane.distributed import", "from pytorvane.distributed.qubits_reorder")
    single = "\n".join(line for line in code.splitlines() if not line.startswith(imports))
    alone = _run(_SINGLE_PROCESS + single, tmp_path, _env())
    assert abs(float(re.search(r"loss (-?\d+\.\d+)", alone)[1]) - float(losses[0][1])) < 1e-5, (out, alone)


def test_hybrid_training_snippet_runs_on_a_bit_group_of_two(tmp_path):
    pytest.importorskip("mpi4py")
    (code,) = _section_snippets("Hybrid parallel training")
    assert code.startswith("# train_hybrid.py")
    out = _run_under_mpi(code, "train_hybrid.py", tmp_path)
    assert "Hybrid topology: DP=1, PP=1, Bit=2" in out
    losses = dict(re.findall(r"rank (\d): losses (\[[^]]*\])", out))
    assert sorted(losses) == ["0", "1"] and losses["0"] == losses["1"] and losses["0"].count(",") == 2, out


def test_hybrid_training_on_bit_one_takes_the_plain_machine_as_the_section_says(tmp_path):
    # The section's words for data parallelism alone, applied to its snippet: the sharded machine
    # refuses Bit = 1 and names the way out.
    pytest.importorskip("mpi4py")
    section = _section("Hybrid parallel training")
    plain, layer = 'QEngine(n, grad_switch="adjoint")', "QnLayerAdjoint(Circuit())"
    assert f"`{plain}` instead" in section and f"`{layer}` (`pytorvane.qnn.vqc`) in" in section
    (code,) = _section_snippets("Hybrid parallel training")
    sharded = re.search(r"        self\.qm = HybridDistributedQEngine\(.*\n(        self\.qm\.set_.*\n){3}", code)
    assert sharded and "BIT = 2\n" in code
    code = (code.replace(sharded.group(0), f"        self.qm = {plain}\n").replace("BIT = 2\n", "BIT = 1\n")
            .replace("DistQnLayerAdjoint(Circuit())", layer)
            .replace("from pytorvane.qnn.vqc import ", "from pytorvane.qnn.vqc import QEngine, QnLayerAdjoint, "))
    out = _run_under_mpi(code, "train_dp_only.py", tmp_path)
    assert "Hybrid topology: DP=2, PP=1, Bit=1" in out
    losses = dict(re.findall(r"rank (\d): losses (\[[^]]*\])", out))
    assert sorted(losses) == ["0", "1"] and losses["0"] == losses["1"] and losses["0"].count(",") == 2, out


# Section -> per snippet, the optional packages it imports.
PLAIN_SECTIONS = {
    "Data pipeline": [[], ["PIL"]],
    "Classic layers": [[]],
    "For torch users": [[], ["torch"]],
    "Saving and resuming": [[]],
    "How a circuit is differentiated": [[], ["torch"]],
    "Version": [[]],
    "Tensor-network machine": [["torch", "jax"]],
    "Qiskit and Cirq circuits": [["qiskit"], ["cirq"]],
    "Ready-made models": [[], ["pybelmora3"], ["pybelmora", "pybelmora3", "networkx", "matplotlib"]],
    "Speed of the machines and the loss order": [["torch"]],
}


@pytest.mark.parametrize("title, index", [(t, i) for t, needs in PLAIN_SECTIONS.items() for i in range(len(needs))])
def test_section_snippets_run(title, index, tmp_path):
    snippets = _section_snippets(title)
    assert len(snippets) == len(PLAIN_SECTIONS[title])
    for package in PLAIN_SECTIONS[title][index]:
        pytest.importorskip(package)
    assert _run(snippets[index], tmp_path, _env()).strip()


def test_saving_and_resuming_names_the_exception_each_refused_load_raises():
    import numpy as np

    from pytorvane.nn import Linear
    from pytorvane.optim import Adam

    model = Linear(2, 3)
    refusals = {}
    for kind, load in {
        "model": lambda: model.load_state_dict({"weights": np.zeros((4, 2), np.float32), "bias": np.zeros(3)}),
        "optimizer": lambda: Adam(model.parameters()).load_state_dict(
            Adam([*model.parameters(), *Linear(1, 1).parameters()]).state_dict()),
    }.items():
        with pytest.raises(Exception) as refused:
            load()
        refusals[kind] = refused.type.__name__
    prose = " ".join(_section("Saving and resuming").split("```")[0].split())
    for kind, name in refusals.items():
        assert re.search(rf"an? {kind}'s \([^)]*\) with a `{name}`", prose), (kind, name)


def test_the_layout_table_names_every_package():
    rows = re.findall(r"^\| (`pytorvane[^|]*)\|", _section("Layout"), re.M)
    named = {path for row in rows for path in re.findall(r"`([^`]+)`", row)}
    packages = {".".join(p.parent.relative_to(REPO).parts) for p in (REPO / "pytorvane").rglob("__init__.py")}
    assert packages - named == set() and named - packages == set()


def test_the_extras_table_names_every_extra_the_package_declares():
    import tomllib

    declared = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    rows = dict(re.findall(r"^\| `([a-z]+)` \| ([^|]*)\|", _section("Start"), re.M))
    assert rows.keys() == declared.keys()
    for extra, packages in declared.items():  # each row names what its extra installs
        for package in packages:
            assert re.match(r"[A-Za-z0-9_.-]+", package)[0] in rows[extra], (extra, package)
