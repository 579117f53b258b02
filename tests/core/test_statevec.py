"""State-vector kernels of torvane_ad: the general gate apply_unitary and its
thin entries (1-qubit gates, rotations, fused controlled-rotation and CNOT
runs), expval_pauli and copy_to_device. Dense numpy operators are the value
oracle; torch autograd of the same dense composition and finite differences
check the gradients."""

import numpy as np
import pytest
import torch

from pytorvane import _core

from helpers import backward, core, val

ad = _core.torvane.autograd
# Each case runs with the baseline and the AVX2 build of the kernels.
pytestmark = pytest.mark.usefixtures("kernel_set")
RNG = np.random.default_rng(11)
TOL = {"complex64": dict(rtol=2e-5, atol=2e-5), "complex128": dict(rtol=1e-11, atol=1e-11)}


def rand_state(B, n, dtype="complex128"):
    s = RNG.standard_normal((B, 2**n)) + 1j * RNG.standard_normal((B, 2**n))
    return s.astype(dtype)


def rand_mat(shape, dtype="complex128"):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(dtype)


def basis(n, targets, ctrls):
    """E[j, l] (dense N x N, 0/1) placing matrix entry (j, l) of a gate on
    `targets` (targets[0] most significant) controlled by `ctrls`, and the
    identity on the inactive amplitudes."""
    N, k = 2**n, len(targets)
    E = np.zeros((2**k, 2**k, N, N))
    rest = np.zeros((N, N))
    bit = lambda w: n - 1 - w  # noqa: E731
    for y in range(N):
        if not all((y >> bit(c)) & 1 for c in ctrls):
            rest[y, y] = 1
            continue
        l = sum(((y >> bit(t)) & 1) << (k - 1 - i) for i, t in enumerate(targets))
        for j in range(2**k):
            x = y
            for i, t in enumerate(targets):
                x = (x & ~(1 << bit(t))) | (((j >> (k - 1 - i)) & 1) << bit(t))
            E[j, l, x, y] = 1
    return E, rest


def dense(U, n, targets, ctrls):
    """The dense operator(s) of U ([K, K] or [B, K, K])."""
    E, rest = basis(n, targets, ctrls)
    return np.einsum("...jl,jlxy->...xy", U, E) + rest


def apply_dense(U, psi, n, targets, ctrls):
    M = dense(U, n, targets, ctrls)
    return np.einsum("...xy,...y->...x", M, psi)


def layout(psi, n, flat):
    return psi if flat else psi.reshape((psi.shape[0],) + (2,) * n)


# ---- the general gate ------------------------------------------------------------

GATES = [  # n, targets, ctrls
    (1, [0], []),
    (3, [0], []),
    (3, [2], []),
    (4, [1], [3]),
    (4, [3], [0, 2]),
    (4, [0, 3], []),
    (4, [3, 0], [1]),
    (5, [2, 4, 0], []),
    (5, [1, 3], [0, 4]),
    (6, [5, 0, 3, 1, 4], [2]),  # more targets than a plan holds in place
]


@pytest.mark.parametrize("n,targets,ctrls", GATES)
@pytest.mark.parametrize("mshape", ["shared", "one", "batched"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("flat", [True, False])
def test_apply_unitary_matches_dense(n, targets, ctrls, mshape, dtype, flat):
    B, K = 3, 2 ** len(targets)
    psi = rand_state(B, n, dtype)
    U = rand_mat({"shared": (K, K), "one": (1, K, K), "batched": (B, K, K)}[mshape], dtype)
    out = ad.apply_unitary(core(layout(psi, n, flat)), core(U), targets, ctrls)
    assert str(out.dtype) == dtype and tuple(out.shape) == layout(psi, n, flat).shape
    ref = apply_dense(U, psi, n, targets, ctrls)
    np.testing.assert_allclose(val(out).reshape(B, -1), ref, **TOL[dtype])


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_a_gate_on_nine_wires_in_any_order_matches_the_matrix_product(dtype):
    # Nine targets: longer wire and offset lists than a plan holds in place.
    n, B, targets = 11, 2, [4, 8, 0, 2, 9, 1, 10, 6, 5]  # wires 3 and 7 split the groups into runs
    rest = [w for w in range(n) if w not in targets]
    psi = rand_state(B, n, dtype)
    U = rand_mat((2**9, 2**9), dtype)
    out = ad.apply_unitary(core(psi), core(U), targets, [])
    axes = [0] + [1 + w for w in targets + rest]
    moved = psi.reshape((B,) + (2,) * n).transpose(axes).reshape(B, 2**9, -1)
    ref = np.einsum("xy,byr->bxr", U.astype(complex), moved).reshape((B,) + (2,) * n).transpose(np.argsort(axes))
    # Entries are sums of 512 products: rounding scales with their size, so near-zero entries need an atol that does too.
    tol = dict(TOL[dtype], atol=TOL[dtype]["atol"] * np.abs(ref).max())
    np.testing.assert_allclose(val(out).reshape(ref.shape), ref, **tol)


def perm_matrix(perm):
    P = np.zeros((len(perm), len(perm)), complex)
    P[perm, np.arange(len(perm))] = 1
    return P


SPECIAL = {
    "diag": lambda K, B: np.diag(np.exp(1j * RNG.standard_normal(K))),
    "diag_batched": lambda K, B: np.stack([np.diag(np.exp(1j * RNG.standard_normal(K))) for _ in range(B)]),
    "perm": lambda K, B: perm_matrix(RNG.permutation(K)),
    "perm_batched": lambda K, B: np.stack([perm_matrix(RNG.permutation(K)) for _ in range(B)]),
    "identity": lambda K, B: np.eye(K),
    "real": lambda K, B: RNG.standard_normal((K, K)),
}


@pytest.mark.parametrize("kind", list(SPECIAL))
@pytest.mark.parametrize("n,targets,ctrls", [(3, [1], [0]), (4, [0, 3], [2]), (4, [3, 1, 2], [])])
def test_apply_unitary_special_matrices(kind, n, targets, ctrls):
    """Diagonal and permutation matrices take their own paths; a real matrix is converted."""
    B = 2
    psi = rand_state(B, n)
    U = SPECIAL[kind](2 ** len(targets), B)
    out = ad.apply_unitary(core(psi), core(U), targets, ctrls)
    np.testing.assert_allclose(val(out), apply_dense(U, psi, n, targets, ctrls), **TOL["complex128"])


def test_apply_unitary_large_state_threads():
    """A state large enough to split runs over threads, against tensordot."""
    n, B = 17, 2
    psi = rand_state(B, n)
    U = rand_mat((2, 2))
    for t, ctrls in ((0, []), (16, []), (8, [0, 16])):
        out = val(ad.apply_unitary(core(psi), core(U), [t], ctrls)).reshape((B,) + (2,) * n)
        x = psi.reshape((B,) + (2,) * n)
        ref = np.moveaxis(np.tensordot(U, x, axes=([1], [t + 1])), 0, t + 1)
        if ctrls:
            idx = (slice(None),) + tuple(1 if w in ctrls else slice(None) for w in range(n))
            keep = x.copy()
            keep[idx] = ref[idx]
            ref = keep
        np.testing.assert_allclose(out, ref, **TOL["complex128"])


def test_apply_unitary_strided_and_conjugated_inputs():
    n, B = 3, 2
    psi = rand_state(B, n)
    U = rand_mat((2, 2))
    state_t = ad.transpose(core(np.ascontiguousarray(psi.T)), 0, 1)  # non-contiguous [B, 8]
    mat_c = ad.conj(core(U.conj()))  # pending conjugation
    out = ad.apply_unitary(state_t, mat_c, [1], [])
    np.testing.assert_allclose(val(out), apply_dense(U, psi, n, [1], []), **TOL["complex128"])
    out = ad.apply_unitary(ad.conj(core(psi.conj())), core(U), [1], [])
    np.testing.assert_allclose(val(out), apply_dense(U, psi, n, [1], []), **TOL["complex128"])


def test_apply_1q_gate_forward_accepts_both_matrix_shapes():
    psi = rand_state(2, 3)
    U = rand_mat((2, 2))
    for m in (U, U[None]):
        out = ad.apply_1q_gate_forward(core(psi), core(m), 2, [0])
        np.testing.assert_allclose(val(out), apply_dense(U, psi, 3, [2], [0]), **TOL["complex128"])


def torch_gate(U, psi, n, targets, ctrls):
    E, rest = basis(n, targets, ctrls)
    M = torch.einsum("...jl,jlxy->...xy", U, torch.tensor(E, dtype=U.dtype)) + torch.tensor(rest, dtype=U.dtype)
    return torch.einsum("...xy,...y->...x", M, psi)


@pytest.mark.parametrize("n,targets,ctrls", [(3, [0], []), (3, [2], [0]), (4, [3, 1], [2])])
@pytest.mark.parametrize("mshape", ["shared", "one", "batched"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_apply_unitary_gradients_match_torch(n, targets, ctrls, mshape, dtype):
    B, K = 3, 2 ** len(targets)
    psi = rand_state(B, n, dtype)
    U = rand_mat({"shared": (K, K), "one": (1, K, K), "batched": (B, K, K)}[mshape], dtype)
    seed = rand_state(B, n, dtype)
    cs, cu = core(psi, requires_grad=True), core(U, requires_grad=True)
    backward(ad.apply_unitary(cs, cu, targets, ctrls), core(seed))
    ts, tu = torch.tensor(psi, requires_grad=True), torch.tensor(U, requires_grad=True)
    torch_gate(tu, ts, n, targets, ctrls).backward(torch.tensor(seed))
    assert tuple(cu.grad().shape) == U.shape
    np.testing.assert_allclose(val(cs.grad()), ts.grad.numpy(), **TOL[dtype])
    np.testing.assert_allclose(val(cu.grad()), tu.grad.numpy(), **TOL[dtype])


def test_apply_unitary_real_matrix_gets_real_gradient():
    psi, U, seed = rand_state(2, 2), RNG.standard_normal((2, 2)), rand_state(2, 2)
    cu = core(U, requires_grad=True)
    backward(ad.apply_unitary(core(psi), cu, [0], []), core(seed))
    tu = torch.tensor(U, requires_grad=True)
    torch_gate(tu.to(torch.complex128), torch.tensor(psi), 2, [0], []).backward(torch.tensor(seed))
    assert str(cu.grad().dtype) == "float64"
    np.testing.assert_allclose(val(cu.grad()), tu.grad.numpy(), **TOL["complex128"])


def test_second_order_through_state_path():
    """create_graph: the state gradient is itself differentiable (w.r.t. the seed)."""
    psi, U = rand_state(1, 2), rand_mat((2, 2))
    cs = core(psi, requires_grad=True)
    g = core(rand_state(1, 2), requires_grad=True)
    out = ad.apply_unitary(cs, core(U), [1], [])
    ad.backward([out], [g], True, True, [])
    gs = cs.grad()
    assert gs.requires_grad
    h = rand_state(1, 2)
    ad.backward([gs], [core(h)], False, False, [g])
    # d<h, U^H g>/dg: the conjugate-Wirtinger gradient is U h.
    np.testing.assert_allclose(val(g.grad()), apply_dense(U, h, 2, [1], []), **TOL["complex128"])


def test_second_order_through_matrix_raises():
    psi, U = rand_state(1, 2), rand_mat((2, 2))
    cs, cu = core(psi, requires_grad=True), core(U, requires_grad=True)
    out = ad.apply_unitary(cs, cu, [0], [])
    with pytest.raises(NotImplementedError):
        ad.backward([out], [core(rand_state(1, 2))], True, True, [])


# ---- rotations -----------------------------------------------------------------------


def rot(axis, t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return {
        "x": np.array([[c, -1j * s], [-1j * s, c]]),
        "y": np.array([[c, -s], [s, c]]),
        "z": np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)]),
    }[axis]


def torch_rot(axis, t):
    c, s = torch.cos(t / 2).to(torch.complex128), torch.sin(t / 2).to(torch.complex128)
    z, j = torch.zeros_like(c), torch.tensor(1j, dtype=torch.complex128)
    rows = {
        "x": [[c, -j * s], [-j * s, c]],
        "y": [[c, -s], [s, c]],
        "z": [[c - j * s, z], [z, c + j * s]],
    }[axis]
    return torch.stack([torch.stack(r) for r in rows])


ROTS = {"x": ad.bs_1p_rx_forward, "y": ad.bs_1p_ry_forward, "z": ad.bs_1p_rz_forward}


@pytest.mark.parametrize("axis", "xyz")
@pytest.mark.parametrize("target,ctrls", [(0, []), (3, []), (2, [0]), (0, [1, 3])])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_rotation_values(axis, target, ctrls, dtype):
    n, theta = 4, 0.7
    psi = rand_state(3, n, dtype)
    out = ROTS[axis](core(layout(psi, n, False)), core(np.array([theta], np.float32)), target, ctrls)
    ref = apply_dense(rot(axis, float(np.float32(theta))), psi, n, [target], ctrls)
    np.testing.assert_allclose(val(out).reshape(3, -1), ref, **TOL[dtype])


@pytest.mark.parametrize("axis", "xyz")
@pytest.mark.parametrize("target,ctrls", [(1, []), (2, [0]), (0, [2])])
def test_rotation_gradients(axis, target, ctrls):
    n, theta = 3, np.array([0.4], np.float64)
    psi, seed = rand_state(2, n), rand_state(2, n)
    cs, ct = core(psi, requires_grad=True), core(theta, requires_grad=True)
    backward(ROTS[axis](cs, ct, target, ctrls), core(seed))
    ts, tth = torch.tensor(psi, requires_grad=True), torch.tensor(theta, requires_grad=True)
    torch_gate(torch_rot(axis, tth[0]), ts, n, [target], ctrls).backward(torch.tensor(seed))
    np.testing.assert_allclose(val(cs.grad()), ts.grad.numpy(), **TOL["complex128"])
    np.testing.assert_allclose(val(ct.grad()), tth.grad.numpy(), rtol=1e-10, atol=1e-12)
    # finite difference of L = Re sum conj(seed) * out in theta
    loss = lambda t: np.real(np.sum(seed.conj() * apply_dense(rot(axis, t), psi, n, [target], ctrls)))  # noqa: E731
    h = 1e-6
    fd = (loss(theta[0] + h) - loss(theta[0] - h)) / (2 * h)
    np.testing.assert_allclose(val(ct.grad())[0], fd, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("axis", "xyz")
@pytest.mark.parametrize("target,ctrls", [(1, []), (3, []), (3, [0]), (0, [3]), (1, [0, 2])])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_rotation_backward_matches_torch(axis, target, ctrls, dtype):
    # the batch shares the angle: its gradient is summed over the rows
    n, theta = 4, np.array([0.9], np.float64)
    psi, seed = rand_state(3, n, dtype), rand_state(3, n, dtype)
    grad, state = core(layout(seed, n, False)), core(layout(psi, n, False))
    gs, gt = ad.rotation_backward(grad, state, core(theta), axis, target, ctrls)
    ts, tth = torch.tensor(psi, dtype=torch.complex128, requires_grad=True), torch.tensor(theta, requires_grad=True)
    torch_gate(torch_rot(axis, tth[0]), ts, n, [target], ctrls).backward(torch.tensor(seed, dtype=torch.complex128))
    assert str(gs.dtype) == dtype and str(gt.dtype) == "float64" and tuple(gt.shape) == (1,)
    np.testing.assert_allclose(val(gs).reshape(3, -1), ts.grad.numpy(), **TOL[dtype])
    np.testing.assert_allclose(val(gt), tth.grad.numpy(), **TOL[dtype])


@pytest.mark.parametrize("axis", "xyz")
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_rotation_backward_angle_gradient_in_the_angle_dtype(axis, dtype):
    # a float32 angle gets the float64 sum rounded once, as a cast of the float64 gradient would
    n, theta = 3, np.array([0.9], np.float32)
    grad, state = core(layout(rand_state(4, n, dtype), n, False)), core(layout(rand_state(4, n, dtype), n, False))
    _, g32 = ad.rotation_backward(grad, state, core(theta), axis, 1, [0])
    _, g64 = ad.rotation_backward(grad, state, core(theta.astype(np.float64)), axis, 1, [0])
    assert str(g32.dtype) == "float32" and tuple(g32.shape) == (1,)
    assert val(g32)[0] == np.float32(val(g64)[0])


def test_rotation_float32_angle_gradient_dtype():
    ct = core(np.array([0.3], np.float32), requires_grad=True)
    backward(ad.bs_1p_rx_forward(core(rand_state(2, 2, "complex64")), ct, 0, []), core(rand_state(2, 2, "complex64")))
    assert str(ct.grad().dtype) == "float32" and tuple(ct.grad().shape) == (1,)


FUSED = {"x": ad.bs_1p_fused_crx_forward, "y": ad.bs_1p_fused_cry_forward, "z": ad.bs_1p_fused_linear_crz_forward}


@pytest.mark.parametrize("axis", "xyz")
def test_fused_controlled_rotations(axis):
    n, targets, ctrls = 4, [1, 2, 3, 0], [0, 1, 2, 3]
    thetas = np.array([0.3, -1.1, 2.0, 0.5])
    psi, seed = rand_state(2, n), rand_state(2, n)
    cs, ct = core(psi, requires_grad=True), core(thetas, requires_grad=True)
    out = FUSED[axis](cs, ct, targets, ctrls)
    ref = psi
    for t, c, th in zip(targets, ctrls, thetas):
        ref = apply_dense(rot(axis, th), ref, n, [t], [c])
    np.testing.assert_allclose(val(out), ref, **TOL["complex128"])
    backward(out, core(seed))
    ts, tth = torch.tensor(psi, requires_grad=True), torch.tensor(thetas, requires_grad=True)
    x = ts
    for i, (t, c) in enumerate(zip(targets, ctrls)):
        x = torch_gate(torch_rot(axis, tth[i]), x, n, [t], [c])
    x.backward(torch.tensor(seed))
    np.testing.assert_allclose(val(cs.grad()), ts.grad.numpy(), **TOL["complex128"])
    np.testing.assert_allclose(val(ct.grad()), tth.grad.numpy(), rtol=1e-10, atol=1e-12)


def test_fused_runs_check_lengths_and_empty_run():
    s = core(rand_state(1, 3))
    with pytest.raises(ValueError):
        ad.bs_1p_fused_crx_forward(s, core(np.array([0.1, 0.2], np.float32)), [1, 2], [0])
    with pytest.raises(ValueError):
        ad.bs_1p_fused_cry_forward(s, core(np.array([0.1], np.float32)), [1, 2], [0, 1])
    with pytest.raises(ValueError):
        ad.bs_fused_cnot_forward(s, [1, 2], [0])
    out = ad.bs_fused_cnot_forward(s, [], [])
    np.testing.assert_array_equal(val(out), val(s))


# ---- CNOT -------------------------------------------------------------------------------

X = np.array([[0, 1], [1, 0]])


@pytest.mark.parametrize("target,ctrls", [(1, [0]), (0, [3]), (3, []), (2, [0, 3])])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_cnot(target, ctrls, dtype):
    psi = rand_state(2, 4, dtype)
    out = ad.cnot_forward(core(layout(psi, 4, False)), target, ctrls)
    np.testing.assert_array_equal(val(out).reshape(2, -1), apply_dense(X, psi, 4, [target], ctrls).astype(dtype))


def test_fused_cnot_ring_and_gradient():
    n, targets, ctrls = 4, [1, 2, 3, 0], [0, 1, 2, 3]
    psi, seed = rand_state(2, n), rand_state(2, n)
    cs = core(psi, requires_grad=True)
    out = ad.bs_fused_cnot_forward(cs, targets, ctrls)
    ref = psi
    for t, c in zip(targets, ctrls):
        ref = apply_dense(X, ref, n, [t], [c])
    np.testing.assert_array_equal(val(out), ref)
    backward(out, core(seed))
    M = np.eye(2**n)
    for t, c in zip(targets, ctrls):
        M = dense(X, n, [t], [c]) @ M
    np.testing.assert_allclose(val(cs.grad()), seed @ M.conj(), **TOL["complex128"])


@pytest.mark.parametrize("n", [3, 9])
@pytest.mark.parametrize("run", ["ring", "random"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_fused_cnot_runs_equal_their_cnots_one_by_one(n, run, dtype):
    if run == "ring":
        ctrls = list(range(n))
        targets = [(w + 1) % n for w in ctrls]
    else:
        rng = np.random.default_rng(n)
        pairs = [rng.choice(n, 2, replace=False) for _ in range(2 * n)]
        ctrls, targets = [int(c) for c, _ in pairs], [int(t) for _, t in pairs]
    psi, seed = rand_state(2, n, dtype), rand_state(2, n, dtype)
    cs = core(psi.reshape((2,) + (2,) * n), requires_grad=True)
    out = ad.bs_fused_cnot_forward(cs, targets, ctrls)
    ref = core(psi.reshape((2,) + (2,) * n))
    for t, c in zip(targets, ctrls):
        ref = ad.cnot_forward(ref, t, [c])
    np.testing.assert_array_equal(val(out), val(ref))
    backward(out, core(seed.reshape(out.shape)))
    # The run is a permutation: its gradient undoes it.
    undone = core(seed.reshape(out.shape))
    for t, c in zip(reversed(targets), reversed(ctrls)):
        undone = ad.cnot_forward(undone, t, [c])
    np.testing.assert_array_equal(val(cs.grad()), val(undone))


@pytest.mark.parametrize("target", range(10))
@pytest.mark.parametrize("kind", ["complex", "real", "diagonal"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_one_target_gates_on_every_wire_of_a_ten_wire_state(target, kind, dtype):
    n, B = 10, 3
    U = {"complex": rand_mat((2, 2)), "real": RNG.standard_normal((2, 2)),
         "diagonal": np.diag(rand_mat((2,)))}[kind].astype(dtype)
    psi = rand_state(B, n, dtype).reshape((B,) + (2,) * n)
    out = ad.apply_1q_gate_forward(core(psi), core(U), target, [])
    ref = np.moveaxis(np.tensordot(U.astype("complex128"), psi.astype("complex128"), axes=([1], [target + 1])), 0,
                      target + 1)
    np.testing.assert_allclose(val(out), ref, **TOL[dtype])


# ---- Pauli expectation values ------------------------------------------------------------

PAULI = {"X": X, "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1]), "I": np.eye(2)}


def pauli_dense(letters, wires, n):
    ops = [np.eye(2)] * n
    for l, w in zip(letters, wires):
        ops[w] = PAULI[l.upper()]
    M = np.eye(1)
    for o in ops:
        M = np.kron(M, o)
    return M


TERMS = [
    (["Z"], [0]),
    (["x"], [4]),
    (["Y"], [2]),
    (["X", "Y", "Z"], [0, 2, 4]),
    (["y", "Y"], [4, 0]),
    (["Z", "I", "Z"], [1, 2, 3]),
    (["I"], [0]),
    ([], []),
]


@pytest.mark.parametrize("letters,wires", TERMS)
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("coefficient", [0.5, -2, 1.5 + 0.5j])
def test_expval_pauli_values(letters, wires, dtype, coefficient):
    n, B = 5, 3
    psi = rand_state(B, n, dtype)
    out = ad.expval_pauli(core(psi), letters, wires, coefficient)
    ref = coefficient * np.einsum("bi,ij,bj->b", psi.conj(), pauli_dense(letters, wires, n), psi)[:, None]
    real_dt = {"complex64": "float32", "complex128": "float64"}[dtype]
    assert str(out.dtype) == (dtype if isinstance(coefficient, complex) else real_dt)
    assert tuple(out.shape) == (B, 1)
    tol = dict(rtol=1e-4, atol=1e-4) if dtype == "complex64" else dict(rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(val(out), ref if isinstance(coefficient, complex) else ref.real, **tol)


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_apply_pauli_terms_writes_each_weighted_term_into_its_column(dtype, kernel_set):
    n, B = 5, 3
    psi = rand_state(B, n, dtype)
    coefficients = [0.5, -2, 1.5 + 0.5j, 1, 0.25, 3, -1j, 2]
    out = ad.apply_pauli_terms(core(psi.reshape((B,) + (2,) * n)), [t[0] for t in TERMS], [t[1] for t in TERMS],
                               coefficients)
    assert tuple(out.shape) == (B, len(TERMS)) + (2,) * n and str(out.dtype) == dtype
    ref = np.stack([c * psi @ pauli_dense(l, w, n).T for (l, w), c in zip(TERMS, coefficients)], axis=1)
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == "complex64" else dict(rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(val(out).reshape(B, len(TERMS), -1), ref, **tol)
    with pytest.raises(ValueError, match="equal lengths"):
        ad.apply_pauli_terms(core(psi), [["Z"]], [[0]], [1.0, 2.0])
    with pytest.raises(IndexError, match="wire 7 out of range"):
        ad.apply_pauli_terms(core(psi), [["Z"]], [[7]], [1.0])


@pytest.mark.parametrize("letters,wires", [(["Z"], [0]), (["Z"], [8]), (["Z", "I", "Z"], [7, 2, 1]), (["Z", "Z"], [3, 5])])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_diagonal_strings_on_wide_states_and_their_gradient(letters, wires, dtype):
    n, B = 9, 3
    psi = rand_state(B, n, dtype)
    signs = np.diag(pauli_dense(letters, wires, n)).real
    out = ad.apply_pauli_terms(core(psi.reshape((B,) + (2,) * n)), [letters], [wires], [1.0])
    np.testing.assert_array_equal(val(out).reshape(B, -1), psi * signs.astype(psi.real.dtype))
    cs = core(psi, requires_grad=True)
    seed = RNG.standard_normal((B, 1))
    backward(ad.expval_pauli(cs, letters, wires, 0.7), core(seed.astype(psi.real.dtype)))
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == "complex64" else dict(rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(val(cs.grad()), 2 * 0.7 * seed * psi * signs, **tol)


def test_expval_pauli_large_state_and_tensor_layout():
    n = 18
    psi = rand_state(1, n)
    x = psi.reshape((1,) + (2,) * n)
    for letters, wires in ((["X", "Z"], [0, 17]), (["Z"], [5]), (["Y", "X"], [17, 3])):
        out = ad.expval_pauli(core(x), letters, wires, 1.0)
        y = x
        for l, w in zip(letters, wires):
            y = np.moveaxis(np.tensordot(PAULI[l], y, axes=([1], [w + 1])), 0, w + 1)
        # The value is a sum of 2^18 terms of the size of |psi|^2 (the state is
        # not normalised, and which state it is depends on the tests run
        # before on the shared generator): round-off scales with that, not
        # with the (cancelling) result.
        np.testing.assert_allclose(val(out)[0, 0], np.vdot(x, y).real, rtol=0, atol=1e-14 * np.vdot(x, x).real)


@pytest.mark.parametrize("coefficient", [0.7, 0.5 - 1j])
@pytest.mark.parametrize("letters,wires", [(["X", "Y", "Z"], [0, 1, 2]), (["z"], [1])])
def test_expval_pauli_gradient_matches_torch(coefficient, letters, wires):
    n, B = 3, 2
    psi = rand_state(B, n)
    cs = core(psi, requires_grad=True)
    out = ad.expval_pauli(cs, letters, wires, coefficient)
    seed = (RNG.standard_normal((B, 1)) + (1j * RNG.standard_normal((B, 1)) if isinstance(coefficient, complex) else 0))
    backward(out, core(seed))
    ts = torch.tensor(psi, requires_grad=True)
    P = torch.tensor(pauli_dense(letters, wires, n), dtype=torch.complex128)
    e = coefficient * torch.einsum("bi,ij,bj->b", ts.conj(), P, ts)[:, None]
    (e if isinstance(coefficient, complex) else e.real).backward(torch.tensor(seed))
    np.testing.assert_allclose(val(cs.grad()), ts.grad.numpy(), **TOL["complex128"])


def test_expval_pauli_gradient_finite_difference():
    n = 2
    psi = rand_state(1, n)
    cs = core(psi, requires_grad=True)
    backward(ad.expval_pauli(cs, ["Y", "X"], [0, 1], 1.3), core(np.ones((1, 1))))
    P = pauli_dense(["Y", "X"], [0, 1], n)
    f = lambda s: 1.3 * np.real(np.vdot(s, P @ s))  # noqa: E731
    h, g = 1e-6, val(cs.grad())[0]
    for i in range(2**n):
        e = np.zeros(2**n)
        e[i] = h
        d_re = (f(psi[0] + e) - f(psi[0] - e)) / (2 * h)
        d_im = (f(psi[0] + 1j * e) - f(psi[0] - 1j * e)) / (2 * h)
        np.testing.assert_allclose(g[i], d_re + 1j * d_im, rtol=1e-6, atol=1e-8)


# ---- copy_to_device ---------------------------------------------------------------------------


def test_copy_to_device():
    a = rand_mat((2, 2))
    c = core(a, requires_grad=True)
    out = ad.copy_to_device(c, 0)
    np.testing.assert_array_equal(val(out), a)
    backward(out, core(np.ones((2, 2), complex)))
    np.testing.assert_array_equal(val(c.grad()), np.ones((2, 2)))
    with pytest.raises(RuntimeError):
        ad.copy_to_device(c, 1000)


# ---- errors -----------------------------------------------------------------------------------

ERRORS = [
    (lambda: ad.apply_unitary(core(np.zeros((2, 4))), core(np.eye(2)), [0], []), TypeError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 6), complex)), core(np.eye(2)), [0], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 2, 3), complex)), core(np.eye(2)), [0], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros(4, complex)), core(np.eye(2)), [0], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(4)), [0], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.zeros((3, 2, 2))), [0], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2, dtype=np.int64)), [0], []), TypeError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2)), [2], []), IndexError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2)), [-1], []), IndexError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2)), [0], [0]), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(4)), [1, 1], []), ValueError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2)), [True], []), TypeError),
    (lambda: ad.apply_unitary(core(np.zeros((2, 4), complex)), core(np.eye(2)), 0.0, []), TypeError),
    (lambda: ad.cnot_forward(core(np.zeros((2, 4), complex)), 1, [1]), ValueError),
    (lambda: ad.bs_1p_rx_forward(core(np.zeros((2, 4), complex)), core(np.zeros(2, np.float32)), 0, []), ValueError),
    (lambda: ad.bs_1p_rx_forward(core(np.zeros((2, 4), complex)), core(np.zeros(1, complex)), 0, []), TypeError),
    (lambda: ad.rotation_backward(core(np.zeros((2, 4), complex)), core(np.zeros((2, 4), complex)),
                                  core(np.zeros(1)), "w", 0, []), ValueError),
    (lambda: ad.rotation_backward(core(np.zeros((2, 2), complex)), core(np.zeros((2, 4), complex)),
                                  core(np.zeros(1)), "x", 0, []), ValueError),
    (lambda: ad.rotation_backward(core(np.zeros((2, 4), complex)), core(np.zeros((2, 4), complex)),
                                  core(np.zeros(2)), "x", 0, []), TypeError),
    (lambda: ad.rotation_backward(core(np.zeros((2, 4), complex)), core(np.zeros((2, 4), complex)),
                                  core(np.zeros(1)), "x", 2, []), IndexError),
    (lambda: ad.expval_pauli(core(np.zeros((2, 4), complex)), ["X"], [0, 1], 1.0), ValueError),
    (lambda: ad.expval_pauli(core(np.zeros((2, 4), complex)), ["W"], [0], 1.0), ValueError),
    (lambda: ad.expval_pauli(core(np.zeros((2, 4), complex)), ["X", "Z"], [1, 1], 1.0), ValueError),
    (lambda: ad.expval_pauli(core(np.zeros((2, 4), complex)), ["X"], [2], 1.0), IndexError),
    (lambda: ad.expval_pauli(core(np.zeros((2, 4), complex)), "X", [0], 1.0), TypeError),
]


@pytest.mark.parametrize("call,exc", ERRORS)
def test_errors(call, exc):
    with pytest.raises(exc):
        call()
