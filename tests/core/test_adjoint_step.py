"""The adjoint sweep step of the core against a dense numpy reference: the
gate undone on the ket and on every bra in place, and the Jacobian column
2 Re <bra| du |ket> written after the ket is undone."""

import os
import subprocess
import sys

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.tensor import QTensor, permute
from helpers import apply_np, embed

steps = _core.torvane.adjoint_steps
runs_of = _core.torvane.adjoint_runs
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


@pytest.mark.parametrize("targets, mat_ctrls", [([1], 0), ([2, 0], 0), ([0, 2], 1)])
@pytest.mark.parametrize("dtype, tol", [(np.complex64, 2e-5), (np.complex128, 1e-12)])
def test_run_of_gates_equals_one_step_each(targets, mat_ctrls, dtype, tol):
    """A run (dense, diagonal, per-row, without derivative; swept fused) is the same as its gates one by one."""
    B, T, n = 2, 2, 3
    K = 2 ** len(targets)
    Ks = K >> mat_ctrls

    def gate(rows, diagonal=False):
        u = np.tile(np.eye(K, dtype=complex), (rows, 1, 1))
        u[:, K - Ks:, K - Ks:] = unitaries(rows, Ks, diagonal)
        return u[0] if rows == 1 else u

    us = [gate(1), gate(1, diagonal=True), gate(B), gate(B)]
    dus = [crandn(K, K), np.diag(crandn(K)), None, crandn(B, K, K)]
    columns = [2, 0, 0, 1]
    ket0, bras0 = crandn(B, 2**n), crandn(B, T, 2**n)
    real = np.float32 if dtype == np.complex64 else np.float64

    def fresh():
        return (QTensor(ket0.astype(dtype)), QTensor(bras0.astype(dtype)), QTensor(np.zeros((B, T, 3), real)))

    def core(m):
        return None if m is None else QTensor(m.astype(dtype)).data

    ket, bras, jac = fresh()
    steps(ket.data, bras.data, [core(u) for u in us], [core(d) for d in dus], targets, mat_ctrls, jac.data, columns)
    ket1, bras1, jac1 = fresh()
    for u, d, column in zip(us, dus, columns):
        step(ket1.data, bras1.data, core(u), core(d), targets, mat_ctrls, jac1.data, column)
    for a, b in ((ket, ket1), (bras, bras1), (jac, jac1)):
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), atol=tol * 10)


@pytest.mark.parametrize("targets", [[2, 0], [0, 2], [1, 2], [2, 1]])
@pytest.mark.parametrize("count", [1, 2, 3])
def test_run_of_cnots_moves_amplitudes_as_the_dense_cnot(targets, count):
    """CNOT blocks (the flip below one control, control on any bit) undone in runs."""
    B, T, n = 2, 2, 3
    cnot = np.eye(4, dtype=complex)[[0, 1, 3, 2]]
    ket0, bras0 = crandn(B, 2**n), crandn(B, T, 2**n)
    ket, bras, jac = QTensor(ket0.copy()), QTensor(bras0.copy()), QTensor(np.zeros((B, T, 1)))
    steps(ket.data, bras.data, [QTensor(cnot).data] * count, [None] * count, targets, 1, jac.data, [0] * count)
    U = np.linalg.matrix_power(embed(cnot, targets, n), count)
    np.testing.assert_array_equal(ket.to_numpy().reshape(B, -1), ket0 @ U)  # U is real and symmetric: ket U = U^H ket
    np.testing.assert_array_equal(bras.to_numpy().reshape(B, T, -1), bras0 @ U)


def test_step_refuses_states_it_cannot_update_in_place():
    ket = QTensor(crandn(2, 2, 2), requires_grad=True)
    with pytest.raises(ValueError, match="must not require gradients"):
        step(**_args(ket=ket.data))
    with pytest.raises(ValueError, match="contiguous"):
        step(**_args(ket=permute(QTensor(crandn(2, 2, 2)), [0, 2, 1]).data))


def _full(m, mat_ctrls, B, derivative=False):
    """[B, K, K]: the block below the controls of ``m`` ([K, K] or [1|B, K, K]), identity (zero for a
    derivative) above it: what the core reads of a gate matrix."""
    K = m.shape[-1]
    lo = K - (K >> mat_ctrls)
    out = np.array(per_row(m, B), dtype=complex)
    out[:, :lo, :] = 0
    out[:, :, :lo] = 0
    if not derivative:
        out[:, :lo, :lo] = np.eye(lo)
    return out


def _controlled(block):
    """[R, 2K, 2K]: identity above, ``block`` [R, K, K] below one control."""
    R, K = block.shape[0], block.shape[-1]
    out = np.tile(np.eye(2 * K, dtype=complex), (R, 1, 1))
    out[:, K:, K:] = block
    return out


CNOT = np.eye(4, dtype=complex)[[0, 1, 3, 2]]
TOFFOLI = np.eye(8, dtype=complex)[[0, 1, 2, 3, 4, 5, 7, 6]]
X = np.eye(2, dtype=complex)[[1, 0]]


def _circuit(n, B):
    """Runs in sweep order, each (us, dus, targets, mat_ctrls): fused one-wire runs on every wire (lowest and
    highest bits included), lone gates, two-wire gates across the top and bottom wires, a controlled gate,
    diagonal gates (also fused, on low bits), per-row matrices, CNOT rings (merged into permutations), X, a Toffoli."""
    def rotations(rows):
        return [unitaries(rows, 2)[0] if rows == 1 else unitaries(rows, 2) for _ in range(3)]

    runs = []
    for layer in range(2):
        runs += [([CNOT], [None], [w, (w + 1) % n], 1) for w in reversed(range(n))]
        for w in reversed(range(n)):
            us = rotations(B if w % 3 == 0 else 1)
            runs.append((us, [crandn(2, 2), None, crandn(B, 2, 2)], [w], 0))
    runs += [([X], [None], [n - 1], 0), ([X], [None], [0], 0), ([CNOT], [None], [n - 1, 1], 1),
             ([TOFFOLI], [None], [0, n - 1, 2], 2)]
    runs += [([unitaries(1, 4)[0]], [crandn(4, 4)], [0, n - 1], 0),
             ([_controlled(unitaries(B, 2))], [crandn(4, 4)], [n - 2, 1], 1),
             ([unitaries(1, 2, diagonal=True)[0]] * 2, [np.diag(crandn(2))] * 2, [0], 0),
             ([unitaries(1, 2, diagonal=True)[0]] * 2, [np.diag(crandn(2))] * 2, [n - 1], 0),
             ([unitaries(1, 2, diagonal=True)[0]] * 2, [np.diag(crandn(2))] * 2, [n - 3], 0),
             ([unitaries(1, 4, diagonal=True)[0]], [np.diag(crandn(4))], [n - 1, 0], 0),
             ([unitaries(1, 8)[0]], [crandn(8, 8)], [3, 0, n - 1], 0)]
    return runs


def _sweep_both(runs, n, B, T, dtype, budget=0, final_states=True):
    """The core's sweep of ``runs`` (in sweep order, as _circuit gives them) on random states, and the dense
    reference: ((ket, bras, jac) of the core, the same of numpy)."""
    columns, P = [], 0
    for us, dus, _, _ in runs:
        columns.append([P + g if d is not None else 0 for g, d in enumerate(dus)])
        P += len(us)
    ket0, bras0 = crandn(B, *[2] * n), crandn(B, T, *[2] * n)
    real = np.float32 if dtype == np.complex64 else np.float64
    ket, bras = QTensor(ket0.astype(dtype)), QTensor(bras0.astype(dtype))
    jac = QTensor(np.full((B, T, P), 7.0, dtype=real))

    def core(m):
        return None if m is None else QTensor(np.ascontiguousarray(m).astype(dtype)).data

    runs_of(ket.data, bras.data, [([core(u) for u in us], [core(d) for d in dus], t, mc, cols)
                                  for (us, dus, t, mc), cols in zip(runs, columns)], jac.data, budget,
            final_states=final_states)

    k, b = ket0.astype(dtype).astype(complex), bras0.astype(dtype).astype(complex)
    jac_ref = np.full((B, T, P), 7.0)
    for (us, dus, targets, mc), cols in zip(runs, columns):
        for u, du, col in zip(us, dus, cols):
            uh = _full(u, mc, B).conj().transpose(0, 2, 1)
            k = apply_np(k, uh, targets)
            if du is not None:
                dk = apply_np(k, _full(du, mc, B, derivative=True), targets)
                for j in range(T):
                    jac_ref[:, j, col] = 2 * np.real(np.sum(b[:, j].conj() * dk, axis=tuple(range(1, n + 1))))
            b = np.stack([apply_np(b[:, j], uh, targets) for j in range(T)], axis=1)
    return (ket.to_numpy(), bras.to_numpy(), jac.to_numpy()), (k, b, jac_ref)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n, B, T, budget", [
    (6, 2, 2, 0),        # one chunk per row
    (6, 2, 2, 256),      # chunks smaller than any segment: every run alone, high targets in their chunks
    (10, 1, 1, 8192),    # segments of runs on high and low wires, CNOT rings merged within a chunk
    (10, 2, 3, 24576),
    (12, 1, 1, 0),       # one bra, whole rows in one chunk
])
def test_runs_swept_in_chunks_match_dense_reference(n, B, T, budget, dtype):
    (ket, bras, jac), (k, b, jac_ref) = _sweep_both(_circuit(n, B), n, B, T, dtype, budget)
    tol = 2e-4 if dtype == np.complex64 else 1e-10
    np.testing.assert_allclose(ket, k, atol=tol)
    np.testing.assert_allclose(bras, b, atol=tol)
    np.testing.assert_allclose(jac, jac_ref, atol=tol * 10)


def _ending_in_a_layer(n, B):
    """_circuit followed (in sweep order) by a layer of fused one-wire runs on every wire, one on a wire also
    swept before, per-row matrices on some, and gates without a derivative among them and after them: the runs
    whose undo no later sum reads."""
    runs = _circuit(n, B)
    runs.append(([unitaries(1, 2)[0]], [None], [1], 0))  # no derivative, its wire summed later: still undone
    for w in reversed(range(n)):
        us = [unitaries(B if w % 2 else 1, 2) for _ in range(3)]
        us = [u[0] if u.shape[0] == 1 else u for u in us]
        runs.append((us, [crandn(2, 2), crandn(B, 2, 2), crandn(2, 2)], [w], 0))
    runs += [([_controlled(unitaries(1, 2))], [crandn(4, 4)], [2, 0], 1),  # shares wire 0: undone before it
             ([X], [None], [0], 0), ([CNOT], [None], [n - 1, 1], 1)]   # after the last derivative: dropped
    return runs


@pytest.mark.parametrize("dtype, tol", [(np.complex64, 2e-3), (np.complex128, 1e-9)])
@pytest.mark.parametrize("n, B, T, budget", [(6, 2, 2, 256), (10, 1, 1, 8192), (10, 2, 3, 0), (13, 1, 1, 0)])
def test_sweep_for_the_jacobian_alone_matches_dense_reference(n, B, T, budget, dtype, tol):
    """final_states=False: undos no later sum reads are skipped, the Jacobian is the full sweep's."""
    runs = _ending_in_a_layer(n, B)
    states = RNG.bit_generator.state
    (_, _, jac), (_, _, jac_ref) = _sweep_both(runs, n, B, T, dtype, budget, final_states=False)
    np.testing.assert_allclose(jac, jac_ref, atol=tol)
    # The same as the sweep that keeps the states (on the same states), to rounding.
    RNG.bit_generator.state = states
    (_, _, full), _ = _sweep_both(runs, n, B, T, dtype, budget)
    np.testing.assert_allclose(jac, full, atol=tol)



PAULI = {"x": np.array([[0, 1], [1, 0]], dtype=complex), "y": np.array([[0, -1j], [1j, 0]]),
         "z": np.diag([1, -1]).astype(complex)}


def _rotation(axis, t):
    """exp(-i t/2 P) and its derivative in t, [R, 2, 2] for the R angles t."""
    t = np.atleast_1d(t)[:, None, None]
    u = np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * PAULI[axis]
    return u, -0.5j * PAULI[axis] @ u


def _gates_of_a_parameter(n, B):
    """Rotation layers and CNOT rings with their exact derivatives (u^H du anti-Hermitian), some angles per
    row, a phase gate (u^H du not traceless), a rotation without a derivative: the one-bra loops sum only
    what the Jacobian of such gates reads."""
    runs = []
    for layer in range(2):
        runs += [([CNOT], [None], [w, (w + 1) % n], 1) for w in reversed(range(n))]
        for w in reversed(range(n)):
            pairs = [_rotation(a, RNG.uniform(0, 6, B if w % 3 == 1 else 1)) for a in "zyx"]
            dus = [d for _, d in pairs]
            if w == 2:
                dus[1] = None
            runs.append(([u for u, _ in pairs], dus, [w], 0))
    t = RNG.uniform(0, 6)
    phase = np.diag([1, np.exp(1j * t)])
    runs.append(([phase, _rotation("y", 0.3)[0][0]], [np.diag([0, 1j * np.exp(1j * t)]), None], [n - 1], 0))
    return runs


@pytest.mark.parametrize("final_states", [True, False])
@pytest.mark.parametrize("dtype, tol", [(np.complex64, 2e-3), (np.complex128, 1e-9)])
@pytest.mark.parametrize("n, B", [(6, 1), (10, 2), (12, 1)])
def test_gates_of_a_parameter_match_dense_reference(n, B, dtype, tol, final_states):
    (ket, bras, jac), (k, b, jac_ref) = _sweep_both(_gates_of_a_parameter(n, B), n, B, 1, dtype,
                                                    final_states=final_states)
    np.testing.assert_allclose(jac, jac_ref, atol=tol)
    if final_states:
        np.testing.assert_allclose(ket, k, atol=tol)
        np.testing.assert_allclose(bras, b, atol=tol)


def _rotations(w):
    return ([unitaries(1, 2)[0] for _ in range(2)], [crandn(2, 2), crandn(2, 2)], [w], 0)


# Sweep orders (n = 10, one row, one bra, a budget of 8192 bytes: chunks of 2^7 amplitudes in blocks of at least
# 2^6, so no two of wires 0-2 share a chunk) where a later run fits the chunk of the first only past runs that do
# not: it joins that pass when it commutes with all of them, and must stay behind the one it shares a wire with.
_PULLED_FORWARD = {
    "disjoint wires": [_rotations(0), _rotations(1), _rotations(7), _rotations(5)],
    "shares the target of a passed run": [_rotations(0), ([unitaries(1, 4)[0]], [crandn(4, 4)], [1, 7], 0),
                                          _rotations(7)],
    "shares the control of a passed run": [_rotations(0), _rotations(1),
                                           ([_controlled(unitaries(1, 2))], [crandn(4, 4)], [1, 6], 1)],
    "past a CNOT ring": [_rotations(0)] + [([CNOT], [None], [w, (w + 1) % 10], 1) for w in (3, 2, 1)]
                        + [_rotations(w) for w in (9, 3, 4, 2)],
    # CNOTs each followed (past runs on other wires) by a run on its target: controls above and below the
    # target, high and low targets, a run without a derivative, a CNOT three times, a two-wire run next.
    "CNOTs before runs on their targets": [([CNOT], [None], [2, 4], 1), ([CNOT], [None], [0, 3], 1),
                                     ([unitaries(1, 2)[0]] * 2, [None, None], [4], 0), _rotations(3),
                                     ([CNOT, CNOT, CNOT], [None] * 3, [1, 2], 1), _rotations(2),
                                     ([CNOT], [None], [3, 1], 1), _rotations(1), ([CNOT], [None], [0, 8], 1),
                                     _rotations(8), ([CNOT], [None], [5, 0], 1),
                                     ([unitaries(1, 4)[0]], [crandn(4, 4)], [0, 6], 0), _rotations(0)],
}


@pytest.mark.parametrize("final_states", [True, False])
@pytest.mark.parametrize("dtype, tol", [(np.complex64, 2e-4), (np.complex128, 1e-10)])
@pytest.mark.parametrize("case", sorted(_PULLED_FORWARD))
def test_runs_joining_an_earlier_pass_match_dense_reference(case, dtype, tol, final_states):
    (ket, bras, jac), (k, b, jac_ref) = _sweep_both(_PULLED_FORWARD[case], 10, 1, 1, dtype, 8192, final_states)
    np.testing.assert_allclose(jac, jac_ref, atol=tol * 10)
    if final_states:
        np.testing.assert_allclose(ket, k, atol=tol)
        np.testing.assert_allclose(bras, b, atol=tol)

@pytest.mark.parametrize("n, budget, x_bits", [
    (10, 0, []),        # a CNOT chain on the top wires of one chunk: blocks of amplitudes move whole
    (12, 49152, []),    # the same on a chunk's high bits, its stretches apart in the state
    (12, 49152, [3]),   # an X on a low bit: blocks only as long as the bits below it
    (12, 49152, [0]),   # an X on bit 0: no two neighbours move together
])
def test_chain_of_flips_moves_amplitudes_as_the_dense_gates(n, budget, x_bits):
    """CNOTs and Xs merged into one permutation move the ket and the bras exactly as the gates one by one."""
    runs = [([CNOT], [None], [w, w + 1], 1) for w in (2, 1, 0)] + [([X], [None], [n - 1 - b], 0) for b in x_bits]
    runs.append(([CNOT], [None], [3, 2], 1))
    (ket, bras, _), (k, b, _) = _sweep_both(runs, n, 2, 2, np.complex128, budget)
    np.testing.assert_array_equal(ket, k)
    np.testing.assert_array_equal(bras, b)

# (matrix, derivative, control) builders for a lone gate on one target wire.
LONE_GATES = {
    "dense": lambda B: (unitaries(1, 2)[0], crandn(2, 2), False),
    "diagonal": lambda B: (unitaries(1, 2, diagonal=True)[0], np.diag(crandn(2)), False),
    "per-row": lambda B: (unitaries(B, 2), crandn(B, 2, 2), False),
    "no derivative": lambda B: (unitaries(1, 2)[0], None, False),
    "controlled": lambda B: (_controlled(unitaries(1, 2)), crandn(4, 4), True),
}


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("T", [1, 3])
@pytest.mark.parametrize("kind", sorted(LONE_GATES))
def test_lone_gate_on_every_axis_matches_dense_reference(kind, T, dtype):
    """One gate per call on each wire in turn (bit 0, the short low halves, the long high runs): the ket and the
    bras undone and the Jacobian column, whatever loop the target's bit takes."""
    B, n = 2, 7
    real = np.float32 if dtype == np.complex64 else np.float64
    tol = 2e-4 if dtype == np.complex64 else 1e-10
    for w in range(n):
        u, du, controlled = LONE_GATES[kind](B)
        targets, mc = ([(w + 3) % n, w], 1) if controlled else ([w], 0)
        ket0, bras0 = crandn(B, *[2] * n), crandn(B, T, *[2] * n)
        ket, bras = QTensor(ket0.astype(dtype)), QTensor(bras0.astype(dtype))
        jac = QTensor(np.full((B, T, 2), 7.0, dtype=real))
        runs_of(ket.data, bras.data, [([QTensor(u.astype(dtype)).data],
                                       [None if du is None else QTensor(du.astype(dtype)).data], targets, mc, [1])],
                jac.data)

        k, b = ket0.astype(dtype).astype(complex), bras0.astype(dtype).astype(complex)
        uh = _full(u, mc, B).conj().transpose(0, 2, 1)
        k = apply_np(k, uh, targets)
        jac_ref = np.full((B, T, 2), 7.0)
        if du is not None:
            dk = apply_np(k, _full(du, mc, B, derivative=True), targets)
            jac_ref[:, :, 1] = 2 * np.real(np.sum(b.conj() * dk[:, None], axis=tuple(range(2, n + 2))))
        b = np.stack([apply_np(b[:, j], uh, targets) for j in range(T)], axis=1)
        np.testing.assert_allclose(ket.to_numpy(), k, atol=tol, err_msg=f"wire {w}")
        np.testing.assert_allclose(bras.to_numpy(), b, atol=tol, err_msg=f"wire {w}")
        np.testing.assert_allclose(jac.to_numpy(), jac_ref, atol=tol * 10, err_msg=f"wire {w}")



# A sweep of many segments over rows, terms, fused and lone one-wire runs and CNOT rings merged into
# permutations (n, B, T and the chunk budget from argv): its bytes on stdout.
_SWEEP_SCRIPT = """
import sys
import numpy as np
from pytorvane import _core
from pytorvane.tensor import QTensor
rng = np.random.default_rng(4)
n, B, T, budget = map(int, sys.argv[1:])
def c(*s):
    return rng.normal(size=s) + 1j * rng.normal(size=s)
def q(m):
    return QTensor(np.ascontiguousarray(m)).data
cnot = np.eye(4, dtype=complex)[[0, 1, 3, 2]]
runs, P = [], 0
for layer in range(3):
    runs += [([q(cnot)], [None], [w, (w + 1) % n], 1, [0]) for w in reversed(range(n))]
    for w in reversed(range(n)):
        G = 1 + (w % 3 == 0) * 2
        runs.append(([q(np.linalg.qr(c(2, 2))[0]) for _ in range(G)], [q(c(2, 2)) for _ in range(G)], [w], 0,
                     list(range(P, P + G))))
        P += G
ket0, bras0 = c(B, 2**n), c(B, T, 2**n)
ket, bras = QTensor(ket0), QTensor(bras0)
jac = QTensor(np.zeros((B, T, P)))
_core.torvane.adjoint_runs(ket.data, bras.data, runs, jac.data, budget)
sys.stdout.buffer.write(ket.to_numpy().tobytes() + bras.to_numpy().tobytes() + jac.to_numpy().tobytes())
# The Jacobian alone (undos no later sum reads skipped)
jac = QTensor(np.zeros((B, T, P)))
_core.torvane.adjoint_runs(QTensor(ket0).data, QTensor(bras0).data, runs, jac.data, budget, final_states=False)
sys.stdout.buffer.write(jac.to_numpy().tobytes())
"""


@pytest.mark.parametrize("n, B, T, budget", [
    (12, 3, 2, 4096),  # chunks of 2^6 amplitudes: many segments
    (15, 1, 1, 0),     # the cache's chunks: more of them than threads, split unevenly over 3
])
def test_sweep_does_not_depend_on_the_thread_count(n, B, T, budget):
    """The segments share one team of threads; every chunk keeps its own partial sums, added in chunk order."""
    outs = []
    for threads in ("1", "3", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-c", _SWEEP_SCRIPT, str(n), str(B), str(T), str(budget)],
                                   env=env, capture_output=True, check=True).stdout)
    assert len(outs[0]) > 0 and outs[0] == outs[1] == outs[2]


overlaps = _core.torvane.adjoint_overlaps


@pytest.mark.parametrize("dtype, tol", [(np.complex64, 1e-4), (np.complex128, 1e-12)])
@pytest.mark.parametrize("B, T, shape", [(1, 1, (5,)), (3, 4, (2, 2, 2)), (2, 3, (3 * 4096 + 7,)), (2, 5, (2,) * 14)])
def test_overlaps_match_numpy(B, T, shape, dtype, tol):
    ket = crandn(B, *shape).astype(dtype)
    bras = crandn(B, T, *shape).astype(dtype)
    want = np.einsum("btx,bx->bt", bras.reshape(B, T, -1).conj(), ket.reshape(B, -1)).real
    got = QTensor._to_tensor(overlaps(QTensor(ket).data, QTensor(bras).data)).to_numpy()
    assert got.shape == (B, T) and got.dtype == np.real(ket).dtype
    scale = np.sqrt(ket[0].size)
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * scale)
    # A conjugated view of the bras is read as its values.
    conj = overlaps(QTensor(ket).data, QTensor(bras.conj()).conj().data)
    np.testing.assert_allclose(QTensor._to_tensor(conj).to_numpy(), want, rtol=tol, atol=tol * scale)


@pytest.mark.parametrize("ket, bras", [
    (np.ones((2, 4), np.complex128), np.ones((2, 3, 8), np.complex128)),
    (np.ones((2, 4), np.complex128), np.ones((1, 3, 4), np.complex128)),
    (np.ones((2, 4), np.complex64), np.ones((2, 3, 4), np.complex128)),
    (np.ones((2, 4), np.float64), np.ones((2, 3, 4), np.float64)),
])
def test_overlaps_refuse_mismatched_states(ket, bras):
    with pytest.raises((ValueError, TypeError), match="adjoint_overlaps"):
        overlaps(QTensor(ket).data, QTensor(bras).data)


gradients_of = _core.torvane.adjoint_gradients


@pytest.mark.parametrize("jac_dtype, grad_dtype, tol", [
    (np.float64, np.float64, 1e-13), (np.float32, np.float32, 1e-5), (np.float32, np.float64, 1e-5)])
@pytest.mark.parametrize("B, K, P", [(1, 1, 1), (3, 2, 5), (4, 3, 7)])
def test_gradients_match_numpy(B, K, P, jac_dtype, grad_dtype, tol):
    g = RNG.normal(size=(B, K)).astype(grad_dtype)
    jac = RNG.normal(size=(B, K, P)).astype(jac_dtype)
    columns = list(RNG.integers(0, P, size=2 * P))  # a column may serve several parameters
    per_row = [bool(i % 2) for i in range(len(columns))]
    # The product in the Jacobian's precision, as the output gradient is cast to it first.
    product = np.einsum("bk,bkp->bp", g.astype(jac_dtype).astype(np.float64), jac.astype(np.float64))
    got = gradients_of(QTensor(g).data, QTensor(jac).data, columns, per_row)
    assert len(got) == len(columns)
    for out, c, rows in zip(got, columns, per_row):
        out = QTensor._to_tensor(out).to_numpy()
        want = product[:, c:c + 1] if rows else product[:, c].sum(keepdims=True)[None]
        assert out.shape == want.shape and out.dtype == jac_dtype
        np.testing.assert_allclose(out, want, rtol=tol, atol=tol)


@pytest.mark.parametrize("g, jac, columns, per_row, error", [
    (np.ones((2, 3)), np.ones((2, 2, 4)), [0], [True], ValueError),
    (np.ones((1, 3)), np.ones((2, 3, 4)), [0], [True], ValueError),
    (np.ones((2, 3)), np.ones((2, 3, 4)), [4], [True], IndexError),
    (np.ones((2, 3)), np.ones((2, 3, 4)), [-1], [False], IndexError),
    (np.ones((2, 3)), np.ones((2, 3, 4)), [0, 1], [True], ValueError),
    (np.ones((2, 3)), np.ones((2, 3, 4), np.complex128), [0], [True], TypeError),
])
def test_gradients_refuse_mismatched_arguments(g, jac, columns, per_row, error):
    with pytest.raises(error, match="adjoint_gradients"):
        gradients_of(QTensor(g).data, QTensor(jac).data, columns, per_row)


# ---- the tape's columns in one pass ---------------------------------------------------------


def _recorded_run(batch, seed, extra_params=False):
    """A machine after one recording run of rotations (angles trained or fixed, one row or one per batch row),
    CNOTs and two measurements; with ``extra_params`` a parameter registered besides the gates, mid-run."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import AdjointRunningScope

    rng = np.random.default_rng(seed)
    qm = vqc.QEngine(3, dtype=kcomplex128, grad_switch="adjoint")
    qm.reset_states(batch)
    with AdjointRunningScope(qm):
        for i in range(12):
            if i % 4 == 3:
                vqc.CNOT(wires=[i % 3, (i + 1) % 3])(q_machine=qm)
                continue
            angles = QTensor(rng.uniform(-3, 3, (batch if rng.random() < 0.5 else 1, 1)))
            angles.requires_grad = bool(rng.random() < 0.6)
            (vqc.RX, vqc.RY, vqc.CRZ)[i % 3](wires=[i % 3, (i + 2) % 3][: 1 + i % 3 // 2])(params=angles, q_machine=qm)
            if extra_params and i == 6:
                qm.add_params_infos(QTensor(np.ones((1, 2))))
        vqc.MeasureAll({"Z0": 1.0, "X1 Y2": 0.5})(q_machine=qm)
        vqc.MeasureAll({"Y0": -2.0})(q_machine=qm)
    return qm


@pytest.mark.parametrize("batch, seed", [(1, 0), (3, 1), (3, 2)])
def test_tape_columns_agree_with_the_records_of_the_op_history(batch, seed):
    # The core's pass against the machine's own counters and the records read from its op history.
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import _differentiated_parameters, _tape_columns, _trained_records

    qm = _recorded_run(batch, seed)
    tape, records, columns, n_params, n_train, differentiated = _tape_columns(qm)
    assert (n_params, n_train) == (qm.total_params, qm.total_train_params) and n_train > 0
    history = qm.op_history
    want = _differentiated_parameters(qm)
    assert list(differentiated) == list(want) and len(differentiated) == len(want) == n_train
    for position, record in want.items():
        got = differentiated[position]
        assert got["value"] is record["value"]
        assert {k: got[k] for k in ("total_train_params", "input_or_w")} == \
            {k: record[k] for k in ("total_train_params", "input_or_w")}
        assert columns[position] == record["total_train_params"]
    assert [c for p, c in enumerate(columns) if p not in want] == [-1] * (len(tape) - n_train)
    assert records == [r for r in history if r["kind"] != "op"] and records
    # The layer's gradient reads the lists as they are: the same as from the records.
    values, cols, per_row = _trained_records(differentiated)
    want_values, want_cols, want_per_row = _trained_records(want)
    assert [id(v) for v in values] == [id(v) for v in want_values] and (cols, per_row) == (want_cols, want_per_row)


def test_tape_columns_refuse_what_the_tape_cannot_stand_for():
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import _tape_columns

    # A parameter registered besides the gates: no plan.
    assert _tape_columns(_recorded_run(3, 4, extra_params=True)) is None
    # A gate of three angle columns after the registered ones is refused in the sweep's words,
    # however many entries come after it.
    qm = vqc.QEngine(2, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    vqc.RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128)(q_machine=qm)
    vqc.Rot(has_params=True, trainable=True, wires=1, dtype=kcomplex128)(q_machine=qm)
    vqc.RY(has_params=True, trainable=True, wires=0, dtype=kcomplex128)(q_machine=qm)
    with pytest.raises(ValueError, match=r"one parameter only; Rot on wires \[1\] applies 3"):
        _tape_columns(qm)


def test_core_pass_counts_up_to_the_entry_asked_and_stops_at_several_columns():
    make, tape = _core.torvane.TapeGate.make, _core.torvane.GateTape()
    rx, rot = make("rx", ("RX", [0]), [0], fused=True), make("rot", ("Rot", [1]), [1])
    trained = QTensor(np.full((2, 1), 0.3))
    trained.requires_grad = True
    tape.append(rx, trained)
    tape.append(rx, QTensor(np.full((1, 1), 0.2)))
    tape.append_record({"kind": "measure"})
    tape.append(rx, trained)
    passes = {at: tape.sweep_columns(2, at) for at in range(6)}
    for columns, n_params, n_train, _, records, (positions, angles, per_row, shapes), several in passes.values():
        assert (columns, n_params, n_train, several) == ([0, -1, -1, 1], 3, 2, None)
        assert records == [{"kind": "measure"}] and positions == [0, 3] and per_row == [True, True]
        assert shapes == ((2, 1), (2, 1))
        assert angles[0] is trained and angles[1] is trained
    assert [passes[at][3] for at in range(6)] == [(0, 0), (1, 1), (2, 1), (2, 1), (3, 2), None]
    assert tape.sweep_columns(1, 0)[5][2] == [False, False]  # one batch row: no angle is per row
    tape.append(rot, QTensor(np.zeros((1, 3))))
    tape.append_record({"kind": "obs"})
    columns, n_params, n_train, counted, records, _, several = tape.sweep_columns(2, 5)
    assert several == (("Rot", [1]), 3)
    assert (columns, n_params, n_train, counted, records) == ([0, -1, -1, 1], 3, 2, None, [{"kind": "measure"}])
    assert tape.sweep_columns(2, 4)[3] == (3, 2)
