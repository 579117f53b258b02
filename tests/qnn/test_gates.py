"""Native gate classes: matrices against independent numpy references,
application to batched states, parameters, wires and gradients."""

from functools import reduce

import numpy as np
import pytest
from scipy.linalg import expm

import pytorvane.qnn.vqc as vqc
from pytorvane.backends import global_backend
from pytorvane.dtype import kcomplex128, kfloat32, kfloat64
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import QTensor
from helpers import apply_np, embed

X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1])
I2 = np.eye(2, dtype=complex)
SWAP = np.eye(4)[[0, 2, 1, 3]].astype(complex)


def kron(*ms):
    return reduce(np.kron, ms)


def rotation(generator, theta):
    return expm(-0.5j * theta * generator)


def phase(theta, dim=2):
    return np.diag([1] * (dim - 1) + [np.exp(1j * theta)])


def controlled(u, n_controls=1):
    d = u.shape[0]
    out = np.eye(d << n_controls, dtype=complex)
    out[-d:, -d:] = u
    return out


def plane(theta, dim, i, j):
    k = np.zeros((dim, dim))
    k[i, j], k[j, i] = -1, 1
    return expm(0.5 * theta * k)




def ring(n):
    pairs = [(i, (i + 1) % n) for i in range(n if n > 2 else 1)]
    return reduce(lambda acc, p: embed(controlled(X), list(p), n) @ acc, pairs, np.eye(2**n))


def multi_controlled_x(values):
    n = len(values) + 1
    out = np.zeros((2**n, 2**n))
    for b in range(2**n):
        bits = [(b >> (n - 1 - w)) & 1 for w in range(n)]
        out[b ^ 1 if bits[:-1] == list(values) else b, b] = 1
    return out


# class name -> (wire count, parameter columns, reference matrix of one parameter row)
REFERENCE = {
    "PauliX": (1, 0, lambda: X), "PauliY": (1, 0, lambda: Y), "PauliZ": (1, 0, lambda: Z),
    "I": (1, 0, lambda: I2), "Hadamard": (1, 0, lambda: (X + Z) / np.sqrt(2)),
    "S": (1, 0, lambda: phase(np.pi / 2)), "T": (1, 0, lambda: phase(np.pi / 4)),
    "SDG": (1, 0, lambda: phase(-np.pi / 2)), "TDG": (1, 0, lambda: phase(-np.pi / 4)),
    "X1": (1, 0, lambda: rotation(X, np.pi / 2)), "Y1": (1, 0, lambda: rotation(Y, np.pi / 2)),
    "Z1": (1, 0, lambda: rotation(Z, np.pi / 2)),
    "RX": (1, 1, lambda t: rotation(X, t)), "RY": (1, 1, lambda t: rotation(Y, t)),
    "RZ": (1, 1, lambda t: rotation(Z, t)), "PhaseShift": (1, 1, phase), "U1": (1, 1, phase),
    "U2": (1, 2, lambda f, lam: np.array([[1, -np.exp(1j * lam)], [np.exp(1j * f), np.exp(1j * (f + lam))]])
           / np.sqrt(2)),
    "U3": (1, 3, lambda t, f, lam: phase(f) @ rotation(Y, t) @ phase(lam)),
    "Rot": (1, 3, lambda f, t, w: rotation(Z, w) @ rotation(Y, t) @ rotation(Z, f)),
    "CNOT": (2, 0, lambda: controlled(X)), "CY": (2, 0, lambda: controlled(Y)), "CZ": (2, 0, lambda: controlled(Z)),
    "SWAP": (2, 0, lambda: SWAP), "iSWAP": (2, 0, lambda: expm(0.25j * np.pi * (kron(X, X) + kron(Y, Y)))),
    "CRX": (2, 1, lambda t: controlled(rotation(X, t))), "CRY": (2, 1, lambda t: controlled(rotation(Y, t))),
    "CRZ": (2, 1, lambda t: controlled(rotation(Z, t))), "CR": (2, 1, lambda t: phase(t, 4)),
    "RXX": (2, 1, lambda t: rotation(kron(X, X), t)), "RYY": (2, 1, lambda t: rotation(kron(Y, Y), t)),
    "RZZ": (2, 1, lambda t: rotation(kron(Z, Z), t)), "RZX": (2, 1, lambda t: rotation(kron(Z, X), t)),
    "IsingXX": (2, 1, lambda t: rotation(kron(X, X), t)), "IsingYY": (2, 1, lambda t: rotation(kron(Y, Y), t)),
    "IsingZZ": (2, 1, lambda t: rotation(kron(Z, Z), t)),
    "IsingXY": (2, 1, lambda t: expm(0.25j * t * (kron(X, X) + kron(Y, Y)))),
    "SingleExcitation": (2, 1, lambda t: plane(t, 4, 1, 2)),
    "Toffoli": (3, 0, lambda: controlled(X, 2)), "CCZ": (3, 0, lambda: controlled(Z, 2)),
    "CSWAP": (3, 0, lambda: controlled(SWAP)),
    "DoubleExcitation": (4, 1, lambda t: plane(t, 16, 3, 12)),
    "MultiRZ": (3, 1, lambda t: rotation(kron(Z, Z, Z), t)),
    "ControlledPhaseShift": (3, 1, lambda t: phase(t, 8)),
    "MultiControlledX": (3, 0, lambda: controlled(X, 2)),
    "RING_CNOT": (3, 0, lambda: ring(3)),
}
rng = np.random.default_rng(7)


def make(name, params=None, **kwargs):
    n_wires, k, _ = REFERENCE[name]
    return getattr(vqc, name)(init_params=params, wires=list(range(n_wires)), dtype=kcomplex128, **kwargs)


def reference(name, row):
    return REFERENCE[name][2](*row)


def random_state(batch, n):
    s = rng.normal(size=(batch, 2**n)) + 1j * rng.normal(size=(batch, 2**n))
    return (s / np.linalg.norm(s, axis=1, keepdims=True)).reshape([batch] + [2] * n)


def test_reference_covers_the_gate_table():
    assert set(REFERENCE) == {cls.__name__ for cls in global_backend.op_class_dict().values()}


@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_matrix_and_its_dagger_match_the_reference(name):
    _, k, _ = REFERENCE[name]
    row = rng.uniform(-np.pi, np.pi, size=k)
    gate = make(name, row if k else None)
    assert gate.num_params == k and gate.has_params == bool(k) and gate.name == name.lower()
    expected = reference(name, row)
    np.testing.assert_allclose(gate.matrix.to_numpy().reshape(expected.shape), expected, atol=1e-12)
    dagger = make(name, row if k else None, use_dagger=True)
    np.testing.assert_allclose(dagger.matrix.to_numpy().reshape(expected.shape), expected.conj().T, atol=1e-12)


@pytest.mark.parametrize("name", ["RY", "U3", "ControlledPhaseShift"])
def test_per_row_parameters_give_per_row_matrices(name):
    _, k, _ = REFERENCE[name]
    rows = rng.uniform(-np.pi, np.pi, size=(3, k))
    matrices = make(name, rows).matrix.to_numpy()
    assert matrices.shape[0] == 3
    for row, matrix in zip(rows, matrices):
        np.testing.assert_allclose(matrix, reference(name, row), atol=1e-12)


@pytest.mark.parametrize(
    "values, wires", [([0, 1], [2, 0, 1]), ([1, 0, 0], [3, 1, 0, 2]), ([0], [1, 0])]
)
def test_multi_controlled_x_control_values(values, wires):
    gate = vqc.MultiControlledX(wires=wires, control_values=values, dtype=kcomplex128)
    np.testing.assert_allclose(gate.matrix.to_numpy(), multi_controlled_x(values))
    assert gate.hyper_parameters == {"control_values": values}


@pytest.mark.parametrize("n", [2, 4])
def test_ring_cnot_on_other_wire_counts(n):
    gate = vqc.RING_CNOT(wires=list(range(n)), dtype=kcomplex128)
    np.testing.assert_allclose(gate.matrix.to_numpy(), ring(n))


@pytest.mark.parametrize(
    "name, wires, n, batch, per_row",
    [
        ("Hadamard", [2], 3, 1, False),
        ("RX", [1], 2, 3, True),
        ("CNOT", [2, 0], 3, 2, False),
        ("CRY", [3, 1], 4, 2, True),
        ("Toffoli", [0, 3, 1], 4, 1, False),
        ("U3", [0], 1, 2, False),
        ("MultiRZ", [4, 0, 2], 5, 2, True),
        ("DoubleExcitation", [1, 3, 0, 2], 4, 2, False),
    ],
)
def test_application_to_a_batched_state(name, wires, n, batch, per_row):
    _, k, _ = REFERENCE[name]
    rows = rng.uniform(-np.pi, np.pi, size=(batch if per_row else 1, k))
    gate = getattr(vqc, name)(init_params=rows if k else None, wires=wires, dtype=kcomplex128)
    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.reset_states(batch)
    state = random_state(batch, n)
    qm.states = QTensor(state)
    gate(q_machine=qm)
    matrices = np.stack([reference(name, row) for row in rows]) if k else reference(name, [])
    np.testing.assert_allclose(qm.states.to_numpy(), apply_np(state, matrices, wires), atol=1e-12)


def test_call_time_parameters_override_the_gate_parameters():
    qm = vqc.QEngine(1)
    gate = vqc.RY(init_params=0.1, wires=0)
    gate(params=np.pi, q_machine=qm)
    np.testing.assert_allclose(qm.states.to_numpy().ravel(), [0, 1], atol=1e-6)
    np.testing.assert_allclose(gate.params.to_numpy(), [[0.1]])


@pytest.mark.parametrize(
    "gate, given, shape",
    [
        (vqc.RX, 0.5, [1, 1]),
        (vqc.RX, [0.1, 0.2, 0.3], [3, 1]),
        (vqc.RX, np.float32(2.0), [1, 1]),
        (vqc.U3, [0.1, 0.2, 0.3], [1, 3]),
        (vqc.U2, np.zeros((4, 2)), [4, 2]),
        (vqc.RX, "0-d tensor", [1, 1]),
    ],
)
def test_parameter_forms(gate, given, shape):
    if isinstance(given, str):
        given = QTensor(np.array(0.5, dtype=np.float32))
    params = gate(init_params=given, wires=0).params
    assert isinstance(params, QTensor) and params.shape == shape and params.dtype == kfloat32


def test_parameter_ownership():
    given = QTensor(np.array([[0.5]], dtype=np.float32), requires_grad=True)
    kept = vqc.RX(init_params=given, wires=0)
    assert kept.params is given and kept.parameters() == []

    trained = vqc.RX(init_params=given, trainable=True, wires=0)
    assert isinstance(trained.params, Parameter) and trained.parameters() == [trained.params]
    assert trained.params.requires_grad and trained.params.shape == [1, 1]

    drawn = vqc.Rot(has_params=True, trainable=True, wires=0, dtype=kcomplex128)
    values = drawn.params.to_numpy()
    assert drawn.params.dtype == kfloat64 and values.shape == (1, 3)
    assert ((values >= 0) & (values <= 2 * np.pi)).all()

    assert vqc.RX(wires=0).params is None and vqc.RX(wires=0).has_params is False
    assert vqc.CNOT(has_params=True, wires=[0, 1]).params is None


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: vqc.U3(init_params=[0.1, 0.2], wires=0), ValueError, "3 parameter"),
        (lambda: vqc.RX(init_params=np.zeros((2, 2)), wires=0), ValueError, "1 parameter"),
        (lambda: vqc.RX(init_params="0.5", wires=0), ValueError, "Init quantum gate's params"),
        (lambda: vqc.RX(init_params={"a": 1}, wires=0), ValueError, "Init quantum gate's params"),
        (lambda: vqc.CNOT(wires=[0]), ValueError, "2 wire"),
        (lambda: vqc.CNOT(wires=[1, 1]), ValueError, "distinct"),
        (lambda: vqc.RX(wires=-1), ValueError, "non-negative"),
        (lambda: vqc.MultiRZ(wires=[]), ValueError, "at least 1"),
        (lambda: vqc.MultiControlledX(wires=[0, 1], control_values=[2]), ValueError, "control_values"),
        (lambda: vqc.MultiControlledX(wires=[0, 1, 2], control_values=[1]), ValueError, "control_values"),
        (lambda: vqc.RX(wires=0, colour="red"), TypeError, "unexpected keyword argument 'colour'"),
        (lambda: vqc.RX(wires="0"), TypeError, "Argument 'wires'"),
    ],
)
def test_refused_construction(make, error, text):
    with pytest.raises(error, match=text):
        make()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda qm: vqc.RX(wires=0)(q_machine=qm), "has no parameters"),
        (lambda qm: vqc.Hadamard(wires=0)(params=0.5, q_machine=qm), "takes no parameters"),
        (lambda qm: vqc.Hadamard()(q_machine=qm), "has no wires"),
        (lambda qm: vqc.Hadamard(wires=0)(), "q_machine="),
        (lambda qm: vqc.CNOT(wires=[0, 2])(q_machine=qm), "acts on wire 2"),
        (lambda qm: vqc.RX(init_params=[0.1, 0.2, 0.3], wires=0)(q_machine=qm),
         r"^Quantum operator \[rx\] 's matrix batch_size is 3, QEngine's states batch_size is 1\.\n"
         r"At the beginning of the forward function , use QEngine.reset_states\(batch_size: int\) \. $"),
    ],
)
def test_refused_calls_leave_state_and_history(call, text):
    qm = vqc.QEngine(2)
    qm.set_save_op_history_flag(True)
    before = qm.states
    with pytest.raises(ValueError, match=text):
        call(qm)
    assert qm.states is before and qm.op_history == [] and qm.total_params == 0


def test_wires_are_normalised_to_a_list():
    assert vqc.CNOT(wires=(1, 0)).wires == [1, 0]
    assert vqc.RX(wires=np.int64(2)).wires == [2] and vqc.RX(wires=2).num_wires == 1


def test_to_the_cpu_keeps_the_gate():
    gate = vqc.RX(init_params=0.2, wires=0)
    assert gate.to(gate.backend) is gate and gate.backend == vqc.QEngine(1).backend


def loss(gate_name, rows, wires, n, weights, state):
    """Re <w, U psi> for the gate applied with ``rows``."""
    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.reset_states(state.shape[0])
    qm.states = QTensor(state)
    getattr(vqc, gate_name)(wires=wires, dtype=kcomplex128)(params=rows, q_machine=qm)
    return (qm.states * weights).sum().real()


@pytest.mark.parametrize(
    "name, wires", [("RX", [1]), ("CRZ", [1, 0]), ("IsingXY", [0, 1]), ("U2", [0]), ("Rot", [1]), ("MultiRZ", [0, 1])]
)
def test_gradients_reach_the_parameters(name, wires):
    k = REFERENCE[name][1]
    values = rng.uniform(-np.pi, np.pi, size=(2, k))
    state = random_state(2, 2)
    weights = QTensor(rng.normal(size=state.shape) + 1j * rng.normal(size=state.shape))
    rows = QTensor(values, requires_grad=True)
    loss(name, rows, wires, 2, weights, state).backward()
    eps = 1e-6
    numeric = np.zeros_like(values)
    for index in np.ndindex(values.shape):
        shift = np.zeros_like(values)
        shift[index] = eps
        up = loss(name, QTensor(values + shift), wires, 2, weights, state).item()
        down = loss(name, QTensor(values - shift), wires, 2, weights, state).item()
        numeric[index] = (up - down) / (2 * eps)
    np.testing.assert_allclose(rows.grad.to_numpy(), numeric, atol=1e-6)


@pytest.mark.parametrize("seed", range(4))
def test_random_circuit_on_a_double_precision_machine_matches_numpy(seed):
    # Gates keep their default single-precision dtype; the machine's precision
    # decides the matrices they apply.
    local = np.random.default_rng(seed)
    n, batch = 4, 2
    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.reset_states(batch)
    state = np.zeros([batch] + [2] * n, dtype=complex)
    state[(slice(None),) + (0,) * n] = 1
    for _ in range(30):
        name = local.choice(sorted(REFERENCE))
        n_wires, k, ref = REFERENCE[name]
        wires = [int(w) for w in local.permutation(n)[:n_wires]]
        row = local.uniform(-np.pi, np.pi, size=k)
        gate = getattr(vqc, name)(init_params=row if k else None, wires=wires, use_dagger=bool(local.integers(2)))
        gate(q_machine=qm)
        if k:
            row = gate.params.to_numpy().astype(np.float64).reshape(-1)
        u = ref(*row)
        state = apply_np(state, u.conj().T if gate.use_dagger else u, wires)
    np.testing.assert_allclose(qm.states.to_numpy(), state, rtol=0, atol=1e-12)
