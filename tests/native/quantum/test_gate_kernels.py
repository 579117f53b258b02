"""Gate, probability and Pauli-expectation operations of the native backend,
against a dense numpy reference (the gate's full 2^n matrix times the state)
and torch autograd for gradients."""

from functools import reduce

import numpy as np
import pytest
import torch

from pytorvane.dtype import kcomplex64, kcomplex128, kfloat64
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend as Backend
from pytorvane.qnn.vqc.common.utils import _axis_orders
from pytorvane.tensor import QTensor

X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1])
I2 = np.eye(2, dtype=complex)
PAULI = {"X": X, "Y": Y, "Z": Z, "I": I2}
DTYPES = [(np.complex64, 1e-5), (np.complex128, 1e-12)]


def rand_state(batch, n, dtype=np.complex128, seed=0):
    rng = np.random.default_rng(seed)
    psi = rng.standard_normal((batch, 2 ** n)) + 1j * rng.standard_normal((batch, 2 ** n))
    psi /= np.linalg.norm(psi, axis=1, keepdims=True)
    return psi.astype(dtype).reshape([batch] + [2] * n)


def rand_unitary(d, seed=1, batch=None):
    rng = np.random.default_rng(seed)
    shape = (d, d) if batch is None else (batch, d, d)
    q, _ = np.linalg.qr(rng.standard_normal(shape) + 1j * rng.standard_normal(shape))
    return q


def full_matrix(u, wires, n, ctrls=()):
    """The 2^n matrix of ``u`` on ``wires`` (wires[0] its most significant
    bit) controlled by ``ctrls`` (value 1); wire 0 the most significant bit."""
    N = 2 ** n
    out = np.zeros((N, N), dtype=complex)
    k = len(wires)
    for col in range(N):
        bits = [(col >> (n - 1 - w)) & 1 for w in range(n)]
        if not all(bits[c] for c in ctrls):
            out[col, col] = 1
            continue
        j = sum(bits[w] << (k - 1 - i) for i, w in enumerate(wires))
        for r in range(2 ** k):
            row_bits = list(bits)
            for i, w in enumerate(wires):
                row_bits[w] = (r >> (k - 1 - i)) & 1
            row = sum(b << (n - 1 - w) for w, b in enumerate(row_bits))
            out[row, col] += u[r, j]
    return out


def apply_dense(psi, u, wires, ctrls=()):
    """Reference: every row of ``psi`` times the full matrix (per-row ``u``
    when it has a batch axis)."""
    B, n = psi.shape[0], psi.ndim - 1
    flat = psi.reshape(B, -1).astype(complex)
    us = u if u.ndim == 3 else np.broadcast_to(u, (B,) + u.shape)
    us = np.broadcast_to(us, (B,) + us.shape[-2:])
    return np.stack([full_matrix(us[b], wires, n, ctrls) @ flat[b] for b in range(B)]).reshape(psi.shape)


def arr(t):
    return np.array(t.to_numpy())


def rotation(axis, theta):
    g = PAULI[axis.upper()]
    return np.cos(theta / 2) * I2 - 1j * np.sin(theta / 2) * g


def bmm_call(mat, state, wires, name="g"):
    n = state.ndim - 1
    to, back = _axis_orders(n, tuple(wires))
    return Backend._apply_unitary_bmm(mat, state, list(to), list(back), [state.shape[0]] + [2] * n, name)


# ---- general and single-qubit routes -------------------------------------------------------


@pytest.mark.parametrize("dtype, tol", DTYPES)
@pytest.mark.parametrize("wires", [[0], [3], [2, 0], [0, 3], [3, 1, 2]])
@pytest.mark.parametrize("mat_batch", [None, 1, 3])
def test_apply_unitary_bmm_matches_dense(dtype, tol, wires, mat_batch):
    psi = rand_state(3, 4, dtype)
    u = rand_unitary(2 ** len(wires), batch=mat_batch).astype(dtype)
    out = bmm_call(QTensor(u), QTensor(psi), wires)
    assert out.shape == list(psi.shape)
    np.testing.assert_allclose(arr(out), apply_dense(psi, u, wires), atol=tol)


@pytest.mark.parametrize("mat_batch, state_batch", [(3, 5), (4, 1)])
def test_apply_unitary_bmm_refuses_a_foreign_batch(mat_batch, state_batch):
    psi, u = rand_state(state_batch, 2), rand_unitary(2, batch=mat_batch)
    with pytest.raises(ValueError) as info:
        bmm_call(QTensor(u), QTensor(psi), [1], name="RX")
    assert str(info.value) == (
        f"Quantum operator [RX] 's matrix batch_size is {mat_batch}, QEngine's states batch_size is {state_batch}"
        ".\nAt the beginning of the forward function , use QEngine.reset_states(batch_size: int) . ")


@pytest.mark.parametrize("bad", ["wire", "matrix"])
def test_apply_unitary_bmm_refuses_what_does_not_fit_the_state(bad):
    psi = QTensor(rand_state(2, 2))
    mat = QTensor(rand_unitary(8 if bad == "matrix" else 2))
    to, back = ([0, 3, 1, 2], [0, 2, 3, 1]) if bad == "wire" else ([0, 1, 2], [0, 1, 2])
    before = arr(psi)
    with pytest.raises((ValueError, IndexError)):
        Backend._apply_unitary_bmm(mat, psi, to, back, [2, 2, 2], "g")
    np.testing.assert_array_equal(arr(psi), before)


@pytest.mark.parametrize("dtype, tol", DTYPES)
@pytest.mark.parametrize("wire", [0, 2])
@pytest.mark.parametrize("mat_batch", [None, 1, 4])
def test_apply_1q_gate(dtype, tol, wire, mat_batch):
    psi = rand_state(4, 3, dtype)
    u = rand_unitary(2, batch=mat_batch).astype(dtype)
    out = Backend._apply_1q_gate(QTensor(psi), QTensor(u), wire)
    np.testing.assert_allclose(arr(out), apply_dense(psi, u, [wire]), atol=tol)
    ctrl = Backend.apply_1q_gate_forward(QTensor(psi), QTensor(u[..., :, :] if mat_batch != 4 else u[:1]),
                                         wire, [(wire + 1) % 3])
    ref_u = u if mat_batch != 4 else u[:1]
    np.testing.assert_allclose(arr(ctrl), apply_dense(psi, ref_u, [wire], [(wire + 1) % 3]), atol=tol)


def test_gate_gradients_reach_state_and_matrix():
    psi, u = rand_state(2, 3), rand_unitary(4, batch=2)
    s, m = QTensor(psi, requires_grad=True), QTensor(u, requires_grad=True)
    out = bmm_call(m, s, [2, 0])
    (Backend.square_sum(Backend.real(out), Backend.imag(out)) * QTensor(np.arange(16.0).reshape(2, 8))
     .reshape([2, 2, 2, 2])).sum().backward()

    ts, tm = torch.tensor(psi, requires_grad=True), torch.tensor(u, requires_grad=True)
    # Reference built by torch: the dense matrix of each row's u, entry by entry.
    rows = []
    for b in range(2):
        cols = [torch.tensor(full_matrix(np.eye(4)[:, [j]] @ np.eye(4)[[l], :], [2, 0], 3)) * tm[b, j, l]
                for j in range(4) for l in range(4)]
        rows.append(sum(cols) @ ts[b].reshape(8))
    ref = torch.stack(rows)
    (ref.abs() ** 2 * torch.arange(16.0, dtype=torch.float64).reshape(2, 8)).sum().backward()
    np.testing.assert_allclose(arr(s.grad), ts.grad.numpy(), atol=1e-10)
    np.testing.assert_allclose(arr(m.grad), tm.grad.numpy(), atol=1e-10)


# ---- fused rotations and CNOTs ----------------------------------------------------------------


@pytest.mark.parametrize("dtype, tol", DTYPES)
@pytest.mark.parametrize("axis", ["x", "y", "z"])
@pytest.mark.parametrize("target, ctrls", [(0, []), (3, []), (3, [0]), (0, [3]), (1, [0, 2])])
@pytest.mark.parametrize("controlled", [False, True])
def test_rotation_kernels(dtype, tol, axis, target, ctrls, controlled):
    psi = rand_state(2, 4, dtype)
    op = getattr(Backend, f"bs_1p_{'c' if controlled else ''}r{axis}_forward")
    theta = QTensor(np.array([0.7]))
    out = op(QTensor(psi), theta, target, ctrls)
    assert theta.dtype == kfloat64
    np.testing.assert_allclose(arr(out), apply_dense(psi, rotation(axis, np.float32(0.7)), [target], ctrls),
                               atol=tol)


def test_rotation_gradient_against_finite_differences():
    psi = rand_state(2, 3)
    weights = QTensor(np.random.default_rng(5).standard_normal((2, 8)))

    def loss(value, grad=False):
        theta = QTensor(np.array([value], dtype=np.float32), requires_grad=grad)
        out = Backend.bs_1p_ry_forward(QTensor(psi), theta, 1, [2])
        probs = Backend.square_sum(Backend.real(out), Backend.imag(out)).reshape([2, 8])
        return (probs * weights).sum(), theta

    value, theta = loss(0.3, grad=True)
    value.backward()
    h = 1e-3
    fd = (float(arr(loss(0.3 + h)[0])) - float(arr(loss(0.3 - h)[0]))) / (2 * h)
    np.testing.assert_allclose(float(arr(theta.grad).reshape(-1)[0]), fd, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("dtype, tol", DTYPES)
@pytest.mark.parametrize("target, ctrls", [(0, [3]), (3, [0]), (1, [2]), (2, [0, 3])])
def test_cnot(dtype, tol, target, ctrls):
    psi = rand_state(3, 4, dtype)
    out = Backend.cnot_forward(QTensor(psi), target, ctrls)
    np.testing.assert_allclose(arr(out), apply_dense(psi, X, [target], ctrls), atol=tol)


def test_fused_runs_apply_gate_i_from_ctrls_i_to_targets_i_in_order():
    psi = rand_state(2, 4)
    targets, ctrls = [1, 2, 3, 0], [0, 1, 2, 3]
    thetas = np.array([0.1, 0.2, 0.3, 0.4])
    for axis, op in [("x", Backend.bs_1p_fused_crx_forward), ("y", Backend.bs_1p_fused_cry_forward),
                     ("z", Backend.bs_1p_fused_linear_crz_forward)]:
        ref = psi
        for t, c, th in zip(targets, ctrls, thetas.astype(np.float32)):
            ref = apply_dense(ref, rotation(axis, th), [t], [c])
        out = op(QTensor(psi), QTensor(thetas), targets, ctrls)
        np.testing.assert_allclose(arr(out), ref, atol=1e-6)
    ref = psi
    for t, c in zip(targets, ctrls):
        ref = apply_dense(ref, X, [t], [c])
    np.testing.assert_allclose(arr(Backend.bs_fused_cnot_forward(QTensor(psi), targets, ctrls)), ref, atol=1e-12)


@pytest.mark.parametrize("call", [
    lambda s: Backend.cnot_forward(s, 4, [0]),
    lambda s: Backend.cnot_forward(s, 1, [1]),
    lambda s: Backend.bs_1p_rx_forward(s, QTensor(np.array([0.1])), -1, []),
    lambda s: Backend._apply_1q_gate(s, QTensor(np.eye(2, dtype=complex)), 7),
    lambda s: Backend.bs_fused_cnot_forward(s, [1, 2], [0]),
])
def test_kernels_refuse_bad_wires_and_leave_the_state(call):
    state = QTensor(rand_state(2, 4))
    before = arr(state)
    with pytest.raises((ValueError, IndexError)):
        call(state)
    np.testing.assert_array_equal(arr(state), before)


# ---- probabilities and Pauli expectations ---------------------------------------------------


@pytest.mark.parametrize("wires", [1, [0, 1, 2], [2, 0], [0, 2], [2, 1, 0], [1, 2, 0], [2]])
def test_probs_first_listed_wire_most_significant(wires):
    psi = rand_state(2, 3)
    listed = [wires] if isinstance(wires, int) else wires
    p = np.abs(psi) ** 2
    rest = tuple(w + 1 for w in range(3) if w not in listed)
    ref = p.sum(axis=rest) if rest else p
    kept = sorted(listed)
    ref = np.transpose(ref, [0] + [kept.index(w) + 1 for w in listed]).reshape(2, -1)
    out = arr(Backend.probs(QTensor(psi), 3, wires))
    np.testing.assert_allclose(out, ref, atol=1e-12)
    np.testing.assert_allclose(out.sum(axis=1), 1, atol=1e-12)


def test_marginal_prob_of_every_wire_in_order_is_its_input():
    prob = QTensor(np.full((2, 8), 1 / 8))
    assert Backend.marginal_prob(prob, 3, [0, 1, 2]) is prob


def test_probs_gradient_against_torch():
    psi = rand_state(2, 3)
    s = QTensor(psi, requires_grad=True)
    (Backend.probs(s, 3, [2, 0]) * QTensor(np.arange(8.0).reshape(2, 4))).sum().backward()
    ts = torch.tensor(psi, requires_grad=True)
    ref = (ts.abs() ** 2).sum(dim=2).permute(0, 2, 1).reshape(2, 4)
    (ref * torch.arange(8.0, dtype=torch.float64).reshape(2, 4)).sum().backward()
    np.testing.assert_allclose(arr(s.grad), ts.grad.numpy(), atol=1e-12)


@pytest.mark.parametrize("dtype, tol", DTYPES)
@pytest.mark.parametrize("letters, wires", [(["Z"], [0]), (["X", "Y"], [3, 0]), (["y", "I", "z"], [1, 2, 3])])
def test_exp_pauli(dtype, tol, letters, wires):
    psi = rand_state(3, 4, dtype)
    flat = QTensor(psi.reshape(3, 16))
    obs = {"observables": letters, "wires": wires, "coefficient": [0.5, 0.5]}
    out = arr(Backend.exp_pauli(flat, obs, q_machine=None, measurements=None))
    op = full_matrix(reduce(np.kron, [PAULI[l.upper()] for l in letters]), wires, 4)
    ref = 0.5 * np.einsum("bi,ij,bj->b", psi.reshape(3, 16).conj(), op, psi.reshape(3, 16)).real
    np.testing.assert_allclose(out.reshape(3), ref, atol=tol * 10)


class _Measure:
    def _process_pauli_op_product_cpp(self, q_machine, obs):
        return "fused"

    def _process_pauli_op_product(self, q_machine, obs):
        return "measurement side"


@pytest.mark.parametrize("letters, use_qr, route", [
    (["I", "I"], False, "measurement side"), (["I", "Z"], False, "fused"), (["Z"], True, "measurement side")])
def test_expval_pauli_route(letters, use_qr, route):
    machine = type("M", (), {"use_qr": use_qr})()
    assert Backend.expval_pauli(_Measure(), machine, {"observables": letters}) == route


# ---- rotation matrices --------------------------------------------------------------------------


@pytest.mark.parametrize("dtype, cdtype", [(np.float32, kcomplex64), (np.float64, kcomplex128)])
def test_rotation_matrices(dtype, cdtype):
    theta = np.array([[0.0], [np.pi], [0.4]], dtype=dtype)
    ry, crz = Backend.ry_matrix(QTensor(theta)), Backend.crz_matrix(QTensor(theta))
    assert ry.dtype == cdtype and crz.dtype == cdtype
    tol = 1e-6 if dtype == np.float32 else 1e-12
    for b, t in enumerate(theta[:, 0].astype(np.float64)):
        np.testing.assert_allclose(arr(ry)[b], rotation("y", t), atol=tol)
        np.testing.assert_allclose(arr(crz)[b], full_matrix(rotation("z", t), [1], 2, [0]), atol=tol)
    assert Backend.ry_matrix(QTensor(np.array([0.3]))).shape == [2, 2]
    assert Backend.crz_matrix(QTensor(np.array([0.3]))).shape == [1, 4, 4]
