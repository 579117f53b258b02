"""Configuration flags, the machine description read from the environment,
the package logger, and what importing the package pulls in."""

import logging
import os
import subprocess
import sys

import pytest

import pytorvane
from pytorvane import config, device
from pytorvane.logger import logger
from pytorvane.tensor import no_grad, set_grad_enabled

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_grad_enabled_follows_the_switches():
    assert config.get_if_grad_enabled() is True
    with no_grad():
        assert config.get_if_grad_enabled() is False
    with set_grad_enabled(False):
        assert config.get_if_grad_enabled() is False
    assert config.get_if_grad_enabled() is True


def test_grad_enabled_under_the_torch_backend_reads_torch(monkeypatch):
    torch = pytest.importorskip("torch")
    from pytorvane import backends

    monkeypatch.setattr(backends, "get_backend_name", lambda: "torch")
    with torch.no_grad():
        assert config.get_if_grad_enabled() is False  # while the core's own flag is on
    assert config.get_if_grad_enabled() is True


def test_the_flags_import_nothing_of_the_package_above_them():
    # The backend registry, the tensors and the controller all read these flags: an import the
    # other way, at load or late, would close a circle through them.
    import ast

    tree = ast.parse(open(config.__file__).read())
    imported = [node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)]
    imported += [alias.name for node in ast.walk(tree) if isinstance(node, ast.Import) for alias in node.names]
    assert sorted(name for name in imported if name.startswith("pytorvane")) == [
        "pytorvane._core", "pytorvane.device", "pytorvane.utils._args"]


@pytest.mark.parametrize("env,expected", [(None, False), ("1", True), ("yes", True), ("0", False), ("off", False)])
def test_mpi_use_comes_from_the_environment(monkeypatch, env, expected):
    monkeypatch.setattr(config, "_is_mpi_used", None)
    if env is None:
        monkeypatch.delenv("PYTORVANE_USE_MPI", raising=False)
    else:
        monkeypatch.setenv("PYTORVANE_USE_MPI", env)
    assert config.get_is_mpi_used() is expected


def test_mpi_use_set_explicitly_wins(monkeypatch):
    monkeypatch.setenv("PYTORVANE_USE_MPI", "1")
    monkeypatch.setattr(config, "_is_mpi_used", None)
    config.set_is_mpi_used(False)
    assert config.get_is_mpi_used() is False
    config.set_is_mpi_used(None)
    assert config.get_is_mpi_used() is True


def test_bad_yes_no_text(monkeypatch):
    monkeypatch.setattr(config, "_is_mpi_used", None)
    monkeypatch.setenv("PYTORVANE_USE_MPI", "maybe")
    with pytest.raises(ValueError, match="PYTORVANE_USE_MPI"):
        config.get_is_mpi_used()


def test_dist_init_flag(monkeypatch):
    monkeypatch.setattr(config, "_is_dist_init", False)
    assert config.get_is_dist_init() is False
    config.set_is_dist_init(1)
    assert config.get_is_dist_init() is True


def test_dist_dot_threshold(monkeypatch):
    monkeypatch.setattr(config, "_dist_dot_thr", config._dist_dot_thr)
    assert config.get_dist_dot_thr() > 0
    config.set_dist_dot_thr(16.0)
    assert config.get_dist_dot_thr() == 16
    for bad, error in ((-1, ValueError), ("8", TypeError)):
        with pytest.raises(error):
            config.set_dist_dot_thr(bad)
    assert config.get_dist_dot_thr() == 16


def test_opt_einsum_availability():
    pytest.importorskip("opt_einsum")
    from pytorvane.config import _opt_einsum

    assert config.is_opt_einsum_available() is True
    assert _opt_einsum.__name__ == "opt_einsum" and hasattr(_opt_einsum, "contract_path")


@pytest.mark.parametrize("env,count", [(None, 0), ("2", 2), ("0", 0)])
def test_gpu_count(monkeypatch, env, count):
    if env is None:
        monkeypatch.delenv("PYTORVANE_GPU_COUNT", raising=False)
    else:
        monkeypatch.setenv("PYTORVANE_GPU_COUNT", env)
    assert device.get_gpu_max_count() == count


@pytest.mark.parametrize("env", ["-1", "two", ""])
def test_bad_gpu_count(monkeypatch, env):
    monkeypatch.setenv("PYTORVANE_GPU_COUNT", env)
    with pytest.raises(ValueError, match="PYTORVANE_GPU_COUNT"):
        device.get_gpu_max_count()


def test_nccl_support(monkeypatch):
    import importlib.util

    monkeypatch.delenv("PYTORVANE_NCCL", raising=False)
    assert device.if_nccl_compiled() is (importlib.util.find_spec("pytorvane.ncclbridge") is not None)
    for text, flag in (("0", False), ("true", True)):
        monkeypatch.setenv("PYTORVANE_NCCL", text)
        assert device.if_nccl_compiled() is flag


def test_root_package_names():
    from pytorvane import dtype

    assert (pytorvane.DEV_CPU, pytorvane.DEV_GPU_0, pytorvane.DEV_GPU) == (0, 1000, 1000)
    for name in ("kfloat32", "kfloat64", "kcomplex64", "kcomplex128", "kbool", "kint64", "kbfloat16"):
        assert getattr(pytorvane, name) is getattr(dtype, name)


def test_layer_and_optimizer_packages_name_their_later_members():
    import pytorvane.nn
    import pytorvane.optim

    assert {"Conv2D", "BatchNorm1d", "LSTM", "Linear"} <= set(dir(pytorvane.nn))
    assert {"Adam", "SGD", "Optimizer"} <= set(dir(pytorvane.optim))
    for package in (pytorvane.nn, pytorvane.optim):
        with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
            package.Nothing


def test_package_logger():
    assert logger is logging.getLogger("pytorvane")


def test_importing_the_foundations_loads_no_optional_framework():
    code = (
        "import sys\n"
        "import pytorvane, pytorvane.nn, pytorvane.optim, pytorvane.config, pytorvane.logger\n"
        "import pytorvane.utils.initializer, pytorvane.device\n"
        "pytorvane.config.get_is_mpi_used(); pytorvane.device.if_nccl_compiled()\n"
        "print(sorted(m for m in ('torch', 'jax', 'mpi4py', 'opt_einsum') if m in sys.modules))\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTORVANE_")}
    out = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, check=True, env=env)
    assert out.stdout.strip() == "[]"
