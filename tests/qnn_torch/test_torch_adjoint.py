"""Adjoint differentiation on the torch machine: outputs and gradients
against torch's autograd through the same circuit on a machine without
the adjoint switch, and against finite differences."""

import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.nn.torch import TorchModule, TorchModuleList  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll, QnLayerAdjoint  # noqa: E402
from pytorvane.qnn.vqc.sv import torch as torch_gates  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, RING_CNOT, RX, RY, RZ, Hadamard  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.adjoint_diff import torch_qadjoint_forward  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402

WIRES = 3
# one single-term output, one Pauli sum, one with an identity term
OBSERVABLES = [{"Z0": 1.0}, {"Z1 X0": 0.5, "Y2": -2.0}, {"I0": 3.0, "Z2": 1.0}]


class Circuit(TorchModule):
    """Per-row inputs uploaded by RY, trainable rotations around a fixed
    Hadamard and a CNOT chain, and a weight ``shared`` applied by two gates."""

    def __init__(self, grad_switch, dtype=kcomplex64, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.qm = QEngine(WIRES, dtype=dtype, grad_switch=grad_switch)
        self.upload = TorchModuleList([RY(wires=w, dtype=dtype) for w in range(WIRES)])
        self.trained = TorchModuleList([gate(has_params=True, trainable=True, wires=w, dtype=dtype)
                                        for gate in (RX, RY, RZ, RY) for w in range(WIRES)])
        self.fixed = Hadamard(wires=1, dtype=dtype)
        self.chain = TorchModuleList([CNOT(wires=[w, w + 1], dtype=dtype) for w in range(WIRES - 1)])
        self.shared = torch.nn.Parameter(torch.tensor([[0.7]], dtype=torch.float64 if dtype == kcomplex128
                                                      else torch.float32))
        self.shared_gates = TorchModuleList([RX(wires=0, dtype=dtype), RZ(wires=2, dtype=dtype)])
        self.measure = MeasureAll(OBSERVABLES)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w, gate in enumerate(self.upload):
            gate(params=x[:, [w]], q_machine=self.qm)
        for k, gate in enumerate(self.trained):
            gate(q_machine=self.qm)
            if k == WIRES:
                self.fixed(q_machine=self.qm)
        for cnot in self.chain:
            cnot(q_machine=self.qm)
        for gate in self.shared_gates:
            gate(params=self.shared, q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def _pair(dtype=kcomplex64):
    """The adjoint layer and the same circuit (same weights) under autograd."""
    adjoint, plain = Circuit("adjoint", dtype), Circuit("", dtype)
    plain.load_state_dict(adjoint.state_dict())
    return QnLayerAdjoint(adjoint), plain


def _inputs(rows, dtype=torch.float32, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(rows, WIRES, generator=g, dtype=dtype) * np.pi


@pytest.mark.parametrize("sweep", ["tape", "records"])
@pytest.mark.parametrize("rows", [1, 4])
def test_outputs_and_weight_gradients_match_autograd(rows, sweep, monkeypatch):
    if sweep == "records":  # the sweep over the op history's records, where the core cannot sweep the tape
        from pytorvane.qnn.vqc.sv.common import adjoint_diff

        monkeypatch.setattr(adjoint_diff, "_tape_plan", lambda qm: None)
    layer, plain = _pair()
    x = _inputs(rows)
    cotangent = torch.randn(rows, len(OBSERVABLES), generator=torch.Generator().manual_seed(2))
    y = layer(x)
    assert type(y.grad_fn).__name__ == "_AdjointFunctionBackward"  # not autograd through the state
    want = plain(x)
    torch.testing.assert_close(y, want, rtol=1e-5, atol=1e-5)
    (y * cotangent).sum().backward()
    (want * cotangent).sum().backward()
    mine = dict(layer.vqc_module.named_parameters())
    theirs = dict(plain.named_parameters())
    assert mine.keys() == theirs.keys() and len(mine) == 4 * WIRES + 1
    for name in mine:
        torch.testing.assert_close(mine[name].grad, theirs[name].grad, rtol=1e-4, atol=1e-5, msg=name)


def test_input_gradients_per_row_match_autograd():
    layer, plain = _pair()
    x1, x2 = _inputs(5).requires_grad_(), _inputs(5).requires_grad_()
    layer(x1).sum().backward()
    plain(x2).sum().backward()
    torch.testing.assert_close(x1.grad, x2.grad, rtol=1e-4, atol=1e-5)


def test_each_output_keeps_the_jacobian_of_its_own_forward():
    layer, plain = _pair()
    first, second = _inputs(3, seed=1), _inputs(3, seed=9)
    y1 = layer(first)
    layer(second)  # a later forward must not change the first one's gradients
    y1[:, 1].sum().backward()
    plain(first)[:, 1].sum().backward()
    for (name, p), q in zip(layer.vqc_module.named_parameters(), plain.parameters()):
        torch.testing.assert_close(p.grad, q.grad, rtol=1e-4, atol=1e-5, msg=name)


def test_gradients_match_finite_differences_in_double_precision():
    layer, _ = _pair(kcomplex128)
    x = _inputs(2, torch.float64)
    w = layer.vqc_module.shared
    layer(x).sum().backward()
    eps = 1e-6
    with torch.no_grad():
        w += eps
        up = layer(x).sum()
        w -= 2 * eps
        down = layer(x).sum()
        w += eps
    torch.testing.assert_close(w.grad, ((up - down) / (2 * eps)).reshape(1, 1), rtol=1e-6, atol=1e-8)


def test_without_gradients_the_plain_output_comes_back():
    layer, plain = _pair()
    x = _inputs(2)
    with torch.no_grad():
        y = layer(x)
    assert y.grad_fn is None and not y.requires_grad
    torch.testing.assert_close(y, plain(x).detach(), rtol=1e-5, atol=1e-5)


def test_the_entry_runs_the_common_function_it_is_given():
    calls = []
    jac = torch.ones(2, 1, 1)

    def common(layer, x, *args, **kwargs):
        calls.append((layer, x, args, kwargs))
        return torch.zeros(2, 1), jac

    class Layer:
        qm = type("Machine", (), {"op_history": [], "train_params_indices": [], "batch_size": 2})()

    layer = Layer()
    out = torch_qadjoint_forward(layer, common, "x", 1, key=2)
    assert calls == [(layer, "x", (1,), {"key": 2})]
    torch.testing.assert_close(out, torch.zeros(2, 1))


class _Decomposed(TorchModule):
    """Trainable gates the adjoint machine decomposes, whose kept parts the core gives their angles at each
    later call: angle columns taken as they are or negated (U3, Rot), one angle taken whole (IsingXX), constants
    only (CZ), sums of halved columns in double precision (CRot)."""

    GATES = [("U3", [1]), ("Rot", [0]), ("IsingXX", [2, 0]), ("CZ", [1, 2]), ("U3", [2]), ("CRot", [0, 2])]

    def __init__(self, grad_switch, dagger):
        super().__init__()
        torch.manual_seed(4)
        self.qm = QEngine(WIRES, dtype=kcomplex128, grad_switch=grad_switch)
        self.gates = TorchModuleList([
            getattr(torch_gates, name)(has_params=getattr(torch_gates, name).num_params > 0, trainable=True,
                                       wires=wires, use_dagger=dagger, dtype=kcomplex128)
            for name, wires in self.GATES])
        self.measure = MeasureAll(OBSERVABLES)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(WIRES):
            RY(wires=w, dtype=kcomplex128)(params=x[:, [w]], q_machine=self.qm)
        for gate in self.gates:
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
def test_kept_decompositions_take_each_steps_angles(dagger):
    """Training steps, the weights changed between them: every step records the parts each gate kept (run by
    the core, not built again) with that step's angles, so outputs and gradients stay autograd's through the
    whole gates."""
    adjoint, plain = _Decomposed("adjoint", dagger), _Decomposed("", dagger)
    plain.load_state_dict(adjoint.state_dict())
    layer = QnLayerAdjoint(adjoint)
    optimizers = [torch.optim.SGD(model.parameters(), lr=0.4) for model in (layer, plain)]
    x = _inputs(2, torch.float64)
    for _ in range(3):
        for optimizer in optimizers:
            optimizer.zero_grad()
        y, want = layer(x), plain(x)
        torch.testing.assert_close(y, want, rtol=1e-10, atol=1e-10)
        y.sum().backward()
        want.sum().backward()
        for (name, p), q in zip(adjoint.named_parameters(), plain.parameters()):
            torch.testing.assert_close(p.grad, q.grad, rtol=1e-9, atol=1e-10, msg=name)
        for optimizer in optimizers:
            optimizer.step()
    assert all(gate.__dict__["_decomposition_parts"][2] is not None for gate in adjoint.gates)


class _Ring(TorchModule):
    """Trainable rotations on every wire around a ring of CNOTs on ``wires``."""

    def __init__(self, grad_switch, n, wires, dagger, dtype):
        super().__init__()
        torch.manual_seed(3)
        self.qm = QEngine(n, dtype=dtype, grad_switch=grad_switch)
        self.before = TorchModuleList([RX(has_params=True, trainable=True, wires=w, dtype=dtype) for w in range(n)])
        self.ring = RING_CNOT(wires=wires, use_dagger=dagger, dtype=dtype)
        self.after = TorchModuleList([RY(has_params=True, trainable=True, wires=w, dtype=dtype) for w in range(n)])
        self.measure = MeasureAll([{"Z0": 1.0}, {f"X{n - 1} Z0": 0.5, "Y1": -2.0}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(self.qm.num_wires):
            RY(wires=w, dtype=self.qm.dtype)(params=x[:, [w]], q_machine=self.qm)
        for gate in [*self.before, self.ring, *self.after]:
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128], ids=["c64", "c128"])
@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("n, wires", [(2, [1, 0]), (4, [2, 0, 3, 1]), (8, list(range(8)))])
def test_rings_of_cnots_give_the_gradients_of_autograd(n, wires, dagger, dtype):
    # The order of the ring's CNOTs matters from three wires on: undone in any other, the gradients differ.
    adjoint, plain = _Ring("adjoint", n, wires, dagger, dtype), _Ring("", n, wires, dagger, dtype)
    plain.load_state_dict(adjoint.state_dict())
    real = torch.float64 if dtype == kcomplex128 else torch.float32
    x1 = (torch.linspace(0.2, 2.9, 2 * n, dtype=real).reshape(2, n)).requires_grad_(True)
    x2 = x1.detach().clone().requires_grad_(True)
    cotangent = torch.tensor([[1.0, -0.5], [0.3, 2.0]], dtype=real)
    y = QnLayerAdjoint(adjoint)(x1)
    assert type(y.grad_fn).__name__ == "_AdjointFunctionBackward"
    want = plain(x2)
    torch.testing.assert_close(y, want)
    (y * cotangent).sum().backward()
    (want * cotangent).sum().backward()
    torch.testing.assert_close(x1.grad, x2.grad, rtol=1e-4, atol=1e-5)
    for (name, p), q in zip(adjoint.named_parameters(), plain.parameters()):
        torch.testing.assert_close(p.grad, q.grad, rtol=1e-4, atol=1e-5, msg=name)


def test_a_wide_ring_of_cnots_costs_its_adjoint_no_memory_of_its_width():
    # The ring's matrix on 13 wires would take 512 MB at the least: the sweep's peak stays near the forward's.
    code = textwrap.dedent("""
        import resource
        import torch
        from pytorvane import backends
        backends.set_backend("torch")
        from pytorvane.qnn.vqc import QnLayerAdjoint
        from tests.qnn_torch.test_torch_adjoint import _Ring
        from pytorvane.dtype import kcomplex64

        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

        n, x = 13, torch.linspace(0.1, 1.3, 13).reshape(1, 13)
        _Ring("", n, list(range(n)), False, kcomplex64)(x).sum().backward()  # every lazy import and pool made
        before = peak()
        QnLayerAdjoint(_Ring("adjoint", n, list(range(n)), False, kcomplex64))(x).sum().backward()
        print(peak() - before)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          cwd=pathlib.Path(__file__).parents[2])
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < 128 << 20
