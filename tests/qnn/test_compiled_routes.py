"""Gates resolve their route once and keep it while the placement holds:
per-row angles, gradients of the angles against finite differences, a gate
object moving between machines, and the one-call reset and measurement,
all against the numpy reference."""

import contextlib
import copy
import pickle

from functools import partial

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.qnn.vqc.sv.native.qengine import return_op_list
from pytorvane.qnn.vqc.sv.native.qweave import Unitary
from pytorvane.tensor import QTensor
from tests.qnn.test_gates import REFERENCE, apply_np, multi_controlled_x, random_state, reference

PARAMETRIC = sorted(name for name, (_, k, _) in REFERENCE.items() if k)


def reference_rows(name, rows, state, wires, dagger):
    """Each batch row of ``state`` under the gate with its own row of angles."""
    out = []
    for row, s in zip(rows, state):
        m = reference(name, row)
        out.append(apply_np(s[None], m.conj().T if dagger else m, wires)[0])
    return np.stack(out)


def machine(n, dtype, state):
    qm = vqc.QEngine(n, dtype=dtype)
    qm.reset_states(state.shape[0])
    qm.states = QTensor(state.astype(np.complex128 if dtype == kcomplex128 else np.complex64))
    return qm


@pytest.mark.parametrize("name", PARAMETRIC)
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("dtype, tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-12)])
def test_per_row_angles_of_the_gates_own_and_of_the_call(name, dagger, dtype, tol):
    n_wires, k, _ = REFERENCE[name]
    n, batch = n_wires + 1, 3
    wires = list(range(n - 1, 0, -1))  # reversed and off wire 0: the controls move too
    rng = np.random.default_rng(len(name) + dagger)
    rows = rng.uniform(-4, 4, size=(batch, k))
    state = random_state(batch, n)
    expected = reference_rows(name, rows, state, wires, dagger)
    own = getattr(vqc, name)(init_params=rows, wires=wires, use_dagger=dagger, dtype=dtype)
    qm = machine(n, dtype, state)
    own(q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=tol)
    # The same angles given at the call, after a call with one shared row.
    bare = getattr(vqc, name)(wires=wires, use_dagger=dagger)
    qm = machine(n, dtype, state)
    bare(params=rows[:1], q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), reference_rows(name, rows[:1].repeat(batch, 0), state, wires,
                                                                     dagger), atol=tol)
    qm = machine(n, dtype, state)
    bare(params=rows, q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=tol)


def weighted_overlap(state, weights):
    """The loss of the gradient checks: sum of Re(conj(w) * psi) over every amplitude."""
    return float(np.sum((np.conj(weights) * state).real))


@pytest.mark.parametrize("name", PARAMETRIC)
@pytest.mark.parametrize("shared", [True, False])
def test_angle_gradients_match_finite_differences(name, shared):
    n_wires, k, _ = REFERENCE[name]
    n, batch = n_wires, 2
    wires = list(range(n))[::-1]
    rng = np.random.default_rng(11 + len(name))
    rows = rng.uniform(-3, 3, size=(1 if shared else batch, k))
    state = random_state(batch, n)
    weights = rng.normal(size=state.shape) + 1j * rng.normal(size=state.shape)
    gate = getattr(vqc, name)(init_params=rows, trainable=True, wires=wires, dtype=kcomplex128)
    qm = machine(n, kcomplex128, state)
    gate(q_machine=qm)
    loss = (qm.states * QTensor(np.conj(weights))).real().sum()
    loss.backward()
    got = gate.params.grad.to_numpy()

    def value(r):
        return weighted_overlap(reference_rows(name, np.broadcast_to(r, (batch, k)), state, wires, False), weights)

    h, expected = 1e-6, np.zeros_like(rows)
    for index in np.ndindex(rows.shape):
        up, down = rows.copy(), rows.copy()
        up[index] += h
        down[index] -= h
        expected[index] = (value(up) - value(down)) / (2 * h)
    np.testing.assert_allclose(got, expected, atol=1e-6)


def test_one_gate_object_follows_its_placement():
    # The route is compiled per placement: dtype, batch, wires, dagger and
    # gradient mode changing between calls each take effect on the next call.
    rows = np.array([[0.3, -1.1, 2.0]])
    gate = vqc.Rot(init_params=rows, wires=[1], dtype=kcomplex128)
    rx = vqc.RX(init_params=0.7, wires=[0], dtype=kcomplex128)
    steps = [(kcomplex64, 1, [1], False, ""), (kcomplex128, 1, [1], False, ""), (kcomplex128, 3, [1], False, ""),
             (kcomplex128, 3, [0], False, ""), (kcomplex128, 3, [0], True, ""), (kcomplex64, 2, [2], True, "adjoint")]
    for dtype, batch, wires, dagger, grad_switch in steps:
        gate.wires, gate.use_dagger = wires, dagger
        rx.wires, rx.use_dagger = [2 - wires[0]], dagger
        state = random_state(batch, 3)
        qm = machine(3, dtype, state)
        qm.grad_switch = grad_switch
        gate(q_machine=qm)
        rx(q_machine=qm)
        expected = reference_rows("Rot", rows.repeat(batch, 0), state, wires, dagger)
        expected = reference_rows("RX", np.full((batch, 1), 0.7), expected, rx.wires, dagger)
        np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=2e-5 if dtype == kcomplex64 else 1e-12)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda gate: pickle.loads(pickle.dumps(gate))],
                         ids=["copy", "deepcopy", "pickle"])
def test_a_copied_gate_keeps_wires_and_dagger_of_its_own(duplicate):
    # The wires and the dagger flag live in the gate's core fields: a copy takes them, and changing the
    # copy's leaves the original, and the original's next call, as they were.
    rows = np.array([[0.3, -1.1, 2.0]])
    rot = vqc.Rot(init_params=rows, wires=[1], use_dagger=True, dtype=kcomplex128)
    state = random_state(2, 2)
    qm = machine(2, kcomplex128, state)
    rot(q_machine=qm)
    twin = duplicate(rot)
    assert (twin.wires, twin.use_dagger, twin.hyper_parameters) == ([1], True, {})
    twin.wires, twin.use_dagger = [0], False
    twin(q_machine=qm)
    rot(q_machine=qm)
    assert (rot.wires, rot.use_dagger) == ([1], True)
    expected = reference_rows("Rot", rows.repeat(2, 0), state, [1], True)
    expected = reference_rows("Rot", rows.repeat(2, 0), expected, [0], False)
    expected = reference_rows("Rot", rows.repeat(2, 0), expected, [1], True)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("wires, error", [(["a"], TypeError), (3, TypeError)], ids=["not ints", "not a sequence"])
def test_wires_that_are_not_wire_numbers_are_refused_where_set(wires, error):
    rx = vqc.RX(init_params=0.7, wires=[0])
    with pytest.raises(error):
        rx.wires = wires
    assert rx.wires == [0]


def _unitaries():
    rng = np.random.default_rng(8)
    return [np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0] for _ in range(3)]


# (gate, hyper-parameter, its values call by call, how a value is set, the matrix of a value)
HYPER_CASES = {
    "control values replaced": (lambda v: vqc.MultiControlledX(wires=[0, 2, 1], control_values=v, dtype=kcomplex128),
                                "control_values", [[0, 1], [1, 1], [1, 0], [1, 0]], "replace", multi_controlled_x),
    "control values changed in place": (
        lambda v: vqc.MultiControlledX(wires=[0, 2, 1], control_values=v, dtype=kcomplex128),
        "control_values", [[0, 1], [1, 1], [1, 0], [1, 0]], "in place", multi_controlled_x),
    "matrix replaced": (lambda m: Unitary(wires=[2, 0], matrix=QTensor(m), dtype=kcomplex128), "matrix",
                        _unitaries(), "tensor", lambda m: m),
}


@pytest.mark.parametrize("case", HYPER_CASES)
def test_a_changed_hyper_parameter_takes_effect_on_the_next_call(case):
    # Each call applies, and records, the hyper-parameter the gate holds at that call.
    make, key, values, how, matrix_of = HYPER_CASES[case]
    gate = make(list(values[0]) if how != "tensor" else values[0])
    wires = list(gate.wires)
    state = random_state(2, 3)
    qm = machine(3, kcomplex128, state)
    qm.set_save_op_history_flag(True)
    expected = state
    for value in values:
        if how == "in place":
            gate.hyper_parameters[key][:] = value
        else:
            gate.hyper_parameters[key] = QTensor(value) if how == "tensor" else list(value)
        gate(q_machine=qm)
        expected = apply_np(expected, matrix_of(value), wires)
        np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)
    recorded = [r["hyper_parameters"][key] for r in qm.op_history]
    if how == "tensor":
        recorded = [m.to_numpy() for m in recorded]
    np.testing.assert_array_equal(np.array(recorded), np.array(values))


@pytest.mark.parametrize("change", ["rows", "dtype"])
def test_a_gate_follows_new_angles_of_another_placement_and_records_each_call_once(change):
    # Only the angle tensor changes between calls (the state stays where it
    # is): the route is compiled anew, and every call is recorded once.
    batch = 3
    rx = vqc.RX(has_params=True, wires=[1], dtype=kcomplex128)
    state = random_state(batch, 2)
    qm = machine(2, kcomplex128, state)
    qm.set_save_op_history_flag(True)
    angles = [np.array([[0.4]]), np.array([[0.4], [-1.3], [2.2]]) if change == "rows" else np.array([[-1.3]])]
    expected = state
    for rows in angles:
        rx.params = QTensor(rows, dtype=kfloat32 if change == "dtype" and rows is angles[1] else kfloat64)
        rx(q_machine=qm)
        expected = reference_rows("RX", np.broadcast_to(rx.params.to_numpy(), (batch, 1)), expected, [1], False)
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-6 if change == "dtype" else 1e-12)
    assert [(r["name"], r["wires"]) for r in qm.op_history] == [("rx", [1])] * 2
    assert qm.total_params == 2


def test_a_gate_class_with_its_own_forward_is_called_through_it():
    calls = []

    class Traced(vqc.Hadamard):
        def forward(self, *args, **kwargs):
            calls.append(kwargs.get("q_machine"))
            return super().forward(*args, **kwargs)

    qm = vqc.QEngine(1, dtype=kcomplex128)
    qm.reset_states(1)
    Traced(wires=0)(q_machine=qm)
    assert calls == [qm]
    np.testing.assert_allclose(qm.states.to_numpy(), [[2 ** -0.5, 2 ** -0.5]], atol=1e-12)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 4])
def test_reset_puts_every_row_in_the_zero_state(dtype, batch):
    qm = vqc.QEngine(3, dtype=dtype)
    vqc.Hadamard(wires=0)(q_machine=qm)
    qm.reset_states(batch)
    expected = np.zeros((batch, 8))
    expected[:, 0] = 1
    assert qm.states.dtype == dtype and qm.states.shape == [batch, 2, 2, 2] and not qm.states.requires_grad
    np.testing.assert_array_equal(qm.states.to_numpy().reshape(batch, 8), expected)


PAULI = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0]),
         "I": np.eye(2)}


def expectation_np(state, n, obs):
    """<psi|H|psi> per row for one observable dictionary."""
    total = np.zeros(state.shape[0])
    for key, coeff in obs.items():
        factors = {int(term[1:]): term[0] for term in key.split()}
        op = np.array([[1.0]])
        for w in range(n):
            op = np.kron(op, PAULI[factors.get(w, "I")])
        flat = state.reshape(state.shape[0], -1)
        total += coeff * np.einsum("bi,ij,bj->b", flat.conj(), op, flat).real
    return total


def test_measurement_of_term_tables_follows_the_observable():
    n, batch = 4, 3
    state = random_state(batch, n)
    obs = [{"Z0": 1.0, "X1 Z3": 0.5}, {"Y2": -2.0}, {"Z0 Z1 Z2 Z3": 0.25, "X0 Y1": 1.5}]
    measure = vqc.MeasureAll(obs)
    for step in range(3):
        qm = machine(n, kcomplex128, state)
        got = measure(q_machine=qm).to_numpy()
        expected = np.stack([expectation_np(state, n, o) for o in obs], 1)
        np.testing.assert_allclose(got, expected, atol=1e-12)
        # The observable edited in place between calls is measured as it now reads.
        obs[0]["X1 Z3"] = 0.5 + step
        obs[1]["Z3"] = 1.0


def _layered(rng, n):
    gates = []
    for _ in range(2):
        gates += [vqc.RY(init_params=rng.uniform(-3, 3), wires=w, dtype=kcomplex128) for w in range(n)]
        gates += [vqc.U3(init_params=rng.uniform(-3, 3, (1, 3)), wires=w, use_dagger=True, dtype=kcomplex128)
                  for w in range(0, n, 2)]
        gates += [vqc.CNOT(wires=[w, (w + 1) % n]) for w in range(n)]
        gates.append(vqc.IsingXY(init_params=rng.uniform(-3, 3), wires=[n - 1, 0], dtype=kcomplex128))
    return gates


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_measurement_of_a_defined_circuit_replays_it_exactly(seed):
    # Replays run kept gate objects with each record's angles: new angles on
    # every run, and the same bits as running the gates directly.
    n = 4
    measure = vqc.MeasureAll([{f"Z{w}": 1.0} for w in range(n)] + [{"X0 Y2": 0.5}])
    defined = vqc.QEngine(n, dtype=kcomplex128)
    for run_index in range(2):
        gates = _layered(np.random.default_rng(10 * seed + run_index), n)
        direct = vqc.QEngine(n, dtype=kcomplex128)
        for g in gates:
            g(q_machine=direct)
        expected = measure(q_machine=direct).to_numpy()
        defined.reset_states(1)
        defined.set_just_defined(True)
        for g in gates:
            g(q_machine=defined)
        np.testing.assert_array_equal(measure(q_machine=defined).to_numpy(), expected)
        np.testing.assert_array_equal(defined.states.to_numpy(), direct.states.to_numpy())
        with return_op_list():
            modules, m_proc = measure(q_machine=defined)
        assert [m.name for m in modules] == [g.name for g in gates] and m_proc is not None
        defined.set_just_defined(False)


# ---- writing into the machine's own state ------------------------------------------------------

def _gate_sequence():
    return [vqc.Hadamard(wires=0), vqc.RZ(init_params=0.3, wires=2, dtype=kcomplex128), vqc.CNOT(wires=[0, 2]),
            vqc.RX(init_params=-1.2, wires=1, dtype=kcomplex128), vqc.Rot(init_params=[[0.2, 0.9, -0.4]], wires=1,
                                                                           dtype=kcomplex128),
            vqc.CRY(init_params=0.8, wires=[2, 1], dtype=kcomplex128), vqc.RZZ(init_params=1.1, wires=[0, 1],
                                                                              dtype=kcomplex128)]


def _sequence_reference(state):
    rows = {"Hadamard": [], "RZ": [0.3], "CNOT": [], "RX": [-1.2], "Rot": [0.2, 0.9, -0.4], "CRY": [0.8],
            "RZZ": [1.1]}
    for gate in _gate_sequence():
        name = type(gate).__name__
        state = apply_np(state, reference(name, rows[name]), gate.wires)
    return state


HOLDERS = {
    "the state": lambda qm: qm.states,
    "its raw tensor": lambda qm: qm.states.data,
    "a reshaped view": lambda qm: qm.states.reshape([qm.batch_size, -1]),
    "a numpy view": lambda qm: qm.states.numpy(),
    "the named buffers": lambda qm: dict(qm.named_buffers()),
    "a parent's named buffers": lambda qm: dict(_Parent(qm).named_buffers())["qm.states"],
    "the buffer list": lambda qm: qm.buffers()[0],
}


class _Parent(vqc.QModule):
    def __init__(self, qm):
        super().__init__()
        self.qm = qm


def _values(held):
    if isinstance(held, dict):
        held = held["states"]
    if isinstance(held, np.ndarray):
        return held.copy()
    return QTensor._to_tensor(held).to_numpy().copy() if not hasattr(held, "to_numpy") else held.to_numpy().copy()


@pytest.mark.parametrize("holder", sorted(HOLDERS))
@pytest.mark.parametrize("grad", [False, True])
def test_a_state_someone_holds_is_never_overwritten(holder, grad):
    from pytorvane.tensor import no_grad

    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(2)
    vqc.Hadamard(wires=1)(q_machine=qm)  # a state the machine made itself
    start = qm.states.to_numpy()
    held = HOLDERS[holder](qm)
    before = _values(held)
    gates = _gate_sequence()
    if grad:
        for g in gates:
            g(q_machine=qm)
    else:
        with no_grad():
            for g in gates:
                g(q_machine=qm)
    np.testing.assert_array_equal(_values(held), before)
    np.testing.assert_allclose(qm.states.to_numpy(), _sequence_reference(start), atol=1e-12)


@pytest.mark.parametrize("grad", [False, True])
def test_a_state_in_memory_another_library_owns_is_never_overwritten(grad):
    # A state imported without a copy (DLPack) lies in the exporter's memory.
    torch = pytest.importorskip("torch")
    from pytorvane.tensor import no_grad
    from pytorvane.utils.dlpack import from_dlpack

    start = random_state(2, 3)
    owned = torch.tensor(start)
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.states = from_dlpack(owned)
    with no_grad() if not grad else contextlib.nullcontext():
        for g in _gate_sequence():
            g(q_machine=qm)
    np.testing.assert_array_equal(owned.numpy(), start)
    np.testing.assert_allclose(qm.states.to_numpy(), _sequence_reference(start), atol=1e-12)


def test_gradients_after_gates_that_wrote_in_place_match_finite_differences():
    # Every gate writes into the machine's state, the trainable ones too: their
    # backward recomputes the input it needs from the state they wrote.
    weights = np.random.default_rng(5).normal(size=(1, 8)) + 0j

    def loss(theta, differentiate):
        qm = vqc.QEngine(3, dtype=kcomplex128)
        for w in range(3):
            vqc.Hadamard(wires=w)(q_machine=qm)
        vqc.CNOT(wires=[0, 1])(q_machine=qm)
        vqc.T(wires=2)(q_machine=qm)
        ry = vqc.RY(init_params=theta[0], trainable=differentiate, wires=1, dtype=kcomplex128)
        rot = vqc.Rot(init_params=[theta[1:]], trainable=differentiate, wires=2, dtype=kcomplex128)
        def buffer():  # the state's memory, read without handing the state out
            return dict.__getitem__(qm.__dict__["_buffers"], "states").data.data_ptr()

        start = buffer()
        ry(q_machine=qm)
        vqc.CNOT(wires=[1, 2])(q_machine=qm)
        rot(q_machine=qm)
        vqc.Hadamard(wires=0)(q_machine=qm)
        assert buffer() == start
        value = (qm.states.reshape([1, 8]) * QTensor(weights)).real().sum()
        if not differentiate:
            return float(value.to_numpy())
        value.backward()
        return np.concatenate([ry.params.grad.to_numpy().ravel(), rot.params.grad.to_numpy().ravel()])

    theta = np.array([0.4, -0.7, 1.3, 0.25])
    got = loss(theta, True)
    h = 1e-6
    expected = [(loss(theta + h * e, False) - loss(theta - h * e, False)) / (2 * h) for e in np.eye(4)]
    np.testing.assert_allclose(got, expected, atol=1e-7)


def test_a_state_only_the_machine_holds_is_written_in_place():
    from pytorvane.tensor import no_grad

    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(2)
    buffers = qm.__dict__["_buffers"]
    with no_grad():
        vqc.Hadamard(wires=1)(q_machine=qm)
        made = dict.__getitem__(buffers, "states").data.data_ptr()
        vqc.CNOT(wires=[1, 2])(q_machine=qm)
        # Nobody read it: the CNOT wrote into its memory.
        assert dict.__getitem__(buffers, "states").data.data_ptr() == made
        held = qm.states
        vqc.CNOT(wires=[1, 2])(q_machine=qm)
        assert qm.states.data.data_ptr() != held.data.data_ptr()  # handed out: a new state


@pytest.mark.parametrize("handed_out", [False, True])
@pytest.mark.parametrize("name, wires", [("CRX", [0, 2]), ("RZZ", [2, 1]), ("U3", [1]), ("MultiRZ", [0, 1, 2])])
def test_a_decomposed_gate_writes_in_place_only_into_a_state_the_machine_alone_holds(name, wires, handed_out):
    rows = np.random.default_rng(len(name)).uniform(-3, 3, (2, REFERENCE[name][1]))
    qm = machine(3, kcomplex128, random_state(2, 3))
    qm.set_enable_decompose(True)
    vqc.Hadamard(wires=0)(q_machine=qm)  # a state the kernel made: the machine's own
    buffers = qm.__dict__["_buffers"]
    state = dict.__getitem__(buffers, "states")
    before, memory = state.to_numpy().copy(), state.data.data_ptr()
    held = qm.states if handed_out else None
    getattr(vqc, name)(init_params=rows, wires=wires, dtype=kcomplex128)(q_machine=qm)
    after = dict.__getitem__(buffers, "states")
    np.testing.assert_allclose(after.to_numpy(), reference_rows(name, rows, before, wires, False), atol=1e-12)
    if handed_out:
        np.testing.assert_array_equal(held.to_numpy(), before)
        assert after.data.data_ptr() != memory
    else:
        assert after is state and after.data.data_ptr() == memory  # every part wrote into it


def test_a_decomposed_gate_whose_part_a_replaced_kernel_entry_refuses_changes_nothing(monkeypatch):
    from pytorvane.backends import global_backend

    qm = machine(2, kcomplex128, random_state(1, 2))
    qm.set_enable_decompose(True)
    vqc.Hadamard(wires=0)(q_machine=qm)  # a state the kernel made: the machine's own
    buffers = qm.__dict__["_buffers"]
    state = dict.__getitem__(buffers, "states")
    before = state.to_numpy().copy()

    def refuse(*args):
        raise ValueError("the entry refuses")

    monkeypatch.setattr(type(global_backend), "cnot_forward", staticmethod(refuse))
    with pytest.raises(ValueError, match="the entry refuses"):
        vqc.CRX(init_params=0.7, wires=[0, 1], dtype=kcomplex128)(q_machine=qm)  # rz, ry, then a cnot
    assert dict.__getitem__(buffers, "states") is state
    np.testing.assert_array_equal(state.to_numpy(), before)


def test_gradients_through_decomposed_gates_written_in_place_match_finite_differences():
    weights = np.random.default_rng(6).normal(size=(1, 8)) + 1j * np.random.default_rng(7).normal(size=(1, 8))

    def loss(theta, differentiate):
        qm = vqc.QEngine(3, dtype=kcomplex128)
        qm.set_enable_decompose(True)
        for w in range(3):
            vqc.Hadamard(wires=w)(q_machine=qm)
        crx = vqc.CRX(init_params=theta[0], trainable=differentiate, wires=[0, 2], dtype=kcomplex128)
        rzz = vqc.RZZ(init_params=theta[1], trainable=differentiate, wires=[1, 2], dtype=kcomplex128)
        u3 = vqc.U3(init_params=[theta[2:]], trainable=differentiate, wires=0, dtype=kcomplex128)
        start = dict.__getitem__(qm.__dict__["_buffers"], "states").data.data_ptr()
        for gate in (crx, rzz, u3):
            gate(q_machine=qm)
        assert dict.__getitem__(qm.__dict__["_buffers"], "states").data.data_ptr() == start
        value = (qm.states.reshape([1, 8]) * QTensor(weights)).real().sum()
        if not differentiate:
            return float(value.to_numpy())
        value.backward()
        return np.concatenate([g.params.grad.to_numpy().ravel() for g in (crx, rzz, u3)])

    theta = np.array([0.4, -0.7, 1.3, 0.25, -2.0])
    got = loss(theta, True)
    h = 1e-6
    expected = [(loss(theta + h * e, False) - loss(theta - h * e, False)) / (2 * h) for e in np.eye(5)]
    np.testing.assert_allclose(got, expected, atol=1e-7)


def test_gates_alike_share_a_route_until_a_kernel_entry_is_replaced(monkeypatch):
    from pytorvane.backends import global_backend

    qm = vqc.QEngine(2)
    first, second = vqc.RX(init_params=0.2, wires=0), vqc.RX(init_params=0.5, wires=0)
    first(q_machine=qm)
    second(q_machine=qm)
    assert second.__dict__["_compiled_route"][1] is first.__dict__["_compiled_route"][1]
    calls = []
    backend = type(global_backend)
    original = backend.bs_1p_rx_forward
    monkeypatch.setattr(backend, "bs_1p_rx_forward", staticmethod(lambda *a: calls.append(a) or original(*a)))
    third = vqc.RX(init_params=0.5, wires=0)
    before = qm.states.to_numpy()
    third(q_machine=qm)
    assert len(calls) == 1  # the replaced entry is the one a new gate takes
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(before, reference("RX", [0.5]), [0]), atol=2e-6)


# ---- the gate call in one core call ---------------------------------------------------------------
#
# After its first call a gate on a native machine runs in one core call
# (``gate_call``), which reads the machine's switches itself: each switch below
# is flipped between two calls of a trained Rot (a gate with a decomposition,
# several angles and a table kernel) and must take effect on the next call.

ROT_ANGLES = [0.3, -1.1, 0.7]


def _flip(setter, value):
    def flip(qm):
        getattr(qm, setter)(value)
        return contextlib.nullcontext()
    return flip


SWITCHES = {
    # name: (flip(qm) -> scope of the second call, state changes, records of the second call)
    "op history off": (_flip("set_save_op_history_flag", False), True, []),
    "just defined": (_flip("set_just_defined", True), False, ["rot"]),
    "no-history scope": (lambda qm: vqc.not_save_op_history(), True, []),
    "within a measurement": (_flip("set_if_op_within_measure_proc", True), True, []),
    "decomposition on": (_flip("set_enable_decompose", True), True, ["rz", "ry", "rz"]),
    "VeltorIR on": (lambda qm: setattr(qm, "save_ir", True) or contextlib.nullcontext(), True, ["rot"]),
    "state handed out": (lambda qm: setattr(qm, "_held", qm.states) or contextlib.nullcontext(), True, ["rot"]),
}


@pytest.mark.parametrize("switch", sorted(SWITCHES))
def test_a_switch_flipped_between_calls_takes_effect_on_the_next_call(switch):
    flip, applies, records = SWITCHES[switch]
    state = random_state(1, 2)
    qm = machine(2, kcomplex128, state)
    qm.set_save_op_history_flag(True)
    rot = vqc.Rot(has_params=True, trainable=True, init_params=[ROT_ANGLES], wires=[1], dtype=kcomplex128)
    rot(q_machine=qm)
    once = apply_np(state, reference("Rot", ROT_ANGLES), [1])
    with flip(qm):
        rot(q_machine=qm)
    expected = apply_np(once, reference("Rot", ROT_ANGLES), [1]) if applies else once
    np.testing.assert_allclose(dict.__getitem__(qm._buffers, "states").to_numpy(), expected, atol=1e-12)
    assert [r["name"] for r in qm.op_history] == ["rot"] + records
    if "_held" in qm.__dict__:
        np.testing.assert_allclose(qm._held.to_numpy(), once, atol=1e-12)  # a new state was written
    if qm.save_ir:
        assert qm.veltorir_str_list[0].count("ROT") == 1


def test_a_switch_whose_truth_changes_in_place_takes_effect_on_the_next_call():
    # The switch object stays the same; only its truth changes (an empty list gaining an item).
    qm = machine(2, kcomplex128, random_state(1, 2))
    switch = []
    qm._save_op_history = switch
    rx = _compiled(qm)
    rx(q_machine=qm)
    switch.append(True)
    rx(q_machine=qm)
    assert [r["name"] for r in qm.op_history] == ["rx"]


class _ReplacesJustDefined:
    """A switch whose truth test replaces the machine's ``just_defined``."""

    def __init__(self, qm):
        self.qm = qm

    def __bool__(self):
        self.qm.just_defined = False  # the old value, held by the machine alone, is freed
        return False


def test_a_switch_whose_truth_test_replaces_a_later_switch_reads_the_new_one():
    state = random_state(1, 2)
    qm = machine(2, kcomplex128, state)
    rx = _compiled(qm)
    qm.just_defined, qm.save_ir = [True], _ReplacesJustDefined(qm)
    rx(q_machine=qm)
    assert qm.just_defined is False
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference("RX", [0.8]), [0]), atol=1e-12)


@pytest.mark.parametrize("refusal", ["adjoint method, several angles", "angle rows of another batch"])
def test_a_refused_call_after_the_first_changes_nothing(refusal):
    qm = machine(2, kcomplex128, random_state(1, 2))
    qm.set_save_op_history_flag(True)
    rot = vqc.Rot(init_params=[ROT_ANGLES], wires=[1], dtype=kcomplex128)
    rot(q_machine=qm)
    if refusal.startswith("adjoint"):
        qm.set_grad_switch("adjoint")
    else:
        rot.params = QTensor(np.zeros((2, 3)), dtype=kfloat64)
    buffers = qm._buffers
    state = dict.__getitem__(buffers, "states")
    before, private, records = state.to_numpy(), buffers.private, list(qm.op_history)
    with pytest.raises(ValueError):
        rot(q_machine=qm)
    assert dict.__getitem__(buffers, "states") is state and buffers.private is private
    np.testing.assert_array_equal(state.to_numpy(), before)
    assert qm.op_history == records and qm.total_params == 3


class _OwnBookkeepingQEngine(vqc.QEngine):
    """A machine whose own parameter bookkeeping keeps it off the core's hot path."""

    def add_params_infos(self, params):
        return super().add_params_infos(params)


def _compiled(qm, cls=vqc.RX, wires=(0,), trainable=True):
    gate = cls(has_params=True, trainable=trainable, init_params=0.4, wires=list(wires), dtype=kcomplex128)
    gate(q_machine=qm)
    return gate


def _compiled_rx_new_run(qm):
    rx = _compiled(qm)
    qm.reset_states(1)  # the run's records and tape are gone: the call starts them
    return rx


# The calls the core runs, among them the angles where a trained and an untrained gate
# keep them (the core reads them by name, as it reads the switches: a renamed one shows here).
RUNS = {
    "the common case": _compiled,
    "the first record of a run": _compiled_rx_new_run,
    "angles not trained": lambda qm: _compiled(qm, trainable=False),
    "decomposition on, a gate without one": lambda qm: (_compiled(qm), qm.set_enable_decompose(True))[0],
}

FALLBACKS = {
    # name: prepare(qm) -> (gate, call-time params)
    "a gate not compiled yet": lambda qm: (vqc.RX(init_params=0.4, wires=[0], dtype=kcomplex128), None),
    "decomposition on, a gate with one": lambda qm: (_compiled(qm, vqc.CRX, (0, 1)), qm.set_enable_decompose(True)),
    "VeltorIR on": lambda qm: (_compiled(qm), setattr(qm, "save_ir", True)),
    "a state of another placement": lambda qm: (_compiled(qm), qm.reset_states(2)),
    "a machine keeping its own bookkeeping": lambda qm: (_compiled(_own_machine(qm)), None),
    "a gate without wires": lambda qm: (vqc.Hadamard(), None),
}


def _own_machine(qm):
    qm.__dict__["_other"] = other = _OwnBookkeepingQEngine(2, dtype=kcomplex128)
    other.set_save_op_history_flag(True)
    return other


@pytest.mark.parametrize("case", sorted(FALLBACKS) + sorted(RUNS))
def test_a_call_the_core_does_not_take_changes_nothing_there(case):
    # The core's judgement of a call it does not take changes nothing (the
    # machine's Python side then takes the call); a call it takes runs,
    # writing into the state only the machine holds, and answers None.
    from pytorvane import _core

    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    prepare = FALLBACKS.get(case)
    gate = RUNS[case](qm) if prepare is None else prepare(qm)[0]
    qm = qm.__dict__.get("_other", qm)
    buffers, own = qm._buffers, qm.__dict__
    state = dict.__getitem__(buffers, "states")
    snapshot = (state, state.to_numpy(), buffers.private, own["_tape"], len(own["_tape"] or []),
                len(own["op_history"]), own["total_params"], list(own["veltorir_str_list"]))
    # The core's judgement of the call runs nothing (what follows sees one call at most): True where it
    # would run the call now, ROUTE_WANTED where it would once the route is compiled.
    expected = {"a gate not compiled yet": _core.torvane.ROUTE_WANTED,
                "a state of another placement": _core.torvane.ROUTE_WANTED}.get(case, prepare is None)
    assert _core.torvane.gate_call_check(gate, qm) is expected
    answer = _core.torvane.run_gate_call(gate, None, qm) if prepare is None else None
    if prepare is None:
        assert answer is None and dict.__getitem__(buffers, "states") is state
        np.testing.assert_allclose(state.to_numpy(), apply_np(snapshot[1], reference("RX", [0.4]), [0]), atol=1e-12)
        assert [r["name"] for r in qm.op_history] == ["rx"] * (1 if case == "the first record of a run" else 2)
        return
    after = dict.__getitem__(buffers, "states")
    assert after is snapshot[0] and buffers.private is snapshot[2] and own["_tape"] is snapshot[3]
    np.testing.assert_array_equal(after.to_numpy(), snapshot[1])
    assert (len(own["_tape"] or []), len(own["op_history"]), own["total_params"], own["veltorir_str_list"]) == \
        snapshot[4:]


# ---- calling a gate ---------------------------------------------------------------------------------
#
# A gate's call binds (params, q_machine) itself, as ``def __call__(self,
# params=None, q_machine=None)`` would, then runs the core call or ``forward``.

ANGLE = [[0.4]]

CALL_FORMS = {
    "machine by keyword": lambda rx, qm: rx(q_machine=qm),
    "machine by position": lambda rx, qm: rx(None, qm),
    "both by keyword": lambda rx, qm: rx(params=None, q_machine=qm),
    "angles by position": lambda rx, qm: rx(QTensor(np.array(ANGLE)), qm),
    "angles by keyword, last": lambda rx, qm: rx(q_machine=qm, params=QTensor(np.array(ANGLE))),
}


# A call as Python code makes it (a vector of arguments), and through the class's call slot (a tuple and a dict).
CALL_PROTOCOLS = {"vector call": lambda gate: gate, "slot call": lambda gate: partial(type(gate).__call__, gate)}


@pytest.mark.parametrize("protocol", sorted(CALL_PROTOCOLS))
@pytest.mark.parametrize("form", sorted(CALL_FORMS))
def test_each_call_form_applies_the_gate(form, protocol):
    state = random_state(1, 2)
    qm = machine(2, kcomplex128, state)
    qm.set_save_op_history_flag(True)
    rx = vqc.RX(has_params=True, trainable=True, init_params=ANGLE, wires=[0], dtype=kcomplex128)
    for _ in range(2):  # the first call compiles the route, the second takes it
        assert CALL_FORMS[form](CALL_PROTOCOLS[protocol](rx), qm) is None
    twice = reference("RX", [0.8])
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, twice, [0]), atol=1e-12)
    assert [r["name"] for r in qm.op_history] == ["rx", "rx"]


BAD_CALLS = {
    # name: (args, kwargs, exception, message)
    "three arguments": ((None, "qm", 1), {}, TypeError, "RX.__call__() takes from 1 to 3 positional arguments "
                                                         "but 4 were given"),
    "an unknown keyword": ((), {"machine": "qm"}, TypeError, "RX.__call__() got an unexpected keyword argument "
                                                             "'machine'"),
    "params twice": ((None,), {"params": None, "q_machine": "qm"}, TypeError,
                     "RX.__call__() got multiple values for argument 'params'"),
    "no machine": ((), {}, ValueError, "RX needs the machine: call it with q_machine="),
}


@pytest.mark.parametrize("protocol", sorted(CALL_PROTOCOLS))
@pytest.mark.parametrize("case", sorted(BAD_CALLS))
def test_a_call_with_bad_arguments_raises_and_changes_nothing(case, protocol):
    args, kwargs, error, message = BAD_CALLS[case]
    qm = machine(2, kcomplex128, random_state(1, 2))
    qm.set_save_op_history_flag(True)
    rx = _compiled(qm)
    put = lambda v: qm if v == "qm" else v
    state = dict.__getitem__(qm._buffers, "states")
    before = state.to_numpy()
    with pytest.raises(error) as raised:
        CALL_PROTOCOLS[protocol](rx)(*map(put, args), **{k: put(v) for k, v in kwargs.items()})
    assert str(raised.value) == message
    assert dict.__getitem__(qm._buffers, "states") is state and len(qm.op_history) == 1
    np.testing.assert_array_equal(state.to_numpy(), before)


def test_a_core_failure_in_the_call_raises_as_the_core_call_raises():
    from pytorvane import _core

    qm = machine(2, kcomplex128, random_state(1, 2))
    rx = _compiled(qm)
    key, compiled, hyper = rx.__dict__["_compiled_route"]
    rx.__dict__["_compiled_route"] = (key, compiled._replace(tape_gate=object()), hyper)  # not a core gate
    state = dict.__getitem__(qm._buffers, "states")
    before = state.to_numpy()
    with pytest.raises(Exception) as direct:
        _core.torvane.run_gate_call(rx, None, qm)
    with pytest.raises(direct.type) as called:
        rx(q_machine=qm)
    assert str(called.value) == str(direct.value)
    np.testing.assert_array_equal(dict.__getitem__(qm._buffers, "states").to_numpy(), before)
    with pytest.raises(RuntimeError, match="no gate call has a core error pending"):
        _core.torvane._reraise()  # by hand, with nothing pending


class _CountedRX(vqc.RX):
    """Its own __call__ around the gate's."""

    calls = 0

    def __call__(self, *args, **kwargs):
        type(self).calls += 1
        return super().__call__(*args, **kwargs)


class _TwiceRX(vqc.RX):
    """Its own forward: applies the gate twice."""

    def forward(self, params=None, q_machine=None):
        vqc.RX.forward(self, params, q_machine)
        vqc.RX.forward(self, params, q_machine)


@pytest.mark.parametrize("cls, turns, counted", [(_CountedRX, 1, 2), (_TwiceRX, 2, 0)])
def test_a_gate_class_with_its_own_call_or_forward_is_called_through_it(cls, turns, counted, monkeypatch):
    monkeypatch.setattr(_CountedRX, "calls", 0)
    state = random_state(1, 2)
    qm = machine(2, kcomplex128, state)
    gate = cls(has_params=True, trainable=True, init_params=ANGLE, wires=[0], dtype=kcomplex128)
    for _ in range(2):
        gate(q_machine=qm)
    expected = apply_np(state, reference("RX", [0.4 * 2 * turns]), [0])
    np.testing.assert_allclose(qm.states.to_numpy(), expected, atol=1e-12)
    assert _CountedRX.calls == counted


def test_a_call_given_to_a_gate_class_after_its_gates_were_called_is_taken():
    class Later(vqc.RX):
        pass

    state = random_state(1, 2)
    qm = machine(2, kcomplex128, state)
    gate = Later(has_params=True, trainable=True, init_params=ANGLE, wires=[0], dtype=kcomplex128)
    gate(q_machine=qm)
    seen = []

    def call(self, *args, **kwargs):
        seen.append((args, kwargs))
        return vqc.RX.__call__(self, *args, **kwargs)

    Later.__call__ = call
    gate(None, q_machine=qm)
    assert seen == [((None,), {"q_machine": qm})]
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference("RX", [0.8]), [0]), atol=1e-12)
    del Later.__call__  # the core's call again
    gate(q_machine=qm)
    assert len(seen) == 1
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference("RX", [1.2]), [0]), atol=1e-12)
