"""Reduced density matrices, partial trace, purity, Meyer-Wallach measure,
entropy and mutual information against dense numpy references."""

import string
import sys
import types

import numpy as np
import pytest

import pytorvane.qnn.vqc as vqc
from pytorvane.dtype import kcomplex64, kcomplex128
from pytorvane.qnn.vqc.common import qreadout
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.qreadout import qstats
from pytorvane.qnn.vqc.common.qreadout.qstats import (
    vqc_density_matrix,
    vqc_densitymatrixfromqstate,
    vqc_meyer_wallach_measure,
    vqc_mutal_info,
    vqc_partial_trace,
    vqc_purity,
    vqc_var_measure,
    vqc_vn_entropy,
)
from pytorvane.tensor import QTensor

DTYPES = [(np.complex64, 1e-5), (np.complex128, 1e-12)]


# ---- states and numpy references -----------------------------------------------------


def random_states(rng, batch, n, np_dtype=np.complex128):
    psi = rng.normal(size=(batch, 2**n)) + 1j * rng.normal(size=(batch, 2**n))
    psi /= np.linalg.norm(psi, axis=1, keepdims=True)
    return psi.reshape([batch] + [2] * n).astype(np_dtype)


def product_states(rng, batch, n):
    rows = []
    for _ in range(batch):
        row = np.ones(1)
        for _ in range(n):
            q = rng.normal(size=2) + 1j * rng.normal(size=2)
            row = np.kron(row, q / np.linalg.norm(q))
        rows.append(row)
    return np.array(rows).reshape([batch] + [2] * n)


def ghz_state(n):
    psi = np.zeros(2**n, dtype=np.complex128)
    psi[0] = psi[-1] = 1 / np.sqrt(2)
    return psi.reshape([1] + [2] * n)


def np_reduced(psi, kept):
    """rho[b, r, c] = sum over the other wires' bits t of psi[b, r, t] conj(psi[b, c, t])."""
    n = psi.ndim - 1
    kept = sorted(kept)
    ket = "".join(string.ascii_lowercase[w] for w in range(n))
    bra = "".join(string.ascii_uppercase[w] if w in kept else string.ascii_lowercase[w] for w in range(n))
    out = "".join(string.ascii_lowercase[w] for w in kept) + "".join(string.ascii_uppercase[w] for w in kept)
    rho = np.einsum(f"z{ket},z{bra}->z{out}", psi, psi.conj())
    return rho.reshape(psi.shape[0], 2 ** len(kept), 2 ** len(kept))


def np_partial_trace(psi, traced):
    """Trace the listed wires out of the full density matrix |psi><psi|."""
    batch, n = psi.shape[0], psi.ndim - 1
    flat = psi.reshape(batch, -1)
    rho = np.einsum("zi,zj->zij", flat, flat.conj()).reshape([batch] + [2] * (2 * n))
    m = n
    for w in sorted(traced, reverse=True):
        rho = np.trace(rho, axis1=1 + w, axis2=1 + m + w)
        m -= 1
    return rho.reshape(batch, 2**m, 2**m)


def np_entropy(psi, kept, base=None):
    evs = np.linalg.eigvalsh(np_reduced(psi, kept))
    evs = evs[evs > 1e-8]
    return -np.sum(evs * np.log(evs)) / (np.log(base) if base else 1)


def np_purity(psi, kept):
    rho = np_reduced(psi, kept)
    return np.einsum("zij,zji->z", rho, rho).real


def np_meyer_wallach(psi):
    n = psi.ndim - 1
    return 2 * (1 - sum(np_purity(psi, [k]) for k in range(n)) / n)


def machine_with(states):
    """A machine holding the given batched numpy states."""
    n = states.ndim - 1
    qm = vqc.QEngine(n, dtype=kcomplex64 if states.dtype == np.complex64 else kcomplex128)
    qm.reset_states(states.shape[0])
    qm.states = QTensor(states)
    return qm


# ---- reduced density matrices and partial trace --------------------------------------


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize(
    "n, indices",
    [(3, [0, 1]), (3, [2, 0]), (3, (1,)), (4, {1, 3}), (3, [0, 1, 2]), (3, []), (1, [0])],
)
def test_density_matrices_match_numpy(n, indices, np_dtype, tol):
    psi = random_states(np.random.default_rng(n), 3, n, np_dtype)
    expected = np_reduced(psi, indices)
    got = vqc_densitymatrixfromqstate(QTensor(psi), indices)
    assert got.shape == list(expected.shape) and got.dtype == machine_with(psi).states.dtype
    np.testing.assert_allclose(got.to_numpy(), expected, atol=tol)
    np.testing.assert_allclose(vqc_density_matrix(machine_with(psi), indices).to_numpy(), expected, atol=tol)
    # The machine variant also takes rows given flat.
    flat = machine_with(psi)
    flat.states = QTensor(psi.reshape(3, -1))
    np.testing.assert_allclose(vqc_density_matrix(flat, indices).to_numpy(), expected, atol=tol)


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize("n, traced", [(3, [0]), (3, [2]), (3, [0, 2]), (3, [2, 1]), (4, [1]), (3, []), (3, [0, 1, 2])])
def test_partial_trace_traces_the_listed_wires(n, traced, np_dtype, tol):
    psi = random_states(np.random.default_rng(10 + n), 2, n, np_dtype)
    expected = np_partial_trace(psi, traced)
    got = vqc_partial_trace(QTensor(psi), traced)
    assert got.shape == [2, 1] + list(expected.shape[1:])
    np.testing.assert_allclose(got.to_numpy()[:, 0], expected, atol=tol)
    kept = [w for w in range(n) if w not in traced]
    np.testing.assert_allclose(
        got.to_numpy()[:, 0], vqc_densitymatrixfromqstate(QTensor(psi), kept).to_numpy(), atol=tol
    )


def test_partial_trace_of_wire_zero_keeps_the_others_in_order():
    # |1 0 1> (wire 0 first): tracing out wire 0 leaves |0 1> on wires 1, 2.
    psi = np.zeros([1, 2, 2, 2], dtype=np.complex128)
    psi[0, 1, 0, 1] = 1
    rho = vqc_partial_trace(QTensor(psi), [0]).to_numpy()[0, 0]
    assert rho[1, 1] == 1 and np.count_nonzero(rho) == 1
    rho = vqc_partial_trace(QTensor(psi), [2]).to_numpy()[0, 0]
    assert rho[2, 2] == 1 and np.count_nonzero(rho) == 1


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda s: vqc_densitymatrixfromqstate(s, [0, 2]), [1, 4, 4]),
        (lambda s: vqc_partial_trace(s, [1]), [1, 1, 4, 4]),
        (lambda s: vqc_density_matrix(machine_with(s.to_numpy()), [1]), [1, 2, 2]),
        (lambda s: vqc_densitymatrixfromqstate(s.reshape([8]), [0, 1, 2]), [8, 8]),
        (lambda s: vqc_partial_trace(s.reshape([8]), []), [1, 8, 8]),
        (lambda s: vqc_density_matrix(types.SimpleNamespace(states=s.reshape([8])), [1]), [2, 2]),
    ],
)
def test_result_shapes_for_one_row(call, shape):
    assert call(QTensor(random_states(np.random.default_rng(1), 1, 3))).shape == shape


def test_one_qubit_unbatched_state():
    psi = QTensor(np.array([0.6, 0.8j]))
    np.testing.assert_allclose(
        vqc_densitymatrixfromqstate(psi, [0]).to_numpy(), np.outer([0.6, 0.8j], [0.6, -0.8j]), atol=1e-12
    )
    pt = vqc_partial_trace(psi, [0])
    assert pt.shape == [1, 1, 1]
    np.testing.assert_allclose(pt.to_numpy(), [[[1.0]]], atol=1e-12)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: vqc_densitymatrixfromqstate(s, [0, 5]),
        lambda s: vqc_densitymatrixfromqstate(s, [0, 0]),
        lambda s: vqc_partial_trace(s, [0, 5]),
        lambda s: vqc_partial_trace(s, [0, 1, 2, 2]),
        lambda s: vqc_density_matrix(machine_with(s.to_numpy()), [3, -1]),
        # Rows must carry one axis per qubit once a wire is traced.
        lambda s: vqc_densitymatrixfromqstate(s.reshape([2, 8]), [0]),
        lambda s: vqc_partial_trace(s[0].reshape([8]), [1]),
        lambda s: vqc_meyer_wallach_measure(s[0].reshape([8])),
        lambda s: vqc_densitymatrixfromqstate(s[0:0], [0]),
    ],
)
def test_invalid_wires_or_layout_raise(call):
    with pytest.raises(ValueError):
        call(QTensor(random_states(np.random.default_rng(2), 2, 3)))


# ---- purity and Meyer-Wallach ------------------------------------------------------------


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize("batch, qubits", [(3, [0, 1]), (2, [2]), (4, [3, 0]), (3, [])])
def test_purity_matches_numpy(batch, qubits, np_dtype, tol):
    psi = random_states(np.random.default_rng(batch), batch, 4, np_dtype)
    got = vqc_purity(QTensor(psi), qubits, 4)
    assert got.shape == [batch]
    np.testing.assert_allclose(got.to_numpy(), np_purity(psi, qubits), atol=tol)


def test_purity_of_one_row_and_whole_system():
    psi = random_states(np.random.default_rng(3), 1, 3)
    got = vqc_purity(QTensor(psi[0]), [1], num_wires=3)
    assert got.shape == [1, 1]
    np.testing.assert_allclose(got.to_numpy()[0], np_purity(psi, [1]), atol=1e-12)
    assert vqc_purity(QTensor(psi), [0, 1, 2], 3) == 1 and type(vqc_purity(QTensor(psi), [2, 1, 0], 3)) is int


def test_purity_rejects_a_wire_past_the_last():
    with pytest.raises(ValueError, match=r"^indice should in range of 0 ~ 2$"):
        vqc_purity(QTensor(random_states(np.random.default_rng(4), 2, 3)), [0, 3], 3)


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda rng: product_states(rng, 3, 4), 0.0),
        (lambda rng: ghz_state(3), 1.0),
        (lambda rng: np.array([[[1, 0], [0, 1]]]) / np.sqrt(2), 1.0),
        (lambda rng: random_states(rng, 3, 4), None),
        (lambda rng: random_states(rng, 1, 2), None),
    ],
)
def test_meyer_wallach_matches_numpy(make, expected, np_dtype, tol):
    psi = make(np.random.default_rng(5)).astype(np_dtype)
    got = vqc_meyer_wallach_measure(QTensor(psi))
    assert got.shape == [psi.shape[0]]
    np.testing.assert_allclose(got.to_numpy(), np_meyer_wallach(psi), atol=tol)
    if expected is not None:
        np.testing.assert_allclose(got.to_numpy(), expected, atol=tol)


def test_meyer_wallach_of_one_unbatched_qubit_is_zero():
    got = vqc_meyer_wallach_measure(QTensor(np.array([0.6, 0.8j])))
    assert got.shape == []
    assert abs(got.item()) < 1e-12


# ---- entropy and mutual information ------------------------------------------------------


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize("base", [None, 2, 10, 0, False])
@pytest.mark.parametrize("indices", [[0], [2, 1], [0, 1, 2, 3], []])
def test_entropy_matches_numpy_summed_over_rows(indices, base, np_dtype, tol):
    psi = random_states(np.random.default_rng(6), 3, 4, np_dtype)
    got = vqc_vn_entropy(machine_with(psi), indices, base=base)
    assert got.shape == []
    expected = np_entropy(psi.astype(np.complex128), indices, base)
    np.testing.assert_allclose(got.item(), expected, atol=10 * tol, rtol=10 * tol)


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize("base", [None, 2])
@pytest.mark.parametrize("a, b", [([0], [1]), ([2], [0]), ([0, 3], [1]), ([], [1, 2])])
def test_mutual_information_matches_numpy(a, b, base, np_dtype, tol):
    psi = random_states(np.random.default_rng(7), 2, 4, np_dtype).astype(np_dtype)
    expected = sum(np_entropy(psi, a, base) + np_entropy(psi, b, base) - np_entropy(psi, a + b, base) for _ in [0])
    got = vqc_mutal_info(machine_with(psi), a, b, base=base)
    np.testing.assert_allclose(got.item(), expected, atol=10 * tol, rtol=10 * tol)


@pytest.mark.parametrize(
    "psi, wires, entropy_bits",
    [
        (np.array([[[1, 0], [0, 1]]]) / np.sqrt(2), [0], 1.0),
        (np.array([[[1, 0], [0, 1]]]) / np.sqrt(2), [0, 1], 0.0),
        (np.tile(ghz_state(3), (4, 1, 1, 1)), [2], 4.0),
        (product_states(np.random.default_rng(8), 2, 3), [0, 2], 0.0),
    ],
)
def test_entropy_of_known_states(psi, wires, entropy_bits):
    qm = machine_with(psi)
    np.testing.assert_allclose(vqc_vn_entropy(qm, wires, base=2).item(), entropy_bits, atol=1e-7)
    np.testing.assert_allclose(vqc_vn_entropy(qm, wires).item(), entropy_bits * np.log(2), atol=1e-7)


def test_bell_pair_mutual_information_is_two_bits():
    qm = machine_with(np.array([[[1, 0], [0, 1]]]) / np.sqrt(2))
    np.testing.assert_allclose(vqc_mutal_info(qm, [0], [1], base=2).item(), 2.0, atol=1e-7)
    np.testing.assert_allclose(vqc_mutal_info(qm, [1], [0]).item(), 2 * np.log(2), atol=1e-7)


@pytest.mark.parametrize("small, counted", [(5e-9, False), (2e-8, True)])
def test_entropy_drops_eigenvalues_up_to_1e_8(small, counted):
    psi = np.array([[[np.sqrt(1 - small), 0], [0, np.sqrt(small)]]])
    expected = -(1 - small) * np.log(1 - small) - (small * np.log(small) if counted else 0)
    np.testing.assert_allclose(vqc_vn_entropy(machine_with(psi), [0]).item(), expected, rtol=1e-6)


@pytest.mark.parametrize("a, b", [([0, 1], [1, 2]), ([2], [2])])
def test_mutual_information_rejects_overlapping_wires(a, b):
    with pytest.raises(ValueError, match=r"^indices for computing mutual information must not overlap\.$"):
        vqc_mutal_info(machine_with(random_states(np.random.default_rng(9), 1, 3)), a, b)


# ---- variance of an observable -----------------------------------------------------------

PAULI = {
    "PauliX": np.array([[0, 1], [1, 0]]),
    "PauliY": np.array([[0, -1j], [1j, 0]]),
    "PauliZ": np.diag([1, -1]),
    "Hadamard": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
    "I": np.eye(2),
}


def np_on_wires(n, factors):
    """The dense operator of ``{wire: 2x2 matrix}`` on n wires, wire 0 most significant."""
    full = np.ones((1, 1))
    for w in range(n):
        full = np.kron(full, factors.get(w, np.eye(2)))
    return full


def np_variance(psi, op):
    flat = psi.reshape(psi.shape[0], -1)
    mean = np.einsum("zi,ij,zj->z", flat.conj(), op, flat).real
    square = np.einsum("zi,ij,zj->z", flat.conj(), op @ op, flat).real
    return (square - mean**2)[:, None]


class ZZ(Observable):
    """A two-wire observable without rotations."""

    _wire_count = 2
    eigvals = property(lambda self: QTensor(np.kron([1.0, -1.0], [1.0, -1.0])))

    def diagonalizing_gates(self):
        return []


@pytest.mark.parametrize("np_dtype, tol", DTYPES)
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize(
    "make_obs, factors",
    [
        (lambda: vqc.PauliX(wires=1), {1: PAULI["PauliX"]}),
        (lambda: vqc.PauliY(wires=0), {0: PAULI["PauliY"]}),
        (lambda: vqc.PauliZ(wires=2), {2: PAULI["PauliZ"]}),
        (lambda: vqc.Hadamard(wires=2), {2: PAULI["Hadamard"]}),
        (lambda: vqc.I(wires=1), {}),
        (lambda: ZZ(wires=[2, 0]), {0: PAULI["PauliZ"], 2: PAULI["PauliZ"]}),
    ],
)
def test_variance_matches_numpy(make_obs, factors, batch, np_dtype, tol):
    psi = random_states(np.random.default_rng(12), batch, 3, np_dtype)
    got = vqc_var_measure(machine_with(psi), make_obs())
    assert got.shape == [batch, 1]
    expected = np_variance(psi.astype(np.complex128), np_on_wires(3, factors))
    np.testing.assert_allclose(got.to_numpy(), expected, atol=10 * tol)


def test_variance_leaves_the_machine_rotated():
    psi = random_states(np.random.default_rng(13), 2, 3)
    qm = machine_with(psi)
    first = vqc_var_measure(qm, vqc.PauliX(wires=1)).to_numpy()
    rotated = np.einsum("ij,zj->zi", np_on_wires(3, {1: PAULI["Hadamard"]}), psi.reshape(2, -1))
    np.testing.assert_allclose(qm.states.to_numpy().reshape(2, -1), rotated, atol=1e-12)
    second = vqc_var_measure(qm, vqc.PauliX(wires=1)).to_numpy()
    np.testing.assert_allclose(second, np_variance(rotated, np_on_wires(3, {1: PAULI["PauliX"]})), atol=1e-12)
    assert not np.allclose(first, second)


@pytest.mark.parametrize("obs", [{"Z0": 1.0}, "Z0", vqc.PauliZ])
def test_variance_needs_an_observable_object(obs):
    qm = machine_with(random_states(np.random.default_rng(14), 1, 2))
    before = qm.states.to_numpy()
    with pytest.raises(ValueError, match=r"^obs should be Observable$"):
        vqc_var_measure(qm, obs)
    np.testing.assert_array_equal(qm.states.to_numpy(), before)


@pytest.mark.parametrize("requires_grad", [False, True])
def test_variance_moves_only_eigenvalues_without_history(monkeypatch, requires_grad):
    class GradZ(ZZ):
        _wire_count = 1
        eigvals = property(lambda self: QTensor([1.0, -1.0], requires_grad=requires_grad))

    monkeypatch.setattr(qstats, "check_same_device", lambda a, b: False)
    psi = random_states(np.random.default_rng(15), 2, 2)
    if requires_grad:
        with pytest.raises(AssertionError):
            vqc_var_measure(machine_with(psi), GradZ(wires=0))
    else:
        expected = np_variance(psi, np_on_wires(2, {0: PAULI["PauliZ"]}))
        np.testing.assert_allclose(vqc_var_measure(machine_with(psi), GradZ(wires=0)).to_numpy(), expected, atol=1e-12)


class FakeCircuit:
    """A recorded tensor-network circuit: remembers the observable dictionaries asked for."""

    def __init__(self, outcome=0.25):
        self.asked, self.outcome = [], outcome

    def variance(self, obs_dict):
        self.asked.append(obs_dict)
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


class FakeTNMachine:
    def __init__(self, states, **attrs):
        self.num_wires = states.ndim - 1
        self._tn_cir = FakeCircuit()
        self._states = states
        self.__dict__.update(attrs)

    def get_states(self):
        return QTensor(self._states)


@pytest.fixture
def tn_modules(monkeypatch):
    """Stand-ins for the tensor-network utilities, imported when a recorded circuit is measured."""

    class RecordingComplete(Exception):
        pass

    utils = types.ModuleType("tn_utils")
    utils.current = None
    utils.RecordingContext = types.SimpleNamespace(current=lambda: utils.current)
    utils._RecordingComplete = RecordingComplete
    utils._compile_bare_from_recording = lambda qm, e: ("compiled", qm, e)
    jax_link = types.ModuleType("jax_link")
    jax_link._to_torch = lambda x: ("torch", x)
    monkeypatch.setitem(sys.modules, "pytorvane.qnn.vqc.tn.common.utils", utils)
    monkeypatch.setitem(sys.modules, "pytorvane.qnn.vqc.tn.torch.jax_link", jax_link)
    return utils


@pytest.mark.parametrize(
    "obs, key",
    [(vqc.PauliX(wires=1), "X1"), (vqc.PauliY(wires=0), "Y0"), (vqc.Hadamard(wires=0), "H0"), (vqc.I(wires=2), "I2"),
     (ZZ(wires=[2, 0]), "Z2")],
)
def test_recorded_circuit_gets_a_one_term_dictionary(tn_modules, obs, key):
    qm = FakeTNMachine(random_states(np.random.default_rng(16), 2, 3), use_mps=False)
    assert vqc_var_measure(qm, obs) == ("torch", 0.25)
    assert qm._tn_cir.asked == [{key: 1.0}]


def test_recorded_circuit_inside_and_at_the_end_of_a_recording(tn_modules):
    qm = FakeTNMachine(random_states(np.random.default_rng(17), 1, 2), use_mps=False)
    done = tn_modules._RecordingComplete()
    qm._tn_cir.outcome = done
    assert vqc_var_measure(qm, vqc.PauliZ(wires=0)) == ("compiled", qm, done)
    tn_modules.current = object()
    qm._tn_cir.outcome = 0.5
    assert vqc_var_measure(qm, vqc.PauliZ(wires=0)) == ("torch", 0.5)
    qm._tn_cir.outcome = ValueError("circuit failed")
    with pytest.raises(ValueError, match="circuit failed"):
        vqc_var_measure(qm, vqc.PauliZ(wires=0))


@pytest.mark.parametrize(
    "attrs, recorded_road",
    [({"use_mps": False}, True), ({"use_mps": True, "_backend_is_jax": True}, True), ({"use_mps": True}, False),
     ({}, False), ({"use_mps": True, "_backend_is_jax": False}, False)],
)
def test_matrix_product_machines_measure_their_first_row(tn_modules, attrs, recorded_road):
    psi = random_states(np.random.default_rng(18), 3, 2)
    qm = FakeTNMachine(psi, **attrs)
    got = vqc_var_measure(qm, vqc.PauliZ(wires=1))
    if recorded_road:
        assert got == ("torch", 0.25)
        return
    assert qm._tn_cir.asked == [] and not isinstance(got, QTensor) and list(got.shape) == [1]
    np.testing.assert_allclose(
        QTensor(got).to_numpy(), np_variance(psi[:1], np_on_wires(2, {1: PAULI["PauliZ"]}))[0], atol=1e-12
    )


# ---- gradients through a circuit ---------------------------------------------------------


def circuit_states(theta):
    """Three entangled qubits from per-row angles theta [B, 3] (complex128)."""
    qm = vqc.QEngine(3, dtype=kcomplex128)
    qm.reset_states(theta.shape[0])
    for w in range(3):
        vqc.RY(wires=w, has_params=True, dtype=kcomplex128)(params=theta[:, [w]], q_machine=qm)
    vqc.CNOT(wires=[0, 1], dtype=kcomplex128)(q_machine=qm)
    vqc.CNOT(wires=[1, 2], dtype=kcomplex128)(q_machine=qm)
    for w in range(3):
        vqc.RX(wires=w, has_params=True, dtype=kcomplex128)(params=theta[:, [(w + 1) % 3]], q_machine=qm)
    return qm


MEASURES = {
    "density matrix": lambda qm: vqc_densitymatrixfromqstate(qm.states, [0, 2]).real()[:, 1, 2].sum(),
    "density matrix, imaginary part": lambda qm: vqc_density_matrix(qm, [1, 2]).imag()[:, 0, 3].sum(),
    "partial trace": lambda qm: vqc_partial_trace(qm.states, [0]).real()[:, 0, 1, 1].sum(),
    "purity": lambda qm: vqc_purity(qm.states, [1], 3).sum(),
    "meyer-wallach": lambda qm: vqc_meyer_wallach_measure(qm.states).sum(),
    "entropy": lambda qm: vqc_vn_entropy(qm, [1], base=2),
    "mutual information": lambda qm: vqc_mutal_info(qm, [0], [2]),
    "variance": lambda qm: vqc_var_measure(qm, vqc.PauliY(wires=1)).sum(),
}


@pytest.mark.parametrize("measure", MEASURES.values(), ids=MEASURES.keys())
def test_gradients_match_finite_differences(measure):
    angles = np.random.default_rng(11).uniform(0.3, 2.8, size=(2, 3))
    theta = QTensor(angles, requires_grad=True)
    measure(circuit_states(theta)).backward()
    eps = 1e-6
    expected = np.zeros_like(angles)
    for idx in np.ndindex(*angles.shape):
        up, down = angles.copy(), angles.copy()
        up[idx] += eps
        down[idx] -= eps
        expected[idx] = (
            measure(circuit_states(QTensor(up))).item() - measure(circuit_states(QTensor(down))).item()
        ) / (2 * eps)
    np.testing.assert_allclose(theta.grad.to_numpy(), expected, atol=1e-6)


def test_aliases_are_the_same_functions_and_exported():
    for name in qstats.__all__:
        assert getattr(vqc, name) is getattr(qstats, name)
    assert qstats.VQC_PartialTrace is vqc_partial_trace and qstats.VQC_VN_Entropy is vqc_vn_entropy
    assert qreadout.VQC_VarMeasure is vqc_var_measure
