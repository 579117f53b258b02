"""Names the package offers where users import them, and numpy's view of a tensor."""

import pickle
import warnings

import numpy as np
import pytest

import pytorvane.native.autograd as autograd_package
import pytorvane.tensor as T
from pytorvane.backends import get_backend
from pytorvane.dtype import kfloat32


def test_native_autograd_package_exports():
    from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
    from pytorvane.native.autograd.function import Function
    from pytorvane.native.autograd.grad_switch import enable_grad, no_grad, set_grad_enabled

    expected = {"Torvane_Native_Autograd_Impl_Backend": Torvane_Native_Autograd_Impl_Backend,
                "Function": Function, "no_grad": no_grad, "enable_grad": enable_grad,
                "set_grad_enabled": set_grad_enabled}
    assert set(autograd_package.__all__) == set(expected)
    for name, value in expected.items():
        assert getattr(autograd_package, name) is value


def test_packed_sequence_belongs_to_the_tensor_module():
    from pytorvane.tensor.tensor import PackedSequence

    assert PackedSequence.__module__ == "pytorvane.tensor.tensor"
    packed = pickle.loads(pickle.dumps(PackedSequence([1], [1], [0], [0])))
    assert type(packed) is PackedSequence and packed.sorted_indice == [0]


@pytest.mark.parametrize("call, text", [
    (lambda: get_backend().exp(), "exp() takes exactly 1 positional argument (0 given)"),
    (lambda: get_backend().add(1), "add() takes exactly 2 positional arguments (1 given)"),
    (lambda: get_backend().getitem(1), "getitem() takes exactly 2 positional arguments (1 given)"),
])
def test_binding_errors_name_the_operation_not_its_holder_class(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("make", [lambda a: a, lambda a: a.data])
def test_numpy_conversion_takes_dtype_and_copy(make):
    t = T.QTensor(np.arange(6.0).reshape(2, 3), dtype=kfloat32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        view = np.asarray(make(t))
        converted = np.array(make(t), dtype=np.float64, copy=True)
        copied = np.array(make(t), copy=True)
    assert view.dtype == np.float32 and view.shape == (2, 3)
    assert converted.dtype == np.float64
    np.testing.assert_array_equal(converted, np.arange(6.0).reshape(2, 3))
    copied[0, 0] = 42
    assert t.to_numpy()[0, 0] == 0


def test_the_backends_reach_the_circuit_runtime_through_one_module():
    import pathlib
    import re

    package = pathlib.Path(__file__).resolve().parent.parent / "pytorvane"
    backend_files = [package / "backends.py", package / "backends_stub.py",
                     *(package / "native").rglob("*.py"), *(package / "torch").glob("*.py")]
    importing = [str(f.relative_to(package)) for f in backend_files
                 if re.search(r"^\s*(from|import)\s+pytorvane\.qnn\b", f.read_text(), re.M)]
    assert importing == []


def test_the_torch_gate_table_follows_the_registry():
    pytest.importorskip("torch")
    from pytorvane import _circuit_runtime
    from pytorvane.qnn.vqc import gate_table
    import pytorvane.qnn.vqc.sv.torch as torch_gates

    table = _circuit_runtime.torch_gate_table()
    registry = gate_table()
    assert table.keys() == registry.keys()
    for name, cls in table.items():
        assert cls is getattr(torch_gates, registry[name].__name__)
        assert cls is not registry[name]


def test_version_comes_from_the_checkout_when_the_package_is_not_installed(tmp_path):
    import importlib.metadata
    import pathlib
    import subprocess
    import sys
    import tomllib

    root = pathlib.Path(__file__).resolve().parent.parent
    declared = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]
    try:
        installed = importlib.metadata.version("pytorvane")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    # A fresh interpreter: the version is looked up on first use, not at import.
    code = ("import pytorvane; assert '__version__' not in vars(pytorvane); "
            "print(pytorvane.__version__); assert pytorvane.__version__ is vars(pytorvane)['__version__']")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          env={"PYTHONPATH": str(root), "PATH": ""})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (installed or declared)


def test_version_of_an_installed_distribution(monkeypatch):
    import importlib.metadata

    import pytorvane

    monkeypatch.delitem(vars(pytorvane), "__version__", raising=False)
    monkeypatch.setattr(importlib.metadata, "version", lambda name: {"pytorvane": "9.8.7"}[name])
    assert pytorvane.__version__ == "9.8.7"
    monkeypatch.delitem(vars(pytorvane), "__version__")

