"""The torch backend: its forwarding convention, registry switching, and its
results against torch itself."""

import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import pytorvane.tensor as T  # noqa: E402
from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex64, kfloat32, kfloat64, kint64  # noqa: E402
from pytorvane.torch import TorchNativeBackend, TorchWrapperBackend  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402
from pytorvane.torch.utils import device_map_torch, dtype_map_torch, get_torvane_device, get_torvane_dtype  # noqa: E402


@pytest.fixture
def torch_active():
    backends.set_backend("torch")
    yield TorchNativeBackend
    backends.set_backend("pytorvane")


def test_second_name_and_missing_operations():
    assert TorchWrapperBackend is TorchNativeBackend
    assert TorchNativeBackend.permute is TorchNativeBackend.transpose
    for name in ("ones_like", "reshape_", "set_select", "shallow_copy_raw_data", "square_sum"):
        with pytest.raises(AttributeError):
            getattr(TorchNativeBackend, name)


@pytest.mark.parametrize("make, shape", [
    (lambda nn: nn.Linear(3, 2), (2, 3)),
    (lambda nn: nn.Conv2D(1, 2, (3, 3)), (1, 1, 4, 4)),
    (lambda nn: nn.LayerNorm1d(3), (2, 3)),
])
def test_the_package_layers_say_they_run_on_the_native_backend(torch_active, make, shape):
    from pytorvane import nn

    layer = make(nn)
    with pytest.raises(AttributeError, match=r"has no attribute '\w+': .* run on the native backend only; on the "
                                             r"torch backend use torch's layers .* or those of pytorvane.nn.torch"):
        layer(T.QTensor(np.zeros(shape, dtype=np.float32)))
    assert not hasattr(TorchNativeBackend, "linear_forward") and not hasattr(TorchNativeBackend, "__array__")


def test_forwarders_look_up_their_target_in_the_module_at_each_call(monkeypatch):
    # (the converted arguments of every forwarder: tests/backends/test_op_table.py)
    a, b = object(), object()
    monkeypatch.delattr(module, "add")
    with pytest.raises(NameError):
        TorchNativeBackend.add(a, b)


def test_target_errors_propagate_unchanged():
    with pytest.raises(RuntimeError):
        TorchNativeBackend.matmul(torch.ones(2, 3), torch.ones(2, 3))


@pytest.mark.parametrize("code, torch_dtype", [(kfloat32, torch.float32), (kfloat64, torch.float64),
                                               (kint64, torch.int64), (kcomplex64, torch.complex64)])
def test_dtype_codes_round_trip(code, torch_dtype):
    assert dtype_map_torch(code) is torch_dtype
    assert get_torvane_dtype(torch_dtype) == code


def test_device_codes_and_unknown_values():
    assert get_torvane_device(device_map_torch(0)) == 0
    assert device_map_torch(1003) == torch.device("cuda", 3)
    with pytest.raises(ValueError):
        dtype_map_torch(99)
    with pytest.raises(ValueError):
        get_torvane_dtype(torch.uint16)


X = np.arange(1.0, 7.0).reshape(2, 3)
Y = np.linspace(-1.0, 1.0, 6).reshape(2, 3)

CASES = [
    ("add", lambda a, b: a + b, lambda x, y: x + y),
    ("method add", lambda a, b: a.add(b), lambda x, y: x + y),
    ("method mul", lambda a, b: a.mul(b), lambda x, y: x * y),
    ("sub scalar", lambda a, b: 2 - a, lambda x, y: 2 - x),
    ("pow scalar", lambda a, b: a ** 2, lambda x, y: x ** 2),
    ("divide", lambda a, b: a / b, lambda x, y: x / y),
    ("exp", lambda a, b: T.exp(a), lambda x, y: torch.exp(x)),
    ("abs", lambda a, b: T.abs(b), lambda x, y: torch.abs(y)),
    ("sums dim", lambda a, b: T.sums(a, 1), lambda x, y: x.sum(1)),
    ("mean", lambda a, b: T.mean(a), lambda x, y: x.mean()),
    ("max", lambda a, b: T.max(b), lambda x, y: y.max()),
    ("matmul", lambda a, b: T.matmul(a, T.transpose(b, [1, 0])), lambda x, y: x @ y.T),
    ("kron", lambda a, b: T.kron(a, b), lambda x, y: torch.kron(x, y)),
    ("greater", lambda a, b: a > b, lambda x, y: x > y),
    ("reshape", lambda a, b: T.reshape(a, [3, 2]), lambda x, y: x.reshape(3, 2)),
    ("getitem", lambda a, b: a[0, 1:], lambda x, y: x[0, 1:]),
]


@pytest.mark.parametrize("expression, reference", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_results_match_torch(torch_active, expression, reference):
    result = expression(T.QTensor(X), T.QTensor(Y))
    expected = reference(torch.tensor(X), torch.tensor(Y))
    assert isinstance(result, torch.Tensor)
    torch.testing.assert_close(result, expected)


@pytest.mark.parametrize("operand", [Y, Y[1], T.QTensor, 2.5], ids=["array", "broadcast array", "QTensor", "number"])
@pytest.mark.parametrize("method, reference", [("add_", np.add), ("sub_", np.subtract), ("mul_", np.multiply),
                                               ("div_", np.divide)])
@pytest.mark.parametrize("backend", ["pytorvane", "torch"])
def test_in_place_arithmetic_takes_every_documented_operand(backend, method, reference, operand):
    backends.set_backend(backend)
    try:
        operand = operand(Y) if operand is T.QTensor else operand
        a = T.QTensor(X)
        assert getattr(a, method)(operand) is a
        expected = reference(X, operand.to_numpy() if isinstance(operand, T.QTensor) else operand)
        np.testing.assert_allclose(np.asarray(a.to_numpy() if hasattr(a, "to_numpy") else a.data), expected)
    finally:
        backends.set_backend("pytorvane")


def test_factories_make_torch_tensors_of_the_asked_dtype(torch_active):
    zeros = T.zeros([2, 3], dtype=kfloat32)
    assert isinstance(zeros, torch.Tensor) and zeros.dtype == torch.float32 and not zeros.any()
    qt = T.QTensor(X)
    assert qt.dtype == kfloat64 and qt.device == 0
    torch.testing.assert_close(TorchNativeBackend.eye(3, 1), torch.diag(torch.ones(2), 1))


def test_gradients_flow_through_torch(torch_active):
    w = T.QTensor(X, requires_grad=True)
    assert TorchNativeBackend.is_leaf(w)
    T.sums(w * w).backward()
    torch.testing.assert_close(TorchNativeBackend.grad(w), 2 * torch.tensor(X))


def test_switching_back_and_forth_keeps_each_backend_working():
    for _ in range(2):
        backends.set_backend("torch-native")
        assert backends.get_backend() is TorchNativeBackend
        assert isinstance(T.QTensor(X) + 1, torch.Tensor)
        backends.set_backend("pytorvane")
        assert isinstance(T.QTensor(X) + 1, T.QTensor)
    assert isinstance(backends.get_backend(torch.ones(1)), TorchNativeBackend)


@pytest.mark.parametrize("statement", ["import pytorvane.torch.torch_plain_backend, pytorvane.torch._distributed",
                                       "import pytorvane.torch.initializer"])
def test_modules_import_without_torch(statement):
    code = f"import sys; sys.modules['torch'] = None; {statement}; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr
