"""Gates of angles beyond the fused rotations on the torch flavour, run by
their term table in the core: applied (deferred and eager), recorded,
swept by the adjoint and under torch.func, against torch's autograd through
the gates' closed-form matrices and against the native flavour."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll, QnLayerAdjoint  # noqa: E402
from pytorvane.qnn.vqc.sv import torch as torch_gates  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402

from tests.helpers import entered_frames  # noqa: E402

from .dense_circuit import C128, apply, controlled, expectations, rx, ry, zero_state  # noqa: E402


def _e(phi):
    return torch.exp(1j * phi.to(C128))


def _u3(t):
    c, s = torch.cos(t[0] / 2).to(C128), torch.sin(t[0] / 2).to(C128)
    return torch.stack([torch.stack([c, -_e(t[2]) * s]), torch.stack([_e(t[1]) * s, _e(t[1] + t[2]) * c])])


def _phase(t):
    return torch.diag(torch.stack([torch.ones((), dtype=C128), _e(t[0])]))


def _isingxy(t):
    c, s = torch.cos(t[0] / 2).to(C128), torch.sin(t[0] / 2).to(C128)
    one, zero = torch.ones((), dtype=C128), torch.zeros((), dtype=C128)
    return torch.stack([torch.stack(row) for row in [[one, zero, zero, zero], [zero, c, 1j * s, zero],
                                                     [zero, 1j * s, c, zero], [zero, zero, zero, one]]])


# gate -> (wires, initial angles, closed-form matrix of the angles)
GATES = {
    "U3": ([1], [0.7, -0.4, 1.3], _u3),
    "PhaseShift": ([0], [0.9], _phase),
    "CRX": ([0, 1], [1.1], lambda t: controlled(rx(t[0]))),
    "IsingXY": ([1, 0], [-0.8], _isingxy),
}
OBSERVABLES = [{"X0": 1.0, "Y1": 0.5}, {"Y0 X1": 1.0}, {"Z0 Y1": -0.7, "X1": 0.3}]
DTYPES = {"complex64": (kcomplex64, torch.float32, 2e-5), "complex128": (kcomplex128, torch.float64, 1e-10)}
ROWS = 3


def _inputs(real):
    return torch.linspace(-1.2, 1.9, ROWS * 2, dtype=real).reshape(ROWS, 2)


def _cotangent():
    return torch.linspace(0.5, -1.5, ROWS * len(OBSERVABLES), dtype=torch.float64).reshape(ROWS, -1)


def _reference(name, x, angles):
    """[rows, observables] of the circuit in dense torch from the closed-form matrices."""
    wires, _, matrix = GATES[name]
    state = zero_state(2, ROWS)
    state = apply(state, ry(x[:, 0].double()), [0])
    state = apply(state, rx(x[:, 1].double()), [1])
    return expectations(apply(state, matrix(angles.double()), wires), OBSERVABLES)


class _Circuit(TorchModule):
    """Per-row uploads, then the gate with its own trainable angles, measured."""

    def __init__(self, name, dtype, grad_switch="", defer=True, recorded=False):
        super().__init__()
        wires, angles, _ = GATES[name]
        self.qm = QEngine(2, dtype=dtype, grad_switch=grad_switch)
        self.qm.set_defer_gates(defer)
        self.recorded = recorded
        self.gate = getattr(torch_gates, name)(has_params=True, trainable=True, init_params=angles, wires=wires,
                                               dtype=dtype)
        self.measure = MeasureAll(OBSERVABLES)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.qm.set_save_op_history_flag(self.recorded)
        torch_gates.RY(wires=0)(params=x[:, [0]], q_machine=self.qm)
        torch_gates.RX(wires=1)(params=x[:, [1]], q_machine=self.qm)
        self.gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def _torch_run(name, dtype, mode):
    """(outputs, gradient of the gate's angles, gradient of the uploads) of the torch flavour."""
    complex_dtype, real, _ = DTYPES[dtype]
    x = _inputs(real).requires_grad_(True)
    circuit = _Circuit(name, complex_dtype, grad_switch="adjoint" if mode == "adjoint" else "",
                       defer=mode != "eager", recorded=mode == "recorded")
    if mode.startswith("torch.func"):
        params = {key: p.detach() for key, p in circuit.named_parameters()}
        cotangent, x = _cotangent().to(real), x.detach()

        def run(p, x):
            return torch.func.functional_call(circuit, p, (x,))

        def loss(p, x, cotangent):
            return (run(p, x) * cotangent).sum()

        if mode == "torch.func.grad":
            angles, inputs = torch.func.grad(loss, argnums=(0, 1))(params, x, cotangent)
        elif mode == "torch.func.vmap":  # per-row gradients, summed
            angles, inputs = torch.func.vmap(torch.func.grad(loss, argnums=(0, 1)), in_dims=(None, 0, 0))(
                params, x[:, None], cotangent[:, None])
            angles, inputs = {k: v.sum(0) for k, v in angles.items()}, inputs.reshape(x.shape)
        else:  # the Jacobians, contracted with the cotangent
            angles, inputs = torch.func.jacrev(run, argnums=(0, 1))(params, x)
            angles = {k: torch.einsum("ro,ro...->...", cotangent, v) for k, v in angles.items()}
            inputs = torch.einsum("ro,ro...->...", cotangent, inputs)
        return circuit(x).detach(), angles["gate.params"], inputs
    layer = QnLayerAdjoint(circuit) if mode == "adjoint" else circuit
    y = layer(x)
    if mode == "recorded":  # the gate's record holds its own angles
        record = [r for r in circuit.qm.op_history if r["kind"] == "op"][-1]
        assert record["name"] == name.lower() and record["params_with_autograd"] is circuit.gate.params
    (y * _cotangent().to(y.dtype)).sum().backward()
    return y.detach(), circuit.gate.params.grad, x.grad


def _native_run(name, dtype):
    """The same circuit, outputs and gradients, on the native flavour."""
    import pytorvane.qnn.vqc as native_gates
    from pytorvane.qnn.vqc import QEngine as NQEngine
    from pytorvane.tensor import QTensor

    previous = backends.get_backend_name()
    backends.set_backend("pytorvane")
    try:
        complex_dtype, real, _ = DTYPES[dtype]
        wires, angles, _ = GATES[name]
        x = QTensor(_inputs(real).numpy(), requires_grad=True)
        qm = NQEngine(2, dtype=complex_dtype)
        qm.reset_states(ROWS)
        gate = getattr(native_gates, name)(has_params=True, trainable=True, init_params=angles, wires=wires,
                                           dtype=complex_dtype)
        native_gates.RY(wires=0)(params=x[:, [0]], q_machine=qm)
        native_gates.RX(wires=1)(params=x[:, [1]], q_machine=qm)
        gate(q_machine=qm)
        y = MeasureAll(OBSERVABLES)(q_machine=qm)
        (y * QTensor(_cotangent().numpy().astype(y.to_numpy().dtype))).sum().backward()
        return [torch.from_numpy(np.array(t.to_numpy())) for t in (y, gate.params.grad, x.grad)]
    finally:
        backends.set_backend(previous)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("mode", ["deferred", "eager", "recorded", "adjoint", "torch.func.grad",
                                  "torch.func.vmap", "torch.func.jacrev"])
@pytest.mark.parametrize("name", GATES)
def test_a_gate_of_angles_agrees_with_its_closed_form_and_the_native_flavour(name, mode, dtype):
    _, real, atol = DTYPES[dtype]
    y, angle_grad, x_grad = _torch_run(name, dtype, mode)
    x = _inputs(torch.float64).requires_grad_(True)
    angles = torch.tensor(GATES[name][1], dtype=torch.float64, requires_grad=True)
    want = _reference(name, x, angles)
    (want * _cotangent()).sum().backward()
    torch.testing.assert_close(y.double(), want.detach(), rtol=0, atol=atol)
    torch.testing.assert_close(angle_grad.double().reshape(-1), angles.grad, rtol=0, atol=10 * atol)
    torch.testing.assert_close(x_grad.double(), x.grad, rtol=0, atol=10 * atol)
    native = _native_run(name, dtype)
    for got, expected in zip((y, angle_grad, x_grad), native):
        torch.testing.assert_close(got.double().reshape(expected.shape), expected.double(), rtol=0,
                                   atol=10 * atol)


def _frames(call):
    """Python frames entered by ``call()`` after a first call (its route compiled then)."""
    call()
    return len(entered_frames(call)[1])


# (gate, machine, most frames): applied at its call; applied and recorded on an adjoint machine, where a gate
# of several angles runs its parts; applied at its call as its parts, on a machine decomposing its gates.
FRAMES = [*[(name, "eager", 5) for name in GATES], ("PhaseShift", "adjoint", 5), ("U3", "adjoint", 20),
          ("U3", "decomposed eager", 20)]


@pytest.mark.parametrize("name, machine, most", FRAMES)
def test_a_gate_of_angles_runs_in_the_core_at_its_call(name, machine, most):
    wires, angles, _ = GATES[name]
    qm = QEngine(2, grad_switch="adjoint" if machine == "adjoint" else "")
    qm.set_defer_gates(machine == "adjoint")
    if machine == "decomposed eager":
        qm.set_enable_decompose(True)
    gate = getattr(torch_gates, name)(has_params=True, trainable=True, init_params=angles, wires=wires)
    qm.reset_states(1)
    qm.set_save_op_history_flag(machine == "adjoint")
    assert _frames(lambda: gate(q_machine=qm)) <= most


@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
@pytest.mark.parametrize("name", GATES)
def test_a_backward_building_its_own_graph_gives_the_second_derivatives(name, defer):
    # The gate's own run differentiated again (a deferred run reruns its gates as their calls would have).
    circuit = _Circuit(name, kcomplex128, defer=defer)
    x = _inputs(torch.float64)
    params = circuit.gate.params
    (grad,) = torch.autograd.grad((circuit(x) * _cotangent()).sum(), params, create_graph=True)
    second = torch.stack([torch.autograd.grad(g, params, retain_graph=True)[0].reshape(-1)
                          for g in grad.reshape(-1)])
    angles = torch.tensor(GATES[name][1], dtype=torch.float64)
    want = torch.autograd.functional.hessian(lambda a: (_reference(name, x, a) * _cotangent()).sum(), angles)
    torch.testing.assert_close(second, want, rtol=0, atol=1e-9)
