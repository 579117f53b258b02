"""The torch backend's gate matrices, fused gate forwards and one-qubit gate path."""

import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import torch_direct_backend as module  # noqa: E402

C64, C128 = torch.complex64, torch.complex128
ONE_ANGLE = ["bs_1p_ry_forward", "bs_1p_rx_forward", "bs_1p_rz_forward",
             "bs_1p_crz_forward", "bs_1p_crx_forward", "bs_1p_cry_forward"]
FUSED = ["bs_1p_fused_linear_crz_forward", "bs_1p_fused_crx_forward", "bs_1p_fused_cry_forward"]


@pytest.fixture
def torch_backend():
    backends.set_backend("torch")
    yield B
    backends.set_backend("pytorvane")


class CudaLooking(torch.Tensor):
    """A CPU tensor that reports itself on CUDA, to reach the kernel branch."""

    @property
    def is_cuda(self):
        return True


def _random_state(batch, n, dtype=C128, seed=0):
    g = torch.Generator().manual_seed(seed)
    re, im = torch.randn(batch, *[2] * n, generator=g), torch.randn(batch, *[2] * n, generator=g)
    return torch.complex(re, im).to(dtype)


def _random_gate(shape, dtype=C128, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.complex(torch.randn(*shape, generator=g), torch.randn(*shape, generator=g)).to(dtype)


def _numpy_apply(state, mat, wire):
    """Oracle: ``mat`` on axis ``wire + 1`` of every batch row."""
    s, m = state.numpy(), mat.numpy()
    if m.ndim == 2:
        m = np.broadcast_to(m, (s.shape[0], 2, 2))
    moved = np.moveaxis(s, wire + 1, -1)
    out = np.einsum("b...j,bij->b...i", moved.reshape(s.shape[0], -1, 2), m).reshape(moved.shape)
    return np.moveaxis(out, -1, wire + 1)


class FakeKernel:
    """Stand-in for the single-qubit kernel package: records its calls."""

    def __init__(self, monkeypatch):
        self.calls = []
        pkg = types.ModuleType("pytorvane.torch.fusedgate_ext")
        pkg.single_qubit_gate_apply = self
        monkeypatch.setitem(sys.modules, "pytorvane.torch.fusedgate_ext", pkg)

    def __call__(self, *args):
        self.calls.append(args)
        return "kernel"


@pytest.mark.parametrize("batch, n, wire, mat_shape", [
    (1, 1, 0, (2, 2)),
    (3, 3, 0, (2, 2)),
    (3, 3, 2, (2, 2)),
    (3, 3, 1, (3, 2, 2)),
    (2, 4, 3, (1, 2, 2)),
])
@pytest.mark.parametrize("wrap", [False, True])
def test_one_qubit_path_matches_numpy(torch_backend, batch, n, wire, mat_shape, wrap):
    state, mat = _random_state(batch, n), _random_gate(mat_shape)
    arg = QTensor(state) if wrap else state
    out = B._apply_1q_gate(arg, mat, wire)
    expected = _numpy_apply(state, mat.reshape(-1, 2, 2)[0] if mat_shape[0] == 1 else mat, wire)
    np.testing.assert_allclose(np.asarray(torch.as_tensor(module._unary_operators_preprocess(out))), expected,
                               rtol=1e-12, atol=1e-12)


@pytest.fixture
def extension(monkeypatch):
    """A usable extension probe that counts its calls, and a fake kernel."""
    asked = []

    def probe():
        asked.append(1)
        return probe.answer

    probe.answer = True
    monkeypatch.setattr(B, "_can_use_torch_extension", staticmethod(probe))
    kernel = FakeKernel(monkeypatch)
    fallback = []
    import pytorvane.qnn.vqc.common.utils as circuit_utils
    monkeypatch.setattr(circuit_utils, "apply_unitary_bmm", lambda *a: fallback.append(a) or "fallback")
    return types.SimpleNamespace(probe=probe, asked=asked, kernel=kernel, fallback=fallback)


def _cuda(t):
    return t.as_subclass(CudaLooking)


@pytest.mark.parametrize("state, mat, usable, route", [
    (_cuda(_random_state(2, 2, C64)), _random_gate((2, 2), C64), True, "kernel"),
    (_cuda(_random_state(2, 2, C64)), _random_gate((1, 2, 2), C64), True, "kernel"),
    (_cuda(_random_state(2, 2, C64)), _random_gate((4, 2, 2), C64), True, "fallback"),
    (_cuda(_random_state(2, 2, C128)), _random_gate((2, 2), C64), True, "fallback"),
    (_random_state(2, 2, C64), _random_gate((2, 2), C64), True, "fallback"),
    (_cuda(_random_state(2, 2, C64)), _random_gate((2, 2), C128), True, "fallback"),
    (_cuda(_random_state(2, 2, C64)), np.eye(2, dtype=np.complex64), True, "fallback"),
    (_cuda(_random_state(2, 2, C64)), _random_gate((2, 2), C64), False, "fallback"),
], ids=["2x2", "1x2x2", "4x2x2", "c128-state", "cpu-state", "c128-gate", "numpy-gate", "no-extension"])
def test_one_qubit_kernel_decision(extension, state, mat, usable, route):
    extension.probe.answer = usable
    assert B._apply_1q_gate(state, mat, 1) == route
    assert extension.asked == [1]  # asked before any operand test
    if route == "kernel":
        (s, m, qubit, ctrls), = extension.kernel.calls
        assert s is state and torch.equal(m, mat) and qubit == 1 and ctrls == []
    else:
        (s, m, wires), = extension.fallback
        assert s is state and m is mat and wires == [1]


def test_one_qubit_kernel_gets_unwrapped_state_and_fallback_the_qtensor(torch_backend, extension):
    raw = _cuda(_random_state(2, 2, C64))
    assert B._apply_1q_gate(QTensor(raw), _random_gate((2, 2), C64), 0) == "kernel"
    assert extension.kernel.calls[0][0] is raw
    extension.probe.answer = False
    wrapped = QTensor(raw)
    B._apply_1q_gate(wrapped, _random_gate((2, 2), C64), 0)
    assert extension.fallback[0][0] is wrapped


def test_apply_1q_gate_forward_hands_everything_to_the_kernel(monkeypatch):
    kernel = FakeKernel(monkeypatch)
    state, gate = _random_state(1, 2, C64), _random_gate((2, 2), C64)
    assert B.apply_1q_gate_forward(state, gate, 1, [0]) == "kernel"
    assert kernel.calls == [(state, gate, 1, [0])]

    def broken(*args):
        raise RuntimeError("no kernel for this device")

    sys.modules["pytorvane.torch.fusedgate_ext"].single_qubit_gate_apply = broken
    with pytest.raises(RuntimeError, match="no kernel for this device"):
        B.apply_1q_gate_forward(state, gate, 1, [])


@pytest.fixture
def fused(monkeypatch):
    """Recording stand-ins for the fused forwards of the kernel module."""
    calls = {}
    for name in ONE_ANGLE + FUSED + ["cnot_forward", "bs_fused_cnot_forward"]:
        monkeypatch.setattr(module, name, lambda *a, _n=name: calls.setdefault(_n, a) and "new state",
                            raising=False)
    return calls


@pytest.mark.parametrize("name", ONE_ANGLE + FUSED)
@pytest.mark.parametrize("make_angle", [
    lambda: torch.tensor([0.25], dtype=torch.float64),
    lambda: torch.tensor([0.25], dtype=torch.float16),
    lambda: torch.tensor([0.25, -1.5], dtype=torch.float64),
    lambda: QTensor(torch.tensor([0.25], dtype=torch.float64)),
], ids=["f64", "f16", "f64-list", "qtensor-f64"])
def test_fused_forwards_hand_over_float32_angles(torch_backend, fused, name, make_angle):
    angle = make_angle()
    state, wires, ctrls = _random_state(1, 2, C64), 1, [0]
    assert getattr(B, name)(state, angle, wires, ctrls) == "new state"
    s, theta, w, c = fused[name]
    assert s is state and w is wires and c is ctrls
    assert isinstance(theta, torch.Tensor) and theta.dtype == torch.float32
    torch.testing.assert_close(theta, module._unary_operators_preprocess(angle).to(torch.float32))


@pytest.mark.parametrize("name", ONE_ANGLE + FUSED)
def test_fused_forwards_pass_a_float32_angle_as_is(fused, name):
    angle = torch.tensor([0.25])
    getattr(B, name)(_random_state(1, 2, C64), angle, 0, [])
    assert fused[name][1] is angle


@pytest.mark.parametrize("name", ONE_ANGLE + FUSED + ["cnot_forward", "bs_fused_cnot_forward"])
def test_fused_forwards_unbound_without_the_kernels(name):
    if module.TRITON_AVAILABLE:
        pytest.skip("the fused kernels are part of this build")
    args = (None,) * (3 if "cnot" in name else 4)
    with pytest.raises(NameError):
        getattr(B, name)(*args)


@pytest.mark.parametrize("name, args", [
    ("bs_1p_ry_forward", (None, None, 0)),
    ("cnot_forward", (None, 0, [], 1)),
    ("_apply_1q_gate", (None, None)),
    ("apply_1q_gate_forward", (None, None, 0)),
    ("ry_matrix", ()),
])
def test_operations_check_their_argument_count(name, args):
    with pytest.raises(TypeError):
        getattr(B, name)(*args)


def test_gate_matrices_match_numpy(torch_backend):
    theta = torch.tensor([0.3, -1.2], dtype=torch.float64)
    t = theta.numpy()[:, None]
    c, s = np.cos(t / 2), np.sin(t / 2)
    ry = np.stack([np.concatenate([c, -s], 1), np.concatenate([s, c], 1)], 1)
    np.testing.assert_allclose(torch.as_tensor(B.ry_matrix(theta)).reshape(2, 2, 2).numpy(), ry, atol=1e-12)
    crz = torch.as_tensor(B.crz_matrix(theta)).reshape(2, 4, 4).numpy()
    expected = np.zeros((2, 4, 4), complex)
    expected[:, 0, 0] = expected[:, 1, 1] = 1
    expected[:, 2, 2], expected[:, 3, 3] = np.exp(-0.5j * theta.numpy()), np.exp(0.5j * theta.numpy())
    np.testing.assert_allclose(crz, expected, atol=1e-12)
