"""CRot decomposed, on either flavour: its parts hold sums of its angle columns in double precision, which
the core makes itself at each later call, bit for bit as the decomposition makes them and on the autograd
graph, so states, outputs and gradients are those of the decomposition built anew and of the gate's
closed-form matrix."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat64  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll  # noqa: E402
from tests.qnn.test_gate_decompositions import frames_of_call  # noqa: E402

from .dense_circuit import apply, controlled, expectations, rx, ry, rz, zero_state  # noqa: E402

WIRES = [1, 0]  # control, target
OBSERVABLES = [{"X0": 1.0, "Y1": 0.5}, {"Z0 Y1": -0.7, "X1": 0.3}]
DTYPES = {"float32": (kcomplex64, np.float32, 2e-5), "float64": (kcomplex128, np.float64, 1e-10)}
RNG = np.random.default_rng(5)
# The decompositions' own frames: none of them runs at a later call of the same form.
BUILDING = {"_decomposition", "_get_decomp_ops", "_decompose_crot"}


class _Flavour:
    """The gates, machine and tensors of one flavour, its backend active while in use."""

    def __init__(self, name):
        self.name = name
        if name == "torch":
            from pytorvane.qnn.vqc.sv import torch as gates
            from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

            self.gates, self.QEngine, self.backend = gates, QEngine, "torch"
        else:
            import pytorvane.qnn.vqc as gates

            self.gates, self.QEngine, self.backend = gates, gates.QEngine, "pytorvane"

    def tensor(self, values, grad=False):
        if self.name == "torch":
            return torch.tensor(values, requires_grad=grad)
        from pytorvane.tensor import QTensor

        return QTensor(values, requires_grad=grad)

    def numpy(self, t):
        return t.detach().numpy() if self.name == "torch" else t.to_numpy()


@pytest.fixture(params=["native", "torch"])
def flavour(request):
    previous = backends.get_backend_name()
    chosen = _Flavour(request.param)
    backends.set_backend(chosen.backend)
    yield chosen
    backends.set_backend(previous)


def _gate(flavour, real, rows, dagger=False):
    complex_dtype = DTYPES[real][0]
    angles = RNG.uniform(-np.pi, np.pi, (rows, 3)).astype(DTYPES[real][1])
    return flavour.gates.CRot(has_params=True, trainable=True, init_params=angles, wires=WIRES,
                              dtype=complex_dtype, use_dagger=dagger)


def _halves_as_built_before(flavour, params):
    """The parts' angles (None: a CNOT) as the decomposition wrote them: the columns widened, then
    (phi - omega) / 2 and -(phi + omega) / 2."""
    from pytorvane.tensor import astype

    phi, theta, omega = (astype(params[:, k:k + 1], kfloat64) for k in range(3))
    return [(phi - omega) / 2, None, -(phi + omega) / 2, theta * -0.5, None, theta * 0.5, omega]


@pytest.mark.parametrize("machine", ["applied", "adjoint, defined"])
@pytest.mark.parametrize("rows", [1, 3], ids=["shared", "per-row"])
@pytest.mark.parametrize("real", DTYPES)
def test_kept_parts_take_the_sums_the_decomposition_made(flavour, real, rows, machine):
    gate = _gate(flavour, real, rows)
    qm = flavour.QEngine(2, dtype=DTYPES[real][0], grad_switch="adjoint" if machine != "applied" else "")
    qm.set_enable_decompose(True)
    qm.reset_states(rows)
    if machine != "applied":
        qm.set_save_op_history_flag(True)
        qm.set_just_defined(True)
    for call in range(3):
        if call == 2:  # new angles, of the same kind
            gate.reset_params(RNG.uniform(-np.pi, np.pi, (rows, 3)).astype(DTYPES[real][1]))
        entered = frames_of_call(gate, qm)
        if call:
            # The core runs the parts it kept (a machine that only records: without any Python frame).
            assert not BUILDING & set(entered)
            if machine != "applied":
                assert entered == []
        kept = gate.__dict__["_decomposition_parts"][2]
        assert kept is not None
        for part, want in zip(kept.parts, _halves_as_built_before(flavour, gate.params)):
            assert (part.params is None) == (want is None)
            if want is not None:
                assert part.params.dtype == want.dtype
                np.testing.assert_array_equal(flavour.numpy(part.params), flavour.numpy(want))


def _closed_form(angles, x, dagger):
    """[rows, observables] of the circuit in dense torch, CRot as its closed-form matrix."""
    phi, theta, omega = angles.double().unbind(-1)
    crot = controlled(rz(omega) @ ry(theta) @ rz(phi))
    state = zero_state(2, x.shape[0])
    state = apply(state, ry(x[:, 0].double()), [0])
    state = apply(state, rx(x[:, 1].double()), [1])
    return expectations(apply(state, crot.mH if dagger else crot, WIRES), OBSERVABLES)


@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("machine", ["deferred", "eager", "recorded"])
@pytest.mark.parametrize("rows", [1, 3], ids=["shared", "per-row"])
@pytest.mark.parametrize("real", DTYPES)
def test_kept_parts_give_the_outputs_and_gradients_of_the_gate(flavour, real, rows, machine, dagger):
    complex_dtype, np_real, atol = DTYPES[real]
    batch = 3
    gate = _gate(flavour, real, rows, dagger)
    qm = flavour.QEngine(2, dtype=complex_dtype)
    qm.set_enable_decompose(True)
    qm.set_defer_gates(machine != "eager")
    qm.set_save_op_history_flag(machine == "recorded")
    x_values = RNG.uniform(-2, 2, (batch, 2)).astype(np_real)
    cotangent = RNG.normal(size=(batch, len(OBSERVABLES))).astype(np_real)

    def run(rebuilt):
        """(outputs, the angles' gradient, the inputs' gradient, frames of the gate's call)."""
        gate.params.grad = None
        x = flavour.tensor(x_values, grad=True)
        qm.reset_states(batch)
        flavour.gates.RY(wires=0, dtype=complex_dtype)(params=x[:, 0:1], q_machine=qm)
        flavour.gates.RX(wires=1, dtype=complex_dtype)(params=x[:, 1:2], q_machine=qm)
        if rebuilt:  # the kept parts dropped: the decomposition built again in Python
            gate.__dict__.pop("_decomposition_parts", None)
        entered = frames_of_call(gate, qm)
        y = MeasureAll(OBSERVABLES)(q_machine=qm)
        (y * flavour.tensor(cotangent.astype(flavour.numpy(y).dtype))).sum().backward()
        return [flavour.numpy(t) for t in (y, gate.params.grad, x.grad)], entered

    run(True)  # the parts built and kept
    got, entered = run(False)
    assert not BUILDING & set(entered)
    want, entered = run(True)
    assert BUILDING & set(entered)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    # The closed form, through torch's autograd.
    angles = torch.tensor(flavour.numpy(gate.params), dtype=torch.float64, requires_grad=True)
    x = torch.tensor(x_values, dtype=torch.float64, requires_grad=True)
    y = _closed_form(angles.expand(batch, 3), x, dagger)
    (y * torch.tensor(cotangent, dtype=torch.float64)).sum().backward()
    for a, b in zip(got, (y, angles.grad, x.grad)):
        np.testing.assert_allclose(a.reshape(b.shape), b.detach().numpy(), rtol=0, atol=10 * atol)
