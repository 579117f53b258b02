"""The adjoint sweep step of the core against a dense numpy reference: the
gate undone on the ket and on every bra in place, and the Jacobian column
2 Re <bra| du |ket> written after the ket is undone."""

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.tensor import QTensor, permute
from helpers import embed

steps = _core.torvane.adjoint_steps
# Each case runs with the baseline and the AVX2 build of the kernels.
pytestmark = pytest.mark.usefixtures("kernel_set")


def step(ket, bras, u, du, targets, mat_ctrls, jac, column):
    """One gate: a run of length one."""
    steps(ket, bras, [u], [du], targets, mat_ctrls, jac, [column])
RNG = np.random.default_rng(11)


def crandn(*shape):
    return RNG.normal(size=shape) + 1j * RNG.normal(size=shape)


def unitaries(rows, K, diagonal=False):
    """Random unitary [rows, K, K] matrices (gate matrices are unitary; derivatives need not be)."""
    if diagonal:
        return np.stack([np.diag(np.exp(1j * RNG.uniform(0, 6, K))) for _ in range(rows)])
    return np.stack([np.linalg.qr(crandn(K, K))[0] for _ in range(rows)])



def per_row(m, B):
    return np.broadcast_to(m, (B,) + m.shape[-2:]) if m.ndim == 2 or m.shape[0] == 1 else m


# (wires, targets, mat_ctrls, per-row matrices, diagonal)
CASES = [
    (3, [0], 0, False, False),
    (3, [2], 0, True, False),
    (4, [3, 1], 0, False, False),
    (4, [1, 3], 1, True, False),  # controlled: only the lower block is read
    (3, [2, 0], 0, False, True),
    (5, [4, 0, 2], 2, False, False),
    (2, [0, 1], 0, True, True),
]


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n, targets, mat_ctrls, rows, diagonal", CASES)
def test_step_matches_dense_reference(n, targets, mat_ctrls, rows, diagonal, dtype):
    B, T, P, K = 3, 2, 4, 2 ** len(targets)
    # Only the block below the controls must be unitary; the rest is never read.
    Ks = K >> mat_ctrls
    u = crandn(B if rows else 1, K, K)
    u[:, K - Ks:, K - Ks:] = unitaries(B if rows else 1, Ks, diagonal)
    if diagonal:
        u = u * np.eye(K)
    du = crandn(K, K) * np.eye(K) if diagonal else crandn(K, K)
    ket0, bras0 = crandn(B, 2**n), crandn(B, T, 2**n)
    ket = QTensor(ket0.astype(dtype).reshape([B] + [2] * n))
    bras = QTensor(bras0.astype(dtype).reshape([B, T] + [2] * n))
    jac = QTensor(np.full((B, T, P), 7.0, dtype=np.float32 if dtype == np.complex64 else np.float64))

    step(ket.data, bras.data, QTensor(u.astype(dtype)).data, QTensor(du.astype(dtype)).data, targets, mat_ctrls,
         jac.data, 2)

    # The reference: the block below the controls, identity above (zero for du).
    def full(m, lead):
        out = np.array(per_row(m, B), dtype=complex)
        out[:, : K - K // 2**mat_ctrls, :] = 0
        out[:, :, : K - K // 2**mat_ctrls] = 0
        out[:, : K - K // 2**mat_ctrls, : K - K // 2**mat_ctrls] = lead
        return out

    U = [embed(m, targets, n) for m in full(u, np.eye(K - K // 2**mat_ctrls))]
    dU = [embed(m, targets, n) for m in full(du, 0)]
    ket_ref = np.stack([U[b].conj().T @ ket0[b] for b in range(B)])
    bras_ref = np.stack([[U[b].conj().T @ bras0[b, j] for j in range(T)] for b in range(B)])
    col_ref = np.array([[2 * np.real(bras0[b, j].conj() @ dU[b] @ ket_ref[b]) for j in range(T)] for b in range(B)])

    rtol = 1e-5 if dtype == np.complex64 else 1e-12
    np.testing.assert_allclose(ket.to_numpy().reshape(B, -1), ket_ref, rtol=rtol, atol=rtol)
    np.testing.assert_allclose(bras.to_numpy().reshape(B, T, -1), bras_ref, rtol=rtol, atol=rtol)
    out = jac.to_numpy()
    np.testing.assert_allclose(out[:, :, 2], col_ref, rtol=rtol * 10, atol=rtol * 10)
    assert (np.delete(out, 2, axis=2) == 7).all()


def test_step_without_derivative_only_undoes():
    B, T, n = 2, 3, 3
    u = np.eye(4, dtype=complex)[[0, 1, 3, 2]]
    ket0, bras0 = crandn(B, 2**n), crandn(B, T, 2**n)
    ket, bras = QTensor(ket0.reshape([B] + [2] * n)), QTensor(bras0.reshape([B, T] + [2] * n))
    step(ket.data, bras.data, QTensor(u).data, None, [0, 2], 1, None, 0)  # CNOT(0 -> 2)
    cnot = embed(u, [0, 2], n)
    np.testing.assert_allclose(ket.to_numpy().reshape(B, -1), ket0 @ cnot.T)
    np.testing.assert_allclose(bras.to_numpy().reshape(B, T, -1), bras0 @ cnot.T)


def _args(**change):
    """Valid arguments with `change` applied; arrays in `change` become core tensors here."""
    B, T, n = 2, 1, 2
    args = dict(ket=QTensor(crandn(B, 2, 2)).data, bras=QTensor(crandn(B, T, 2, 2)).data,
                u=QTensor(np.eye(2, dtype=complex)).data, du=QTensor(np.eye(2, dtype=complex)).data, targets=[0],
                mat_ctrls=0, jac=QTensor(np.zeros((B, T, 1))).data, column=0)
    args.update({k: QTensor(v).data if isinstance(v, np.ndarray) else v for k, v in change.items()})
    return args


# The table holds numpy arrays, not core tensors (see tests/conftest.py).
@pytest.mark.parametrize("change, error, match", [
    (dict(u=np.eye(4, dtype=complex)), ValueError, "gate matrix must be"),
    (dict(targets=[2]), IndexError, "out of range"),
    (dict(targets=[0, 0], u=np.eye(4, dtype=complex)), ValueError, "distinct"),
    (dict(column=1), IndexError, "column 1"),
    (dict(du=None, jac=None), None, None),
    (dict(jac=np.zeros((2, 1, 1), dtype=np.float32)), ValueError, "jac must be"),
    (dict(bras=crandn(2, 1, 2, 2, 2)), ValueError, "do not match"),
    (dict(ket=np.zeros((2, 2, 2))), TypeError, "complex"),
    (dict(mat_ctrls=1), ValueError, "control wires"),
])
def test_step_refuses_bad_arguments_and_changes_nothing(change, error, match):
    args = _args(**change)
    before = np.array(QTensor._to_tensor(args["ket"]).to_numpy())
    if error is None:  # the control row: valid arguments go through
        step(**args)
        return
    with pytest.raises(error, match=match):
        step(**args)
    np.testing.assert_array_equal(QTensor._to_tensor(args["ket"]).to_numpy(), before)


def test_run_of_gates_equals_one_step_each():
    """A run on one wire (dense, diagonal, without derivative) is the same as its gates one by one."""
    B, T, n = 2, 2, 3
    us = [unitaries(1, 2)[0], unitaries(1, 2, diagonal=True)[0], unitaries(B, 2)]
    dus = [crandn(2, 2), np.diag(crandn(2)), None]
    ket0, bras0 = crandn(B, 2**n), crandn(B, T, 2**n)

    def fresh():
        return QTensor(ket0.copy()), QTensor(bras0.copy()), QTensor(np.zeros((B, T, 3)))

    ket, bras, jac = fresh()
    steps(ket.data, bras.data, [QTensor(u).data for u in us], [None if d is None else QTensor(d).data for d in dus],
          [1], 0, jac.data, [2, 0, 0])
    ket1, bras1, jac1 = fresh()
    for u, d, column in zip(us, dus, [2, 0, 0]):
        step(ket1.data, bras1.data, QTensor(u).data, None if d is None else QTensor(d).data, [1], 0, jac1.data, column)
    for a, b in ((ket, ket1), (bras, bras1), (jac, jac1)):
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), atol=1e-12)


def test_step_refuses_states_it_cannot_update_in_place():
    ket = QTensor(crandn(2, 2, 2), requires_grad=True)
    with pytest.raises(ValueError, match="must not require gradients"):
        step(**_args(ket=ket.data))
    with pytest.raises(ValueError, match="contiguous"):
        step(**_args(ket=permute(QTensor(crandn(2, 2, 2)), [0, 2, 1]).data))
