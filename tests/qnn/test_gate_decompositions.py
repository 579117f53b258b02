"""Gate decompositions: every list against its gate's matrix (plain and
daggered, shared and per-row angles), and applied by a machine with
decomposition on against the numpy reference of the gate."""

import functools

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane import _core
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common import qgateop
from pytorvane.qnn.vqc.common.qgateop import scaled_angle as _scaled
from pytorvane.qnn.vqc.common.qgateop import summed_angle as _sum
from pytorvane.qnn.vqc.common.qgateop import widened_angle as _wide
from pytorvane.tensor import QTensor
from tests.helpers import entered_frames
from tests.qnn.test_gates import apply_np, random_state

# class name -> (wire count, parameter columns)
DECOMPOSED = {
    "ControlledPhaseShift": (2, 1), "CRX": (2, 1), "CRY": (2, 1), "CRZ": (2, 1), "CZ": (2, 0), "CCZ": (3, 0),
    "CSWAP": (3, 0), "MultiRZ": (4, 1), "RXX": (2, 1), "RYY": (2, 1), "RZZ": (2, 1), "RZX": (2, 1),
    "IsingXX": (2, 1), "IsingXY": (2, 1), "IsingYY": (2, 1), "IsingZZ": (2, 1), "U2": (1, 2), "U3": (1, 3),
    "Rot": (1, 3), "CH": (2, 0), "CRot": (2, 3), "SingleExcitation": (2, 1), "DoubleExcitation": (4, 1),
}
rng = np.random.default_rng(11)


def test_exactly_these_classes_decompose():
    assert {c.__name__ for c in vqc.GATE_CLASSES if hasattr(c, "_get_decomp_ops")} == set(DECOMPOSED)


def gate_of(name, rows, dagger, wires=None):
    n_wires, k = DECOMPOSED[name]
    wires = list(range(n_wires)) if wires is None else wires
    return getattr(vqc, name)(init_params=rows if k else None, wires=wires, dtype=kcomplex128, use_dagger=dagger)


def full_matrices(op, wires, rows):
    """[rows, D, D]: ``op``'s matrix on the parent's ``wires`` (its own wires
    mapped to their positions there)."""
    op.dtype = kcomplex128  # sub-gates take the default dtype; the machine would apply them in its own
    m = op.matrix.to_numpy()
    m = np.broadcast_to(m.reshape((-1,) + m.shape[-2:]), (rows,) + m.shape[-2:])
    positions = [wires.index(w) for w in op.wires]
    n = len(wires)
    basis = np.eye(2**n, dtype=complex).reshape([2**n] + [2] * n)
    return np.stack([apply_np(basis, u, positions).reshape(2**n, 2**n).T for u in m])


@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("name", sorted(DECOMPOSED))
def test_list_reproduces_the_gate(name, rows, dagger):
    n_wires, k = DECOMPOSED[name]
    angles = rng.uniform(-np.pi, np.pi, size=(rows, k))
    wires = [int(w) for w in rng.permutation(n_wires + 1)[:n_wires]]
    gate = gate_of(name, angles, dagger, wires)
    ops = gate._get_decomp_ops()
    assert all(op.use_dagger in (dagger, not dagger) for op in ops)
    assert all(not op.trainable and op.num_params <= 1 for op in ops)
    # Each sub-gate honours its own flag; a daggered parent runs the list backwards.
    product = np.eye(2**n_wires)
    for op in (reversed(ops) if dagger else ops):
        product = full_matrices(op, wires, rows) @ product
    expected = gate.matrix.to_numpy().reshape(-1, 2**n_wires, 2**n_wires)
    np.testing.assert_allclose(product, np.broadcast_to(expected, product.shape), atol=1e-12)


def test_list_is_new_on_every_call_and_keeps_the_angle_path():
    theta = QTensor(np.array([[0.3], [-1.2]]), requires_grad=True)
    gate = vqc.CRX(init_params=theta, wires=[1, 0])
    first, second = gate._get_decomp_ops(), gate._get_decomp_ops()
    assert not set(map(id, first)) & set(map(id, second))
    assert [op.name for op in first] == ["rz", "ry", "cnot", "ry", "cnot", "rz"]
    assert first[1].params.shape == [2, 1] and first[0].params.shape == [2, 1]
    (first[1].params.sum() + first[3].params.sum() * 3).backward()
    np.testing.assert_allclose(theta.grad.to_numpy(), [[-1.0], [-1.0]])
    with pytest.raises(TypeError):
        gate._get_decomp_ops(1)


@pytest.mark.parametrize("name, wires, expected", [
    ("MultiRZ", [0, 1, 2, 3], [("cnot", [3, 2]), ("cnot", [2, 1]), ("cnot", [1, 0]), ("rz", [0]),
                               ("cnot", [1, 0]), ("cnot", [2, 1]), ("cnot", [3, 2])]),
    ("MultiRZ", [5], [("rz", [5])]),
    ("IsingZZ", [3, 5], [("cnot", [3, 5]), ("rz", [5]), ("cnot", [3, 5])]),
    ("CSWAP", [4, 0, 2], [("toffoli", [4, 2, 0]), ("toffoli", [4, 0, 2]), ("toffoli", [4, 2, 0])]),
    ("CH", [0, 1], [("ry", [1]), ("cz", [0, 1]), ("ry", [1])]),
])
def test_list_shapes(name, wires, expected):
    gate = getattr(vqc, name)(has_params=True, wires=wires)
    assert [(op.name, op.wires) for op in gate._get_decomp_ops()] == expected


def test_multi_control_phase_shift_is_applied_whole():
    gate = vqc.ControlledPhaseShift(init_params=0.4, wires=[0, 1, 2])
    assert gate._get_decomp_ops() is None
    qm = vqc.QEngine(3)
    qm.set_enable_decompose(True)
    qm.set_save_op_history_flag(True)
    gate(q_machine=qm)
    assert [r["name"] for r in qm.op_history] == ["controlledphaseshift"]


DTYPES = [(kcomplex64, np.complex64, 2e-5), (kcomplex128, np.complex128, 1e-12)]


def _parts(gate):
    ops = gate._get_decomp_ops() if hasattr(gate, "_get_decomp_ops") else None
    return 0 if ops is None else sum(1 + _parts(op) for op in ops)


@pytest.mark.parametrize("dtype, np_dtype, tol", DTYPES)
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("name", sorted(DECOMPOSED))
def test_machine_applies_the_decomposition(name, dagger, dtype, np_dtype, tol):
    n_wires, k = DECOMPOSED[name]
    n, batch = n_wires + 1, 2
    wires = [int(w) for w in rng.permutation(n)[:n_wires]]
    angles = rng.uniform(-np.pi, np.pi, size=(batch, k))
    # The parent keeps the default single-precision dtype: the machine decides.
    gate = getattr(vqc, name)(init_params=angles if k else None, wires=wires, use_dagger=dagger)
    if k:
        angles = gate.params.to_numpy().astype(np.float64)
    reference = gate_of(name, angles, dagger).matrix.to_numpy().reshape(-1, 2**n_wires, 2**n_wires)
    qm = vqc.QEngine(n, dtype=dtype)
    qm.reset_states(batch)
    qm.set_enable_decompose(True)
    qm.set_save_op_history_flag(True)
    state = random_state(batch, n)
    qm.states = QTensor(state.astype(np_dtype))
    counted = _core.torvane.gate_call_decisions()
    gate(q_machine=qm)
    # The core decides the call once, and each part (those of a part decomposed in turn too) once.
    assert _core.torvane.gate_call_decisions() - counted == 1 + _parts(gate)
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference, wires), atol=tol)
    # The machine records only gates that do not decompose further, each with
    # at most one parameter column.
    names = {r["name"] for r in qm.op_history}
    assert names and not any(hasattr(vqc.gate_spec(n).cls, "_get_decomp_ops") for n in names)
    assert all(r["params"] is None or r["params"].shape[1] == 1 for r in qm.op_history)
    assert qm.total_params == sum(r["params"] is not None for r in qm.op_history)


@pytest.mark.parametrize("name, rewired", [("U3", [2]), ("CRX", [2, 0]), ("MultiRZ", [3, 1, 0]),
                                           ("CSWAP", [1, 3, 0]), ("CH", [3, 2])])
def test_kept_parts_follow_the_gates_angles_wires_and_dagger(name, rewired):
    """A gate keeps its decomposition's parts between calls of the same form
    and builds them anew for another: every call applies the gate as it
    stands (angles changed in place or replaced, other wires, the dagger
    flag, angles given at the call)."""
    n_wires, k = DECOMPOSED[name]
    n, batch = 4, 2
    gate = getattr(vqc, name)(init_params=rng.uniform(-np.pi, np.pi, (batch, k)) if k else None,
                              wires=list(range(n_wires)), dtype=kcomplex128)
    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.set_enable_decompose(True)
    state = random_state(batch, n)

    def check(params=None):
        qm.reset_states(batch)
        qm.states = QTensor(state.copy())
        gate(params=params, q_machine=qm)
        angles = (gate.params if params is None else params).to_numpy() if k else None
        reference = getattr(vqc, name)(init_params=angles, wires=gate.wires, dtype=kcomplex128,
                                       use_dagger=gate.use_dagger).matrix.to_numpy()
        reference = reference.reshape(-1, 2**len(gate.wires), 2**len(gate.wires))
        np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference, gate.wires), atol=1e-12)
        return gate.__dict__["_decomposition_parts"][1]

    first = check()
    assert all(a is b for a, b in zip(check(), first))  # kept
    if k:
        gate.params.data.fill_(0.25)  # in place
        check()
        gate.reset_params(rng.uniform(-np.pi, np.pi, (1, k)))
        check()
        check(QTensor(rng.uniform(-np.pi, np.pi, (batch, k))))
        check()
    gate.wires = rewired
    check()
    gate.use_dagger = True
    check()
    gate.wires = list(range(n_wires))
    assert not any(a is b for a, b in zip(check(), first))


# Gates whose parts hold multiples of their angle (theta / 2, -theta / 2, theta / 8, ...) or sums of such
# multiples of its angle columns ((phi - omega) / 2, ...).
SCALED = ["ControlledPhaseShift", "CRX", "CRY", "CRZ", "IsingXY", "SingleExcitation", "DoubleExcitation", "CRot"]


@pytest.mark.parametrize("defined", [False, True], ids=["applied", "recorded"])
@pytest.mark.parametrize("dagger", [False, True], ids=["plain", "dagger"])
@pytest.mark.parametrize("name", SCALED)
def test_kept_parts_of_scaled_angles_are_given_their_angles_by_the_core(name, dagger, defined):
    """Parts holding a multiple of the gate's angle are kept for the core,
    which gives them the multiple of the angles of each later call (changed
    in place or replaced), as the decomposition itself would."""
    n_wires, k = DECOMPOSED[name]
    batch = 2
    gate = gate_of(name, rng.uniform(-np.pi, np.pi, (batch, k)), dagger)
    qm = vqc.QEngine(n_wires, dtype=kcomplex128, grad_switch="adjoint" if defined else "")
    qm.set_enable_decompose(True)
    state = random_state(batch, n_wires)
    first_parts = None
    for change in (None, lambda: gate.params.data.fill_(0.25),
                   lambda: gate.reset_params(rng.uniform(-np.pi, np.pi, (batch, k)))):
        if change is not None:
            change()
        qm.reset_states(batch)
        qm.states = QTensor(state.copy())
        if defined:
            qm.set_save_op_history_flag(True)
            qm.set_just_defined(True)
        gate(q_machine=qm)
        form, parts, kept = gate.__dict__["_decomposition_parts"]
        assert isinstance(kept, _core.torvane.KeptParts)
        first_parts = first_parts or parts
        assert all(a is b for a, b in zip(parts, first_parts))
        # Each part's angles as the decomposition built anew makes them, bit for bit.
        fresh = getattr(vqc, name)(init_params=gate.params.to_numpy(), wires=gate.wires, dtype=kcomplex128,
                                   use_dagger=dagger)._get_decomp_ops()
        fresh = list(reversed(fresh)) if dagger else fresh
        for part, want in zip(kept.parts, fresh):
            if want.params is not None:
                np.testing.assert_array_equal(part.params.to_numpy(), want.params.to_numpy())
        reference = gate_of(name, gate.params.to_numpy(), dagger).matrix.to_numpy()
        reference = reference.reshape(-1, 2**n_wires, 2**n_wires)
        if defined:  # recorded only: one record a part, on the run's tape
            qm.set_just_defined(False)
            assert len([r for r in qm.op_history if r["kind"] == "op"]) == len(kept.parts)
        else:
            np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference, gate.wires), atol=1e-12)


def frames_of_call(gate, qm):
    """The names of the Python frames entered by the call of ``gate`` on ``qm``."""
    return entered_frames(functools.partial(gate, q_machine=qm))[1]


@pytest.mark.parametrize("saved", [False, True], ids=["applied", "applied and recorded"])
@pytest.mark.parametrize("defer", [True, False], ids=["deferred", "eager"])
@pytest.mark.parametrize("name", ["U3", "CRX", "IsingXY", "CRot"])
def test_kept_parts_applied_at_a_call_run_in_the_core_alone(name, defer, saved):
    """A later call applying the kept parts (and recording them on the run's
    tape) enters no Python frame: the core runs them, and would put back what
    they wrote, itself."""
    n_wires, k = DECOMPOSED[name]
    gate = gate_of(name, rng.uniform(-np.pi, np.pi, (1, k)), False)
    qm = vqc.QEngine(n_wires, dtype=kcomplex128)
    qm.set_defer_gates(defer)
    qm.set_enable_decompose(True)
    qm.reset_states(1)
    qm.set_save_op_history_flag(saved)
    gate(q_machine=qm)  # the parts built, kept, and the run's tape started
    state = qm.states.to_numpy()
    assert frames_of_call(gate, qm) == []
    reference = gate.matrix.to_numpy().reshape(-1, 2**n_wires, 2**n_wires)
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, reference, gate.wires), atol=1e-12)


@pytest.mark.parametrize("source, error", [
    (None, None), ((1, 0.5), None), ((-1, -1.0), None), ((((0, 0.5), (2, -0.5)), True), None),
    ((((0, 1.0),), False), None),
    ((-2, 1.0), ValueError), ((((0, 0.5), (-2, 1.0)), True), ValueError),
    ((((0, 0.5),), 1), TypeError), (((), True), TypeError), ((((0, 0.5), "x"), True), TypeError),
    ([1, 0.5], TypeError), ((1, 0.5, 2), TypeError), (("1", 0.5), TypeError),
])
def test_kept_parts_read_each_form_of_angle_source(source, error):
    def make():
        return _core.torvane.KeptParts(backend=None, use_dagger=False, wires=[0], angle_type=None, dtype=None,
                                       device=None, shape=None, wrapped=False, parts=(None,), sources=[source])

    if error is None:
        assert make().parts == (None,)
    else:
        with pytest.raises(error, match="KeptParts: an angle"):
            make()


def _noted(build):
    """What the angle ``build(c0, c1, constant)`` makes is noted as, made while a decomposition is built:
    ``c0`` and ``c1`` the gate's angle columns 0 and 1 (float32), ``constant`` a constant."""
    building = qgateop._PARTS.building = qgateop._Building(())
    try:
        c0, c1 = (qgateop.noted_angle(QTensor(np.array([[0.3 + k]], dtype=np.float32)), (k, 1.0)) for k in (0, 1))
        source = building.source(build(c0, c1, qgateop.noted_angle(QTensor(np.array([[0.2]])), None)))
    finally:
        qgateop._PARTS.building = None
    return None if source is None else "unnoted" if source is qgateop._UNNOTED else source


# Noted only where the core's one product per term, one widening per column and one sum in order give the
# values the expression gave.
@pytest.mark.parametrize("build, source", [
    (lambda a, b, k: _sum((_wide(a), 0.5), (_wide(b), -0.5)), (((0, 0.5), (1, -0.5)), True)),
    (lambda a, b, k: _sum((a, 1.0), (_scaled(b, 0.5), -1.0)), (((0, 1.0), (1, -0.5)), False)),
    (lambda a, b, k: _scaled(_scaled(_wide(a), -0.5), 3.0), (((0, -1.5),), True)),
    (lambda a, b, k: _wide(_wide(b)), (((1, 1.0),), True)),
    (lambda a, b, k: _sum((k, 1.0), (k, -0.5)), None),  # constants
    (lambda a, b, k: _scaled(_scaled(a, 3.0), 3.0), "unnoted"),  # (a * 3) * 3 is not a * 9
    (lambda a, b, k: _wide(_scaled(a, 3.0)), "unnoted"),  # a product at single precision
    (lambda a, b, k: _sum((_wide(a), 1.0), (b, 1.0)), "unnoted"),  # one widened, one not
    (lambda a, b, k: _sum((a, 1.0), (k, 1.0)), "unnoted"),  # a constant beside a column
    (lambda a, b, k: _scaled(_sum((a, 1.0), (b, 1.0)), 3.0), "unnoted"),  # (a + b) * 3
    (lambda a, b, k: _sum((a, 1.0), (_sum((b, 1.0), (a, 1.0)), 1.0)), "unnoted"),  # a + (b + a)
])
def test_angles_are_noted_where_the_core_repeats_their_arithmetic(build, source):
    assert _noted(build) == source


# ---- a decomposition attached or removed once the class's gates were called ---------------------------------


def rx_by_hadamards(self, *, params=None):
    from pytorvane.qnn.vqc.common.qgateop import decomposition_part, noted_angle
    from pytorvane.qnn.vqc.sv.native.qweave import decomposition_gates

    g, w, d = decomposition_gates(self), self.wires, self.use_dagger
    theta = noted_angle(self.params if params is None else params, (-1, 1.0))
    return [decomposition_part(g.Hadamard, None, w, d), decomposition_part(g.RZ, theta, w, d),
            decomposition_part(g.Hadamard, None, w, d)]


def seen_by_the_next_call(gates, machine, tensor, values, angles, defer):
    """RX of the flavour's module ``gates`` called on a decomposing ``machine``, then decomposed by a
    decomposition attached to its class, then whole again once it is removed: each call takes the parts the
    class has at that moment, and acts as RX."""
    from pytorvane.qnn.vqc.common.qgateop import set_decomposition

    qm = machine(1, dtype=kcomplex128)
    qm.reset_states(1)
    qm.set_defer_gates(defer)
    qm.set_enable_decompose(True)
    gate = gates.RX(init_params=0.7, wires=[0]) if angles == "own" else gates.RX(wires=[0])
    call = (lambda: gate(q_machine=qm)) if angles == "own" else (lambda: gate(q_machine=qm, params=tensor([[0.7]])))
    theta = 0.0

    def called(parts):
        nonlocal theta
        counted = _core.torvane.gate_call_decisions()
        call()
        theta += 0.7
        assert _core.torvane.gate_call_decisions() - counted == 1 + parts
        np.testing.assert_allclose(values(qm.states).reshape(-1), [np.cos(theta / 2), -1j * np.sin(theta / 2)],
                                   atol=1e-6)  # the gate's own angle is single precision

    called(0)
    set_decomposition(gates.RX, rx_by_hadamards, takes_call_params=True)
    try:
        called(3)
        called(3)
    finally:
        set_decomposition(gates.RX, None)
    called(0)


@pytest.mark.parametrize("defer", [False, True], ids=["eager", "deferred"])
@pytest.mark.parametrize("angles", ["own", "call"])
def test_a_decomposition_attached_or_removed_later_is_seen_by_the_next_call(angles, defer):
    seen_by_the_next_call(vqc, vqc.QEngine, np.array, lambda state: state.to_numpy(), angles, defer)


# How a class's decomposition is changed by hand once its gates were called: (change, decomposed before the
# change) with the classes of the gate and of its base made afresh from the flavour's RX.
PLAIN_CHANGES = {
    "assigned on the class": (lambda gate_cls, base, decompose: setattr(gate_cls, "_get_decomp_ops", decompose),
                              False),
    "deleted from the class": (lambda gate_cls, base, decompose: delattr(gate_cls, "_get_decomp_ops"), True),
    "assigned on a base": (lambda gate_cls, base, decompose: setattr(base, "_get_decomp_ops", decompose), False),
}


def seen_after_a_plain_change(gates, machine, values, change):
    """A gate of a fresh subclass of the flavour's RX called twice on a decomposing machine (its class's row
    read), then once after ``change``: that call decomposes (a decision for each of its three parts) exactly
    when the class then has a decomposition, and acts as RX either way."""
    act, decomposed_before = PLAIN_CHANGES[change]
    base = type("Base", (gates.RX,), {})
    gate_cls = type("Mine", (base,), {"_get_decomp_ops": rx_by_hadamards} if decomposed_before else {})
    qm = machine(1, dtype=kcomplex128)
    qm.reset_states(1)
    qm.set_enable_decompose(True)
    gate = gate_cls(init_params=0.7, wires=[0])
    theta = 0.0

    def called(decomposes):
        nonlocal theta
        counted = _core.torvane.gate_call_decisions()
        gate(q_machine=qm)
        theta += 0.7
        assert _core.torvane.gate_call_decisions() - counted == (4 if decomposes else 1)
        np.testing.assert_allclose(values(qm.states).reshape(-1), [np.cos(theta / 2), -1j * np.sin(theta / 2)],
                                   atol=1e-6)  # the gate's own angle is single precision

    called(decomposed_before)
    called(decomposed_before)
    act(gate_cls, base, rx_by_hadamards)
    called(not decomposed_before)


@pytest.mark.parametrize("change", sorted(PLAIN_CHANGES))
def test_a_decomposition_changed_by_plain_assignment_is_seen_by_the_next_call(change):
    seen_after_a_plain_change(vqc, vqc.QEngine, lambda state: state.to_numpy(), change)
