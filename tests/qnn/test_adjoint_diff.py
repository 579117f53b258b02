"""Adjoint differentiation: gradients of QnLayerAdjoint against backprop
through the native autograd and against parameter shifts, the Jacobian
calculation on small fixtures, the gradient assembly and the layer's road."""

import itertools

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.nn.parameter import Parameter
from pytorvane.optim import SGD
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common import adjoint_diff as ad
from pytorvane.qnn.vqc.sv.common.adjoint_diff import (
    AdjointRunningScope, QnLayerAdjoint, QuantumAdjointLayer, adjoint_assign_grad, adjoint_diff_calc,
    apply_operation, get_multi_output_obs_num, qadjointFunction, reduce_sum_real_jac,
    _tape_plan,
)
from pytorvane.tensor import QTensor, no_grad

RNG = np.random.default_rng(5)

# Every gate of one parameter, with the wires it acts on in a 4-wire circuit.
ONE_PARAMETER_GATES = [
    ("RX", [0]), ("RY", [1]), ("RZ", [2]), ("PhaseShift", [3]), ("U1", [0]),
    ("CRX", [1, 0]), ("CRY", [2, 3]), ("CRZ", [0, 2]), ("CR", [3, 1]), ("ControlledPhaseShift", [0, 1, 2]),
    ("RXX", [0, 3]), ("RYY", [1, 2]), ("RZZ", [2, 0]), ("RZX", [3, 2]),
    ("IsingXX", [0, 1]), ("IsingYY", [2, 1]), ("IsingZZ", [1, 3]), ("IsingXY", [3, 0]),
    ("SingleExcitation", [1, 2]), ("DoubleExcitation", [0, 1, 2, 3]), ("MultiRZ", [0, 2, 3]),
]

OBSERVABLES = [
    {"Z0": 1.0},
    [{"Z0": 1.0, "X1 Y2": 0.5}, {"Y0 Z3": -2.0, "Z1 Z2": 3.0, "I1": 1.5}, {"X3": 1}],
]


class Circuit(QModule):
    """An RY encoding of the input on every wire, a layer of entangling CNOTs,
    then the gates under test, then ``MeasureAll(obs)``."""

    def __init__(self, n, gates, obs, grad_switch="adjoint", dtype=kcomplex128, seed=3):
        super().__init__()
        self.qm = QEngine(n, dtype=dtype, grad_switch=grad_switch)
        rng = np.random.default_rng(seed)
        self.gates = []
        for i, (name, wires) in enumerate(gates):
            cls = getattr(vqc, name)
            k = cls.num_params
            gate = cls(has_params=bool(k), trainable=bool(k),
                       init_params=rng.uniform(-3, 3, size=(1, k)) if k else None, wires=wires, dtype=dtype)
            setattr(self, f"gate{i}", gate)
            self.gates.append(gate)
        self.measure = MeasureAll(obs)

    def forward(self, x, scale=1.0):
        self.qm.reset_states(x.shape[0])
        for w in range(self.qm.num_wires):
            vqc.RY(init_params=x[:, [w % x.shape[1]]] * scale, wires=w, dtype=self.qm.dtype)(q_machine=self.qm)
        for w in range(self.qm.num_wires - 1):
            vqc.CNOT(wires=[w, w + 1], dtype=self.qm.dtype)(q_machine=self.qm)
        for gate in self.gates:
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def twin_circuits(n, gates, obs, dtype=kcomplex128):
    """The same circuit on an adjoint machine (wrapped in the adjoint layer) and
    on a machine differentiated by backprop."""
    return QnLayerAdjoint(Circuit(n, gates, obs, "adjoint", dtype)), Circuit(n, gates, obs, "", dtype)


def gradients(model, x, weights):
    out = model(x)
    (out * QTensor(weights, dtype=out.dtype)).sum().backward()
    grads = [p.grad.to_numpy() for p in model.parameters()]
    return out.to_numpy(), grads, x.grad.to_numpy()


def inputs(batch, dtype=kfloat64):
    return QTensor(RNG.uniform(-2, 2, size=(batch, 2)), dtype=dtype, requires_grad=True)


@pytest.mark.parametrize("obs", OBSERVABLES)
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("gate", ONE_PARAMETER_GATES, ids=[g[0] for g in ONE_PARAMETER_GATES])
def test_gradients_match_backprop(gate, batch, obs):
    adjoint, backprop = twin_circuits(4, [gate, ("RY", [3]), ("Hadamard", [1])], obs)
    k = 1 if isinstance(obs, dict) else len(obs)
    weights = RNG.normal(size=(batch, k))
    xa, xb = inputs(batch), None
    xb = QTensor(xa.to_numpy(), dtype=kfloat64, requires_grad=True)
    ya, grads_a, gx_a = gradients(adjoint, xa, weights)
    yb, grads_b, gx_b = gradients(backprop, xb, weights)
    np.testing.assert_allclose(ya, yb, atol=1e-12)
    assert len(grads_a) == len(grads_b) == 2
    for ga, gb in zip(grads_a, grads_b):
        np.testing.assert_allclose(ga, gb, atol=1e-10)
    np.testing.assert_allclose(gx_a, gx_b, atol=1e-10)


def test_single_precision_gradients_match_backprop():
    gates = [("RX", [0]), ("CRZ", [0, 1]), ("IsingXY", [1, 2])]
    adjoint, backprop = twin_circuits(4, gates, OBSERVABLES[1], dtype=kcomplex64)
    weights = RNG.normal(size=(2, 3))
    xa = inputs(2, kfloat32)
    xb = QTensor(xa.to_numpy(), dtype=kfloat32, requires_grad=True)
    ya, grads_a, gx_a = gradients(adjoint, xa, weights)
    yb, grads_b, gx_b = gradients(backprop, xb, weights)
    assert adjoint.jac.dtype == kfloat32
    np.testing.assert_allclose(ya, yb, atol=1e-5)
    for ga, gb in zip(grads_a + [gx_a], grads_b + [gx_b]):
        np.testing.assert_allclose(ga, gb, atol=1e-4)


def test_jacobian_matches_parameter_shift():
    """Every trainable rotation of a small circuit: d<H>/dtheta = (f(theta + pi/2) - f(theta - pi/2)) / 2."""
    gates = [("RX", [0]), ("RY", [1]), ("CNOT", [1, 2]), ("RZ", [2]), ("RX", [2]), ("RY", [0])]
    obs = [{"Z0 Z1": 1.0, "X2": -0.7}, {"Y1": 2.0}]
    layer = QnLayerAdjoint(Circuit(3, gates, obs))
    x = QTensor(np.array([[0.4, -1.2], [2.0, 0.1]]))
    layer(x)
    params = [p for p in layer.parameters()]
    # Columns: the trainable gates in forward order (the inputs of x do not require gradients).
    assert layer.jac.shape == [2, 2, len(params)]
    with no_grad():
        for t, p in enumerate(params):
            value = p.to_numpy().copy()
            shifted = []
            for shift in (np.pi / 2, -np.pi / 2):
                p.data = QTensor(value + shift, dtype=p.dtype).data
                shifted.append(layer(x).to_numpy())
            p.data = QTensor(value, dtype=p.dtype).data
            np.testing.assert_allclose(layer.jac.to_numpy()[:, :, t], (shifted[0] - shifted[1]) / 2, atol=1e-12)


def test_two_forwards_each_backward_uses_its_own_jacobian():
    gates = [("RX", [0]), ("RY", [1])]
    adjoint, backprop = twin_circuits(2, gates, {"Z0 Z1": 1.0, "X0": 0.5})
    x1, x2 = QTensor([[0.3, 1.0]], requires_grad=True), QTensor([[-1.4, 2.2]], requires_grad=True)
    y1 = adjoint(x1)
    adjoint(x2)  # a second forward before the first output's backward
    y1.sum().backward()
    xb = QTensor([[0.3, 1.0]], requires_grad=True)
    backprop(xb).sum().backward()
    for pa, pb in zip(adjoint.parameters(), backprop.parameters()):
        np.testing.assert_allclose(pa.grad.to_numpy(), pb.grad.to_numpy(), atol=1e-12)
    np.testing.assert_allclose(x1.grad.to_numpy(), xb.grad.to_numpy(), atol=1e-12)
    assert x2.grad is None


@pytest.mark.parametrize("dtype, real, tol", [(kcomplex128, kfloat64, 1e-10), (kcomplex64, kfloat32, 1e-4)])
@pytest.mark.parametrize("batch", [1, 3])
def test_repeated_runs_agree_with_backprop_and_leave_held_states_alone(batch, dtype, real, tol):
    # Each run's reset lets the last state go and its replay writes into the new one: no run may see another's.
    gates = [("RX", [0]), ("CRZ", [0, 1]), ("IsingXY", [1, 2])]
    adjoint, backprop = twin_circuits(4, gates, OBSERVABLES[1], dtype=dtype)
    weights = RNG.normal(size=(batch, 3))
    x = RNG.uniform(-2, 2, size=(batch, 2))
    expected = gradients(backprop, QTensor(x, dtype=real, requires_grad=True), weights)
    final = backprop.qm.states.to_numpy()
    held, first = [], None
    for grad in (False, True, False, True):
        xa = QTensor(x, dtype=real, requires_grad=True)
        adjoint.zero_grad()
        if grad:
            got = gradients(adjoint, xa, weights)
            for a, b in zip([got[0]] + got[1] + [got[2]], [expected[0]] + expected[1] + [expected[2]]):
                np.testing.assert_allclose(a, b, atol=tol)
            if first is not None:  # the same bits every time
                for a, b in zip([got[0]] + got[1] + [got[2]], [first[0]] + first[1] + [first[2]]):
                    np.testing.assert_array_equal(a, b)
            first = got
        else:
            with no_grad():
                np.testing.assert_allclose(adjoint(xa).to_numpy(), expected[0], atol=tol)
        qm = adjoint.qm
        np.testing.assert_allclose(qm.states.to_numpy(), final, atol=tol)
        assert qm.states_before_measure is qm.states
        held.append((qm.states, qm.states.to_numpy().copy()))
    for state, values in held:
        np.testing.assert_array_equal(state.to_numpy(), values)


class KeepsItsState(Circuit):
    """The circuit keeping its final state (``keep(qm)``) once it has measured it."""

    def __init__(self, keep, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.keep = keep

    def forward(self, x, scale=1.0):
        out = Circuit.forward(self, x, scale)
        self.__dict__["kept"] = self.keep(self.qm) if self.keep else None
        return out


# What of its final state a circuit may keep: the state, its core tensor, a view, its memory in numpy.
KEEPERS = {
    "nothing": None,
    "the state": lambda qm: qm.states_before_measure,
    "its core tensor": lambda qm: qm.states_before_measure.data,
    "a view": lambda qm: qm.states_before_measure.reshape([-1]),
    "its memory": lambda qm: np.asarray(qm.states_before_measure.data),
}


def _values(kept):
    if isinstance(kept, np.ndarray):
        return kept
    return (kept if isinstance(kept, QTensor) else QTensor._to_tensor(kept)).to_numpy()


@pytest.mark.parametrize("dtype, real", [(kcomplex128, kfloat64), (kcomplex64, kfloat32)])
@pytest.mark.parametrize("keep", KEEPERS, ids=list(KEEPERS))
def test_a_sweep_without_room_for_a_copy_works_on_a_state_only_the_machine_holds(monkeypatch, keep, dtype, real):
    gates = [("RX", [0]), ("CRZ", [0, 1]), ("IsingXY", [1, 2])]
    x, weights = RNG.uniform(-2, 2, size=(3, 2)), RNG.normal(size=(3, 3))
    roomy = QnLayerAdjoint(KeepsItsState(KEEPERS[keep], 4, gates, OBSERVABLES[1], dtype=dtype))
    expected = gradients(roomy, QTensor(x, dtype=real, requires_grad=True), weights)
    final = roomy.qm.states.to_numpy()
    monkeypatch.setattr(ad, "_LARGE_STATE_BYTES", 0)
    left = itertools.cycle([1 << 40, 0])  # each run: room for the bras, then none for the copy
    monkeypatch.setattr(ad, "available_bytes", lambda: next(left))
    short = QnLayerAdjoint(KeepsItsState(KEEPERS[keep], 4, gates, OBSERVABLES[1], dtype=dtype))
    for _ in range(2):  # the second run starts from a machine without a state
        short.zero_grad()
        got = gradients(short, QTensor(x, dtype=real, requires_grad=True), weights)
        for a, b in zip([got[0]] + got[1] + [got[2]], [expected[0]] + expected[1] + [expected[2]]):
            np.testing.assert_array_equal(a, b)
        qm = short.qm
        if keep == "nothing":  # swept in place and let go, as the sharded layer does
            assert qm.states is None and qm.states_before_measure is None
        else:  # copied: what the circuit kept is the final state still
            np.testing.assert_array_equal(qm.states.to_numpy(), final)
            np.testing.assert_array_equal(_values(short.vqc_module.kept).reshape(final.shape), final)
    with no_grad():
        np.testing.assert_array_equal(short(QTensor(x, dtype=real)).to_numpy(), expected[0])
    np.testing.assert_array_equal(short.qm.states.to_numpy(), final)


def test_a_sweep_without_room_for_its_bras_refuses_before_it_changes_anything(monkeypatch):
    gates = [("RX", [0]), ("CRZ", [0, 1])]
    layer = QnLayerAdjoint(Circuit(4, gates, OBSERVABLES[1]))
    x = RNG.uniform(-2, 2, size=(3, 2))
    with no_grad():
        expected = layer(QTensor(x)).to_numpy()
    final = layer.qm.states.to_numpy()
    monkeypatch.setattr(ad, "_LARGE_STATE_BYTES", 0)
    monkeypatch.setattr(ad, "available_bytes", lambda: 1)
    with pytest.raises(MemoryError, match="one state per observable term besides the machine's: 6 of"):
        layer(QTensor(x, requires_grad=True))
    np.testing.assert_array_equal(layer.qm.states.to_numpy(), final)
    assert all(p.grad is None for p in layer.parameters())
    # The sweep over recorded operations refuses alike.
    qm, obs = recorded_one_gate(vqc.RX), Z0_RECORDS
    with pytest.raises(MemoryError, match="1 of 0.0 GiB, and 0.0 GiB of memory is left"):
        adjoint_diff_calc(qm, 1, obs, recorded_ops(qm))
    monkeypatch.setattr(ad, "available_bytes", lambda: None)  # a system that does not say: no refusal
    with no_grad():
        np.testing.assert_array_equal(layer(QTensor(x)).to_numpy(), expected)
    assert list(adjoint_diff_calc(qm, 1, obs, recorded_ops(qm)).shape[:2]) == [1, 1]


def test_room_for_bras_is_judged_on_the_real_memory_probe():
    left = ad.available_bytes()
    assert left is not None and left > ad._LARGE_STATE_BYTES  # /proc/meminfo on this system
    error = ad.bras_memory_error(1 << 50, 2)  # two states of a PiB
    assert isinstance(error, MemoryError)
    assert f"2 of {(1 << 50) / (1 << 30):.1f} GiB, and " in str(error)
    assert ad.bras_memory_error(ad._LARGE_STATE_BYTES, 1) is None  # one that fits
    assert ad.bras_memory_error(ad._LARGE_STATE_BYTES - 1, 1 << 40) is None  # too small to ask


# Gates whose kept parts the core gives their angles at each later call: angle columns taken as they are or
# negated (U3, U2, Rot), one angle taken whole (IsingXX, MultiRZ, RYY beside constants), constants only (CZ, CH),
# sums of halved columns in double precision (CRot).
KEPT_PART_GATES = [("U3", [1]), ("U2", [2]), ("Rot", [0]), ("IsingXX", [0, 1]), ("MultiRZ", [0, 2, 3]),
                   ("RYY", [1, 2]), ("CZ", [2, 3]), ("CH", [3, 0]), ("U3", [3]), ("CRot", [2, 1])]


@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
def test_kept_decompositions_take_each_steps_angles(dagger):
    """Training steps, the weights changed between them: every step records
    the parts each gate kept (run by the core, not built again) with that
    step's angles, so outputs and gradients stay those of backprop through
    the whole gates."""
    adjoint, backprop = twin_circuits(4, KEPT_PART_GATES, OBSERVABLES[1])
    for circuit in (adjoint.vqc_module, backprop):
        for gate in circuit.gates:
            gate.use_dagger = dagger
    optimizers = [SGD(model.parameters(), lr=0.4) for model in (adjoint, backprop)]
    x, weights = RNG.uniform(-2, 2, size=(2, 2)), RNG.normal(size=(2, 3))
    for _ in range(3):
        for optimizer in optimizers:
            optimizer.zero_grad()
        got = gradients(adjoint, QTensor(x, requires_grad=True), weights)
        expected = gradients(backprop, QTensor(x, requires_grad=True), weights)
        for a, b in zip([got[0]] + got[1] + [got[2]], [expected[0]] + expected[1] + [expected[2]]):
            np.testing.assert_allclose(a, b, atol=1e-10)
        for optimizer in optimizers:
            optimizer.step()
    assert all(gate.__dict__["_decomposition_parts"][2] is not None for gate in adjoint.vqc_module.gates)


def test_gate_of_several_parameters_without_decomposition_is_refused():
    layer = QnLayerAdjoint(Circuit(2, [("RX", [0]), ("Rot", [1])], {"Z1": 1.0}))
    layer.qm.set_enable_decompose(False)
    with pytest.raises(ValueError, match="Rot.* one parameter"):
        layer(QTensor([[0.1, 0.2]]))
    # A history recorded elsewhere reaches the sweep with the gate whole.
    qm, obs = recorded_one_gate(vqc.Rot), Z0_RECORDS
    with pytest.raises(ValueError, match="one parameter only; Rot on wires \\[0\\] applies 3"):
        adjoint_diff_calc(qm, 1, obs, recorded_ops(qm))
    # The sweep over the machine's tape refuses it in the same words.
    with pytest.raises(ValueError, match="one parameter only; Rot on wires \\[0\\] applies 3"):
        _tape_plan(qm)


def test_angle_shared_by_several_gates_gets_every_gates_share():
    class Shared(QModule):
        def __init__(self, grad_switch):
            super().__init__()
            self.qm = QEngine(2, dtype=kcomplex128, grad_switch=grad_switch)
            self.theta = Parameter((1, 1), lambda shape, *_: np.array([[0.9]]), dtype=kfloat64)
            self.measure = MeasureAll({"Z0 Z1": 1.0, "X1": 0.3})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            vqc.RY(init_params=x[:, [0]], wires=0, dtype=kcomplex128)(q_machine=self.qm)
            for wire in (0, 1, 0):
                vqc.RX(init_params=self.theta, wires=wire, dtype=kcomplex128)(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    adjoint, backprop = QnLayerAdjoint(Shared("adjoint")), Shared("")
    for model in (adjoint, backprop):
        model(QTensor([[0.7]])).sum().backward()
    np.testing.assert_allclose(adjoint.vqc_module.theta.grad.to_numpy(), backprop.theta.grad.to_numpy(), atol=1e-12)


# ---- the Jacobian calculation on hand-made records -----------------------------------------


def ry_machine(theta, trainable=True, dtype=kcomplex128):
    """A one-wire machine after a recorded run of RY(theta) on |0>."""
    qm = QEngine(1, dtype=dtype, grad_switch="adjoint")
    qm.reset_states(1)
    qm.set_save_op_history_flag(True)
    vqc.RY(has_params=True, trainable=trainable, init_params=theta, wires=0, dtype=dtype)(q_machine=qm)
    qm.states_before_measure = qm.states
    return qm


Z0_RECORDS = [{"wires": [[0]], "observables": [["Z"]], "coefficient": [1]}]


def recorded_one_gate(gate):
    """A one-wire machine that recorded ``gate`` (trained) on its history, its
    state taken as the state before measurement."""
    qm = QEngine(1, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    gate(has_params=True, trainable=True, wires=0, dtype=kcomplex128)(q_machine=qm)
    qm.states_before_measure = qm.states
    return qm


def recorded_ops(qm):
    from pytorvane.backends import global_backend

    return vqc.op_history_to_list(qm.op_history, global_backend.op_class_dict(), True)


@pytest.mark.parametrize("observables, expected", [
    ([{"wires": [[0]], "observables": [["Z"]], "coefficient": [1]}], [-1.0]),
    ([{"wires": [[0]], "observables": [["Z"]], "coefficient": [0.5]}], [-0.5]),
    ([{"wires": [[0]], "observables": [["Z"]], "coefficient": [1]},
      {"wires": [[0], [0]], "observables": [["Z"], ["I"]], "coefficient": [2, 3]}], [-1.0, -2.0]),
    ([{"wires": [[0]], "observables": [["X"]], "coefficient": [1]}], "cos"),
])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_ry_jacobian_on_the_zero_state(observables, expected, dtype):
    theta = 0.83
    qm = ry_machine(theta, dtype=dtype)
    jac = adjoint_diff_calc(qm, 1, observables, recorded_ops(qm))
    want = [np.cos(theta)] if expected == "cos" else [e * np.sin(theta) for e in expected]
    assert jac.shape == [1, len(observables), 1]
    assert jac.dtype == (kfloat32 if dtype == kcomplex64 else kfloat64)
    np.testing.assert_allclose(jac.to_numpy()[0, :, 0], want, rtol=1e-6)


def test_fixed_and_frozen_gates_take_no_column():
    def run(a, b, c, record=False):
        qm = QEngine(2, dtype=kcomplex128, grad_switch="adjoint")
        qm.reset_states(1)
        qm.set_save_op_history_flag(record)
        vqc.RX(has_params=True, trainable=True, init_params=a, wires=0, dtype=kcomplex128)(q_machine=qm)
        vqc.RY(has_params=True, trainable=False, init_params=b, wires=1, dtype=kcomplex128)(q_machine=qm)  # not differentiated
        vqc.CNOT(wires=[0, 1], dtype=kcomplex128)(q_machine=qm)
        vqc.RY(has_params=True, trainable=True, init_params=c, wires=1, dtype=kcomplex128)(q_machine=qm)
        qm.states_before_measure = qm.states
        return qm

    def z1(a, c):
        probs = np.abs(run(a, b, c).states.to_numpy().reshape(2, 2)) ** 2
        return probs[:, 0].sum() - probs[:, 1].sum()

    a, b, c, h = 0.4, -1.1, 2.0, 1e-6
    qm = run(a, b, c, record=True)
    obs = [{"wires": [[1]], "observables": [["Z"]], "coefficient": [1]}]
    jac = adjoint_diff_calc(qm, 2, obs, recorded_ops(qm)).to_numpy()
    assert jac.shape == (1, 1, 2)
    expected = [(z1(a + h, c) - z1(a - h, c)) / (2 * h), (z1(a, c + h) - z1(a, c - h)) / (2 * h)]
    np.testing.assert_allclose(jac[0, 0], expected, atol=1e-8)


def test_jacobian_preconditions():
    obs = [{"wires": [[0]], "observables": [["Z"]], "coefficient": [1]}]
    qm = QEngine(1, grad_switch="adjoint")
    qm.states_before_measure = qm.states
    with pytest.raises(AssertionError, match="paramters' number shoud > 0"):
        adjoint_diff_calc(qm, 1, obs, [])
    qm = ry_machine(0.3, trainable=False)
    with pytest.raises(AssertionError, match="trainable_param_number' number shoud >= 0"):
        adjoint_diff_calc(qm, 1, obs, recorded_ops(qm))


def test_multi_output_term_count():
    records = [{"wires": [[0], [1]]}, {"wires": [[0]]}, {"wires": [[0], [1], [2]]}]
    assert get_multi_output_obs_num(records) == (6, [0, 0, 1, 2, 2, 2])


@pytest.mark.parametrize("shape, groups, expected_rows", [
    ((2, 6, 3), [0, 0, 1, 2, 2, 2], [[0, 1], [2], [3, 4, 5]]),
    ((2, 2), [1, 0], [[0], [1]]),
])
def test_reduce_sum_real_jac(shape, groups, expected_rows):
    values = RNG.normal(size=shape)
    out = reduce_sum_real_jac(QTensor(values), groups).to_numpy()
    expected = np.stack([values[:, rows].sum(axis=1) for rows in expected_rows], axis=1)
    np.testing.assert_allclose(out, expected)


@pytest.mark.parametrize("groups", [(0, 0), None, type("Ids", (list,), {})([0, 0])])
def test_reduce_sum_real_jac_takes_a_list_only(groups):
    with pytest.raises(TypeError, match=f"group_indices_list must be a list, got {type(groups).__name__}"):
        reduce_sum_real_jac(QTensor(np.zeros((1, 2))), groups)


# ---- applying a recorded operation -------------------------------------------------------


@pytest.mark.parametrize("if_adjoint", [False, True])
def test_apply_operation_matrix_route(if_adjoint):
    state = RNG.normal(size=(2, 4)) + 1j * RNG.normal(size=(2, 4))
    gate = vqc.CRY(has_params=True, init_params=0.9, wires=[1, 0], dtype=None)
    out = apply_operation(QTensor(state.reshape(2, 2, 2)), gate, if_adjoint)
    assert gate.dtype == kcomplex128  # a gate without a dtype takes the state's
    # the angle as the gate stores it (its parameter dtype may be single precision)
    half = float(gate.params.to_numpy().ravel()[0]) / 2
    c, s = np.cos(half), np.sin(half)
    # Control wire 1 (the low bit), target wire 0 (the high bit).
    m = np.eye(4, dtype=complex)
    m[np.ix_([1, 3], [1, 3])] = [[c, -s], [s, c]]
    m = m.conj().T if if_adjoint else m
    np.testing.assert_allclose(out.to_numpy().reshape(2, 4), state @ m.T, atol=1e-12)


# ---- gradient assembly -------------------------------------------------------------------


class FakeLayer:
    def __init__(self, y, jac, records):
        self.y, self.jac = QTensor(y), QTensor(jac)
        self.params_dict = {i: r for i, r in enumerate(records)}


def test_backward_contracts_each_parameters_column():
    B, K, P = 4, 2, 3
    y, jac, g = RNG.normal(size=(B, K)), RNG.normal(size=(B, K, P)), RNG.normal(size=(B, K))
    x = QTensor(RNG.normal(size=(B, 1)), requires_grad=True)
    w = Parameter((1, 1))
    frozen = QTensor(np.ones((1, 1)))
    layer = FakeLayer(y, jac, [
        {"value": frozen, "total_train_params": 0, "input_or_w": "param"},
        {"value": x, "total_train_params": 1, "input_or_w": "input"},
        {"value": w, "total_train_params": 2, "input_or_w": "param"},
    ])
    out = qadjointFunction.apply(layer, x.data, w.data)
    np.testing.assert_array_equal(np.asarray(QTensor._to_tensor(out).to_numpy()), y)
    grads = qadjointFunction.backward(_ctx_of(layer), QTensor(g).data)
    assert grads[0] is None and len(grads) == 3
    np.testing.assert_allclose(QTensor._to_tensor(grads[1]).to_numpy(), (g * jac[:, :, 1]).sum(1, keepdims=True))
    np.testing.assert_allclose(QTensor._to_tensor(grads[2]).to_numpy(), [[(g * jac[:, :, 2]).sum()]])


def _ctx_of(layer):
    """A context as ``qadjointFunction.forward`` leaves it."""
    ctx = type("Ctx", (), {})()
    qadjointFunction.forward(ctx, layer)
    return ctx


@pytest.mark.parametrize("input_or_w, shape", [(True, (3, 2)), (1, (1, 2)), (False, (1, 2))])
def test_adjoint_assign_grad(input_or_w, shape):
    g, jac = RNG.normal(size=(3, 4)), RNG.normal(size=(3, 4, 2))
    out = QTensor._to_tensor(adjoint_assign_grad(QTensor(g).data, QTensor(jac).data, input_or_w)).to_numpy()
    per_row = np.einsum("bk,bkn->bn", g, jac)
    np.testing.assert_allclose(out, per_row if shape[0] == 3 else per_row.sum(0, keepdims=True))


# ---- the layer's road ----------------------------------------------------------------------


def test_layer_needs_an_adjoint_machine():
    with pytest.raises(AssertionError, match="QnLayerAdjoint needs q_machine.grad_switch to be `adjoint`"):
        QnLayerAdjoint(Circuit(2, [("RX", [0])], {"Z0": 1}, grad_switch=""))
    assert QuantumAdjointLayer is QnLayerAdjoint


def test_an_adjoint_machine_measured_outside_its_layer_names_the_layer():
    import warnings

    circuit = Circuit(2, [("RX", [0])], {"Z0": 1})
    x = QTensor(np.ones((2, 1)))
    with pytest.warns(UserWarning, match=r"grad_switch=\"adjoint\" was measured outside its adjoint layer: the "
                                         r"result has no gradient\. Call the circuit module through QnLayerAdjoint"):
        assert not circuit(x).requires_grad
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with no_grad():
            circuit(x)
        QnLayerAdjoint(circuit)(x).sum().backward()


def test_layer_outputs_and_keeps_its_latest_results():
    circuit = Circuit(3, [("RX", [0]), ("RY", [1]), ("RZ", [2])], [{"Z0": 1.0}, {"X1": 1.0}])
    layer = QnLayerAdjoint(circuit, use_belmora=1)  # only the value True selects the SDK layer
    x = QTensor(RNG.normal(size=(4, 2)))
    y = layer(x, scale=0.5)  # keyword arguments reach the circuit
    with no_grad():
        direct = circuit(x, scale=0.5)
    np.testing.assert_allclose(y.to_numpy(), direct.to_numpy(), atol=1e-12)
    assert y.shape == [4, 2] and layer.jac.shape == [4, 2, 3]
    assert [id(p) for p in layer.inputs] == [id(p) for p in circuit.parameters()]
    with no_grad():
        plain = layer(x)
    assert not plain.requires_grad and layer.y is not plain


class ReadsRecordsMidway(Circuit):
    """The circuit reading its machine's op history between two gates."""

    def forward(self, x, scale=1.0):
        self.qm.reset_states(x.shape[0])
        for w in range(self.qm.num_wires):
            vqc.RY(init_params=x[:, [w % x.shape[1]]] * scale, wires=w, dtype=self.qm.dtype)(q_machine=self.qm)
        assert len(self.qm.op_history) == self.qm.num_wires
        for gate in self.gates:
            gate(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


@pytest.mark.parametrize("circuit_class", [Circuit, ReadsRecordsMidway])
def test_sweep_from_the_tape_equals_the_sweep_over_rebuilt_gates(monkeypatch, circuit_class):
    gates = [("RX", [0]), ("CNOT", [0, 1]), ("RZ", [1]), ("RY", [2]), ("RX", [2])]
    obs = [{"Z0 X1": 1.0, "Y2": -0.4, "I0": 0.5}, {"Z2": 2.0}]
    x = QTensor(RNG.uniform(-2, 2, size=(3, 2)), requires_grad=True)
    weights = RNG.normal(size=(3, 2))
    layer = QnLayerAdjoint(circuit_class(3, gates, obs))
    y, grads, gx = gradients(layer, QTensor(x.to_numpy(), requires_grad=True), weights)
    # The gradient step read the gates and their angles from the tape: the
    # records were left to whoever reads them, and read now they are complete.
    if circuit_class is Circuit:
        assert layer.qm.__dict__["op_history"] == []
    monkeypatch.setattr(ad, "_tape_plan", lambda qm: None)
    rebuilt = QnLayerAdjoint(circuit_class(3, gates, obs))
    y_r, grads_r, gx_r = gradients(rebuilt, x, weights)
    summary = [lambda qm: [(r["kind"], r["name"], r.get("param_index")) for r in qm.op_history],
               lambda qm: (qm.total_params, qm.total_train_params, qm.train_params_indices)]
    for read in summary:
        assert read(layer.qm) == read(rebuilt.qm)
    np.testing.assert_allclose(y, y_r, atol=1e-12)
    for g, g_r in zip(grads + [gx], grads_r + [gx_r]):
        np.testing.assert_allclose(g, g_r, atol=1e-12)


def test_scope_restores_the_switches():
    qm = QEngine(1, grad_switch="adjoint")
    qm.set_just_defined(False), qm.set_save_op_history_flag(False), qm.set_in_qadjoint(False)
    with pytest.raises(RuntimeError, match="inside"):
        with AdjointRunningScope(qm) as entered:
            assert entered is None
            assert (qm.get_just_defined(), qm.get_save_op_history_flag(), qm.get_in_qadjoint()) == (True, True, True)
            with AdjointRunningScope(qm):
                pass
            assert qm.get_just_defined() is True
            raise RuntimeError("inside")
    assert (qm.get_just_defined(), qm.get_save_op_history_flag(), qm.get_in_qadjoint()) == (False, False, False)


def test_layer_leaves_the_switches_after_a_failing_circuit():
    class Failing(Circuit):
        def forward(self, x):
            raise RuntimeError("circuit failed")

    layer = QnLayerAdjoint(Failing(1, [], {"Z0": 1}))
    with pytest.raises(RuntimeError, match="circuit failed"):
        layer(QTensor([[0.0]]))
    assert (layer.qm.get_just_defined(), layer.qm.get_save_op_history_flag(), layer.qm.get_in_qadjoint()) == \
        (False, False, False)
    assert not hasattr(layer, "jac")


def test_package_exports_the_layer():
    assert vqc.QnLayerAdjoint is ad.QnLayerAdjoint and vqc.QuantumAdjointLayer is ad.QnLayerAdjoint


def test_layered_circuit_whose_sweep_undoes_gates_of_one_wire_together():
    """Layers of RX, RY, RZ on every wire and a CNOT ring: the sweep groups the
    rotations of each wire across the other wires' gates."""
    n, layers = 3, 2
    gates = [(name, [w]) for _ in range(layers) for name in ("RX", "RY", "RZ") for w in range(n)]
    gates = [g for layer in range(layers) for g in gates[layer * 3 * n:(layer + 1) * 3 * n]
             + [("CNOT", [w, (w + 1) % n]) for w in range(n)]]
    adjoint, backprop = twin_circuits(n, gates, [{"Z0": 1.0}, {"X1 Y2": 0.5, "Z2": -1.0}])
    weights = RNG.normal(size=(2, 2))
    xa = inputs(2)
    xb = QTensor(xa.to_numpy(), dtype=kfloat64, requires_grad=True)
    _, grads_a, gx_a = gradients(adjoint, xa, weights)
    _, grads_b, gx_b = gradients(backprop, xb, weights)
    for ga, gb in zip(grads_a + [gx_a], grads_b + [gx_b]):
        np.testing.assert_allclose(ga, gb, atol=1e-10)


def test_measurement_records_its_observables_alike_in_one_call_and_term_by_term(monkeypatch):
    # The one-call measurement of a Pauli sum leaves the adjoint method the
    # observable records the term-by-term path writes (kinds, names, wires,
    # coefficients of the same types), with the same outputs and Jacobian.
    obs = [{"Z0": 1.0, "X1 Y2": 0.5}, {"Y0 Z3": -2, "Z1 I2": np.float64(3.0)}]
    x = inputs(3)
    runs = []
    for one_call in (True, False):
        if not one_call:
            monkeypatch.setattr(MeasureAll, "_pauli_sums_plan", lambda self, qm: None)
        layer = QnLayerAdjoint(Circuit(4, ONE_PARAMETER_GATES[:6], obs))
        y = layer(x).to_numpy()
        records = [{k: v for k, v in r.items() if k != "params_with_autograd"}
                   for r in layer.qm.op_history if r["kind"] != "op"]
        runs.append((y, layer.jac.to_numpy(), repr(records)))
    assert runs[0][2] == runs[1][2] and "'obs'" in runs[0][2]
    np.testing.assert_allclose(runs[0][0], runs[1][0], atol=1e-12)
    np.testing.assert_allclose(runs[0][1], runs[1][1], atol=1e-12)


# Circuits whose wires start with stretches of one-qubit gates of different
# lengths (trainable, frozen, fixed or fed by the input, "x"), a wire whose
# first gate is a CNOT, and one-qubit gates after the entanglers.
PRODUCT_START_CIRCUITS = {
    "stretches": [("RX", [0], True), ("Hadamard", [1], None), ("RY", [0], "x"), ("RZ", [0], True),
                  ("RY", [1], False), ("PhaseShift", [1], True), ("CNOT", [2, 3], None), ("U1", [3], True),
                  ("CNOT", [0, 1], None), ("RX", [1], True), ("CRY", [1, 2], True), ("RZ", [2], True),
                  ("RY", [0], True)],
    "no stretch": [("CNOT", [0, 1], None), ("CNOT", [1, 2], None), ("CNOT", [2, 3], None), ("CNOT", [3, 0], None),
                   ("RX", [0], True), ("RY", [2], "x")],
    "all one-qubit": [("RY", [w], "x") for w in range(4)] + [("RX", [w], True) for w in range(4)]
                     + [("S", [2], None), ("RZ", [2], True)],
}


class StretchCircuit(QModule):
    """PRODUCT_START_CIRCUITS[name] on 4 wires from |0...0> or from ``start``
    (one state per batch row), then ``MeasureAll(obs)``."""

    def __init__(self, name, grad_switch, dtype, start=None):
        super().__init__()
        self.qm = QEngine(4, dtype=dtype, grad_switch=grad_switch)
        self.start, self.gates = start, []
        rng = np.random.default_rng(11)
        for i, (gate, wires, kind) in enumerate(PRODUCT_START_CIRCUITS[name]):
            cls = getattr(vqc, gate)
            if cls.num_params and kind != "x":
                g = cls(has_params=True, trainable=kind, init_params=rng.uniform(-3, 3, size=(1, 1)), wires=wires,
                        dtype=dtype)
                setattr(self, f"gate{i}", g)
            else:
                g = cls(wires=wires, dtype=dtype)
            self.gates.append((g, kind))
        self.measure = MeasureAll([{"Z0 X1": 1.0, "Y2": -0.5}, {"X3 Z1": 2.0}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        if self.start is not None:
            self.qm.states = QTensor(self.start, dtype=self.qm.dtype)
        column = 0
        for g, kind in self.gates:
            if kind == "x":
                g(params=x[:, [column % x.shape[1]]], q_machine=self.qm)
                column += 1
            else:
                g(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


@pytest.mark.parametrize("dtype, tol", [(kcomplex128, 1e-10), (kcomplex64, 1e-4)])
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("name, from_zero", [(name, True) for name in PRODUCT_START_CIRCUITS] + [("stretches", False)])
def test_gates_before_the_first_entangler_from_the_zero_state(name, from_zero, batch, dtype, tol):
    """The one-qubit gates that reach a wire before any wider gate, on the
    zero state or on another start, differentiate as backprop does."""
    start = None
    if not from_zero:
        start = RNG.normal(size=(batch, 16)) + 1j * RNG.normal(size=(batch, 16))
        start = (start / np.linalg.norm(start, axis=1, keepdims=True)).reshape(batch, 2, 2, 2, 2)
    real = kfloat64 if dtype == kcomplex128 else kfloat32
    adjoint = QnLayerAdjoint(StretchCircuit(name, "adjoint", dtype, start))
    backprop = StretchCircuit(name, "", dtype, start)
    weights = RNG.normal(size=(batch, 2))
    xa = inputs(batch, real)
    xb = QTensor(xa.to_numpy(), dtype=real, requires_grad=True)
    ya, grads_a, gx_a = gradients(adjoint, xa, weights)
    yb, grads_b, gx_b = gradients(backprop, xb, weights)
    np.testing.assert_allclose(ya, yb, atol=tol)
    assert len(grads_a) == len(grads_b) > 0
    for ga, gb in zip(grads_a + [gx_a], grads_b + [gx_b]):
        np.testing.assert_allclose(ga, gb, atol=tol)
