"""The stand-in's gate table against the runtime's gate matrices and dense
references, controlled and daggered forms included."""

import numpy as np
import pytest

import pybelmora as bm
import pybelmora3.core as bm3
from _belmora_sim import fusion, gates, sim, tiny
from _belmora_sim.ops import Gate
from pytorvane.dtype import kfloat64
from pytorvane.qnn.vqc.common import gatemats
from pytorvane.tensor import QTensor
from sdk_ref import full, zero_state

# table name, gatemats name, number of angles
TABLE = [
    ("I", "i", 0), ("H", "hadamard", 0), ("X", "paulix", 0), ("Y", "pauliy", 0), ("Z", "pauliz", 0),
    ("S", "s", 0), ("T", "t", 0), ("SDG", "sdg", 0), ("TDG", "tdg", 0), ("X1", "x1", 0), ("Y1", "y1", 0),
    ("Z1", "z1", 0), ("RX", "rx", 1), ("RY", "ry", 1), ("RZ", "rz", 1), ("U1", "u1", 1), ("P", "u1", 1),
    ("PHASESHIFT", "phaseshift", 1), ("U2", "u2", 2), ("U3", "u3", 3), ("ROT", "rot", 3),
    ("CNOT", "cnot", 0), ("CY", "cy", 0), ("CZ", "cz", 0), ("CH", "CH", 0), ("SWAP", "swap", 0),
    ("ISWAP", "iswap", 0), ("CRX", "crx", 1), ("CRY", "cry", 1), ("CRZ", "crz", 1), ("CR", "cr", 1),
    ("CROT", "crot", 3), ("RXX", "rxx", 1), ("RYY", "ryy", 1), ("RZZ", "rzz", 1), ("RZX", "rzx", 1),
    ("ISINGXX", "isingxx", 1), ("ISINGYY", "isingyy", 1), ("ISINGZZ", "isingzz", 1),
    ("ISINGXY", "isingxy", 1), ("SINGLEEXCITATION", "single_excitation", 1),
    ("DOUBLEEXCITATION", "double_excitation", 1), ("TOFFOLI", "toffoli", 0), ("CSWAP", "cswap", 0),
    ("CCZ", "CCZ", 0), ("CONTROLLEDPHASESHIFT", "controlledphaseshift", 1),
]


def _reference(name, angles):
    entry = gatemats.double_mat_dict(name)
    if callable(entry):
        entry = entry(QTensor(np.array([angles], dtype=np.float64), dtype=kfloat64))
    return np.asarray(entry.to_numpy() if hasattr(entry, "to_numpy") else entry).reshape(entry.shape[-2:])


def _table_matrix(name, n_qubits, angles):
    """The gate's full matrix on qubits 0..k-1 with qubit 0 the most significant."""
    # Listing qubits k-1..0 makes the first listed (qubit k-1) the most significant SDK bit.
    g = Gate(name, tuple(range(n_qubits - 1, -1, -1)), tuple(angles))
    out = np.eye(2**n_qubits, dtype=complex)
    for block, targets, ctrls in g.steps():
        out = full(block, targets, n_qubits, ctrls) @ out
    return out


@pytest.mark.parametrize("name,ref_name,k", TABLE)
def test_gate_table_matches_the_runtime_matrices(name, ref_name, k):
    angles = [0.37, -1.21, 2.05][:k]
    want = _reference(ref_name, angles)
    n = int(np.log2(want.shape[0]))
    np.testing.assert_allclose(_table_matrix(name, n, angles), want, atol=1e-12)


def test_multi_qubit_gates_of_any_width():
    # MULTIRZ: exp(-i t/2 Z..Z); MULTI_CONTROL_RZ: RZ under every other wire; RING_CNOT: a CNOT ring.
    t = 0.8
    z3 = np.diag([1, -1, -1, 1, -1, 1, 1, -1]).astype(complex)
    np.testing.assert_allclose(_table_matrix("MULTIRZ", 3, [t]), np.diag(np.exp(-0.5j * t * np.diag(z3))),
                               atol=1e-12)
    want = np.eye(8, dtype=complex)
    want[6:, 6:] = gates._rz(t)
    np.testing.assert_allclose(_table_matrix("MULTI_CONTROL_RZ", 3, [t]), want, atol=1e-12)
    ring = np.eye(8, dtype=complex)
    for c, tq in ((0, 1), (1, 2), (2, 0)):
        ring = full(gates.X, (2 - tq,), 3, (2 - c,)) @ ring
    np.testing.assert_allclose(_table_matrix("RING_CNOT", 3, []), ring, atol=1e-12)


def _state_after(v3_gate_list, n):
    prog = bm3.QProg()
    for g in v3_gate_list:
        prog << g
    m = bm3.CPUQVM()
    m.run(bm3.QProg(bm3.QWeave(n)) << prog)
    return m.result().get_state_vector()


def _random_state_prep(n, rng):
    """Gates preparing a generic state (so control and dagger act on something non-trivial)."""
    out = []
    for q in range(n):
        out += [bm3.RY(q, rng.uniform(0, 3)), bm3.RZ(q, rng.uniform(0, 3))]
    return out


@pytest.mark.parametrize("make,block,qubits,controls", [
    (lambda: bm3.RY(2, 0.7).control(0), gates._ry(0.7), (2,), (0,)),
    (lambda: bm3.RX(0, 1.1).control([1, 3]), gates._rx(1.1), (0,), (1, 3)),
    (lambda: bm3.U3(1, 0.3, 0.5, 0.9).dagger(), gates._u3(0.3, 0.5, 0.9).conj().T, (1,), ()),
    (lambda: bm3.CNOT(3, 1).control(2).dagger(), gates.X, (1,), (3, 2)),
    (lambda: bm3.U2(2, 0.0, np.pi), gates.H, (2,), ()),
    (lambda: bm3.SWAP(0, 3).control([1]), gates.SWAP, (0, 3), (1,)),
    (lambda: bm3.CZ(3, 0), gates.Z, (0,), (3,)),
])
@pytest.mark.parametrize("host_limit", [0, sim.HOST_MAX_QUBITS], ids=["kernels", "host"])
def test_controlled_and_daggered_gates_against_dense(make, block, qubits, controls, host_limit, monkeypatch):
    # Narrow states are advanced on the host, wider ones by the core's kernels: both against dense.
    monkeypatch.setattr(sim, "HOST_MAX_QUBITS", host_limit)
    rng = np.random.default_rng(3)
    n = 4
    prep = _random_state_prep(n, rng)
    before = _state_after(prep, n)
    after = _state_after(prep + [make()], n)
    np.testing.assert_allclose(after, full(block, qubits, n, controls) @ before, atol=1e-12)


def _ladder(qubits, middle):
    """CNOTs down ``qubits``, ``middle``, the CNOTs back: the way a Z product's rotation is written."""
    down = [Gate("CNOT", (a, b)) for a, b in zip(qubits, qubits[1:])]
    return down + [middle] + down[::-1]


@pytest.mark.parametrize("ops,fused_steps", [
    (_ladder((0, 1), Gate("RZ", (1,), (0.7,))), 1),  # a ZZ rotation
    (_ladder((3, 0, 2), Gate("U1", (2,), (1.3,))), 1),  # a three-qubit term
    (_ladder((1, 2), Gate("RZZ", (1, 2), (0.9,))), 1),  # the control already on the diagonal
    (_ladder((0, 1, 2, 3, 4), Gate("RZ", (4,), (0.4,))), 3),  # wider than a fused diagonal may grow
    (_ladder((0, 1), Gate("RX", (1,), (0.7,))), 3),  # not diagonal: kept
    ([Gate("CNOT", (0, 1)), Gate("RZ", (1,), (0.5,)), Gate("CNOT", (2, 1))], 3),  # different CNOTs
    ([Gate("CNOT", (0, 1)), Gate("RZ", (2,), (0.5,)), Gate("CNOT", (0, 1))], 3),  # diagonal off the target
    (_ladder((0, 1), Gate("RZ", (1,), (0.6,)).with_controls((2,))), 3),  # a controlled middle
    # folded diagonals in a row merge while they stay on four qubits
    (_ladder((0, 1), Gate("RZ", (1,), (0.7,))) + _ladder((3, 2), Gate("RZ", (2,), (0.2,))), 1),
    (_ladder((0, 1), Gate("RZ", (1,), (0.7,))) + _ladder((1, 4), Gate("RZ", (4,), (1.1,))), 1),
    (_ladder((0, 1), Gate("RZ", (1,), (0.7,))) + _ladder((2, 3), Gate("RZ", (3,), (0.2,)))
     + _ladder((4, 0), Gate("RZ", (0,), (0.5,))), 2),
])
def test_cnot_conjugated_diagonals_fold_into_one_and_keep_the_state(ops, fused_steps, monkeypatch):
    # The kernel road folds them; the state must be the dense product of the gates as written.
    monkeypatch.setattr(sim, "HOST_MAX_QUBITS", 0)
    n = 5
    steps = [step for op in ops for step in op.steps()]
    assert len(fusion.fuse_cnot_diagonals(steps)) == fused_steps
    prep = _random_state_prep(n, np.random.default_rng(8))
    before = _state_after(prep, n)
    want = before
    for block, qubits, controls in steps:
        want = full(block, qubits, n, controls) @ want
    np.testing.assert_allclose(_state_after(prep + ops, n), want, atol=1e-12)


def test_circuit_control_and_dagger_give_new_exact_forms():
    rng = np.random.default_rng(5)
    n = 3
    circuit = bm3.QWeave()
    circuit << bm3.H(1) << bm3.RY(1, 0.4) << bm3.CNOT(1, 2) << bm3.RZ(2, 1.3)
    u = np.eye(8, dtype=complex)
    for block, qs, cs in ((gates.H, (1,), ()), (gates._ry(0.4), (1,), ()), (gates.X, (2,), (1,)),
                          (gates._rz(1.3), (2,), ())):
        u = full(block, qs, n, cs) @ u
    prep = _random_state_prep(n, rng)
    before = _state_after(prep, n)
    controlled = circuit.control(0)
    assert len(circuit) == 4 and controlled is not circuit
    ctrl_u = np.eye(8, dtype=complex)
    ctrl_u[np.ix_([1, 3, 5, 7], [1, 3, 5, 7])] = u[np.ix_([1, 3, 5, 7], [1, 3, 5, 7])]
    got = _state_after(prep + [controlled], n)
    np.testing.assert_allclose(got, ctrl_u @ before, atol=1e-12)
    got = _state_after(prep + [circuit, circuit.dagger()], n)
    np.testing.assert_allclose(got, before, atol=1e-12)


@pytest.mark.parametrize("make", [
    lambda: bm3.CNOT(1, 1), lambda: bm3.CZ(2, 2), lambda: bm3.RX(1, 0.2).control(1),
    lambda: bm3.RX(1, 0.2).control([0, 1]), lambda: bm3.SWAP(0, 0),
])
def test_a_control_that_is_also_a_target_is_refused(make):
    with pytest.raises(ValueError):
        make()


@pytest.mark.parametrize("angle", [0.3, np.float64(0.3), np.float32(0.25), np.int64(2), 3, np.array(0.5)])
def test_angles_accept_python_and_numpy_scalars(angle):
    m = bm3.CPUQVM()
    m.run(bm3.QProg() << bm3.RX(0, angle))
    np.testing.assert_allclose(m.result().get_state_vector(), gates._rx(float(angle)) @ zero_state(1), atol=1e-7)


@pytest.mark.parametrize("bad", ["0.3", 1j, None, True])
def test_bad_angles_raise_type_error(bad):
    with pytest.raises(TypeError):
        bm3.RX(0, bad)


@pytest.mark.parametrize("bad,exc", [("0", TypeError), (1.5, TypeError), (True, TypeError), (-1, ValueError),
                                     (np.True_, TypeError), (np.int64(-1), ValueError), (bm.Qubit(-2), ValueError)])
def test_bad_qubits_raise(bad, exc):
    with pytest.raises(exc):
        bm.RX(bad, 0.1)
    with pytest.raises(exc):
        bm3.CNOT(0, bad)


@pytest.mark.parametrize("operand", [np.int64(2), np.uint8(2), bm.Qubit(2)])
def test_numpy_integers_and_handles_name_their_index(operand):
    assert bm.RX(operand, 0.1).qubits == (2,) and bm.CNOT(0, operand).qubits == (0, 2)
    assert type(bm.CNOT(operand, 0).qubits[0]) is int


def test_four_term_shift_rule_is_exact_for_a_controlled_ry():
    # H on the control, CRY(theta), <X> of the control = cos(theta/2): a function of the form
    # a + b cos(t/2) + c sin(t/2) + d cos t + e sin t, whose derivative the four-term rule gives exactly.
    from pybelmora3.hamiltonian import PauliOperator

    def f(theta):
        prog = bm3.QProg() << bm3.H(0) << bm3.RY(1, theta).control(0)
        return bm3.expval_pauli_operator(prog, PauliOperator({"X0": 1}))

    theta = 0.83
    assert f(theta) == pytest.approx(np.cos(theta / 2), abs=1e-12)
    s1, s2 = np.pi / 2, 3 * np.pi / 2
    c1, c2 = (np.sqrt(2) + 1) / (4 * np.sqrt(2)), (np.sqrt(2) - 1) / (4 * np.sqrt(2))
    grad = c1 * (f(theta + s1) - f(theta - s1)) - c2 * (f(theta + s2) - f(theta - s2))
    assert grad == pytest.approx(-0.5 * np.sin(theta / 2), abs=1e-12)


def _tiny_cases():
    """Every table gate of up to four qubits on 4 qubits, listed high to low (so the first listed
    is not the lowest), plain, daggered and under one extra control when a qubit is left."""
    n = 4
    for name, _, k in TABLE + [("MULTIRZ", None, 1), ("MULTI_CONTROL_RZ", None, 1), ("RING_CNOT", None, 0)]:
        width = gates.GATES[name].wires or 3
        qubits = tuple(range(width - 1, -1, -1)) if width < n else (1, 3, 0, 2)
        angles = tuple([0.37, -1.21, 2.05][:k])
        yield pytest.param(Gate(name, qubits, angles), id=name)
        yield pytest.param(Gate(name, qubits, angles, dagger=True), id=name + "-dagger")
        if width < n:
            yield pytest.param(Gate(name, qubits, angles, controls=(n - 1,)), id=name + "-controlled")
    prep = np.linalg.qr(np.random.default_rng(4).normal(size=(4, 4)) + 0j)[0]
    yield pytest.param(bm3.Encode().amplitude_encode([2, 0], prep[:, 0]).get_circuit(), id="amplitude-encode")


@pytest.mark.parametrize("op", list(_tiny_cases()))
def test_narrow_programs_agree_with_the_kernels_and_dense(op, monkeypatch):
    # At most four qubits run in the stand-in's native engine (table gates read off their records,
    # others through their compact forms, one-qubit blocks waiting on their qubit); the kernels and
    # the dense product of the gate's steps are the references. The gate comes twice, first
    # straight after a product state, then after an entangled one.
    n = 4
    rng = np.random.default_rng(9)
    prep = _random_state_prep(n, rng)
    entangle = [bm3.CNOT(0, 1), bm3.CNOT(2, 3), bm3.CZ(1, 2)]
    program = prep + [op] + entangle + [op] + [bm3.RX(q, 0.4 + q) for q in range(n)]
    state = zero_state(n)
    for item in program:
        for g in (item._ops if hasattr(item, "_ops") else [item]):
            for block, targets, ctrls in g.steps():
                state = full(block, targets, n, ctrls) @ state
    narrow = _state_after(program, n)
    monkeypatch.setattr(sim, "HOST_MAX_QUBITS", 0)
    kernels = _state_after(program, n)
    np.testing.assert_allclose(narrow, state, atol=1e-12)
    np.testing.assert_allclose(kernels, state, atol=1e-12)


@pytest.mark.parametrize("call, error", [
    (lambda e: tiny.run([], 0), ValueError),
    (lambda e: tiny.run([], 5), ValueError),
    (lambda e: tiny.run([Gate("CNOT", (0, 3))], 2), ValueError),
    (lambda e: tiny.run([object()], 2), AttributeError),
    (lambda e: e.one("H", -1), ValueError),
    (lambda e: e.one("H", 1.0), TypeError),
    (lambda e: bm3.CNOT(1, np.int64(1)), ValueError),
    (lambda e: e.qubit_tuple([0, -1]), ValueError),
    (lambda e: e.qubit_tuple([0, 1.5]), TypeError),
    (lambda e: e.qubit_tuple(3), TypeError),
    (lambda e: e.advance([1, 0, 0], 2, ()), ValueError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((tiny.CTRL, (0,), 2, 0, (1, 0, 0, 1)),)]), ValueError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((tiny.CTRL, (0, 1), 0, 1, (1, 0, 0, 1)),)]), ValueError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((tiny.CTRL, (0,), 0, 0, (1, 0, 0)),)]), TypeError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((tiny.BLOCK, (0, 1), (0, 1), (), [[1, 0], [0, 1]]),)]), ValueError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((tiny.BLOCK, (0, 1), (0, 0), (), np.eye(4).tolist()),)]), ValueError),
    (lambda e: e.advance([1, 0, 0, 0], 2, [((7, (0,), 0, 0, (1, 0, 0, 1)),)]), ValueError),
])
def test_small_run_engine_refuses_what_it_cannot_run(call, error):
    # The native engine of small runs checks every operand, qubit, block and instruction it is
    # handed: malformed input raises instead of writing outside its amplitudes.
    from _belmora_sim import _engine

    with pytest.raises(error):
        call(_engine)
