"""State-vector gate paths on states long enough for long runs: targets and
controls on the lowest bits (wire 7 of 8 is bit 0), CNOT runs that swap
amplitudes in place in their new state, and the one-pass rotation backward.
Dense numpy operators are the oracle, finite differences check the angle."""

import numpy as np
import pytest
import torch

from helpers import backward, core, val
from tests.core.test_statevec import TOL, apply_dense, dense, rand_state, rot

from pytorvane import _core

ad = _core.torvane.autograd
# Each case runs with the baseline and the AVX2 build of the kernels.
pytestmark = pytest.mark.usefixtures("kernel_set")
RNG = np.random.default_rng(23)
N = 8
X = np.array([[0, 1], [1, 0]])

PLACES = [  # targets, ctrls
    ([7], []),  # target on bit 0
    ([0], []),  # target on the top bit
    ([6], []),  # target on bit 1: runs of two groups
    ([3], [7]),  # control on bit 0
    ([0], [6]),  # control on bit 1, target far above
    ([7], [6]),  # target on bit 0, control right above it
    ([6], [7, 4]),  # controls on bits 0 and 3 around a target on bit 1
    ([7, 6], [5]),  # the two lowest bits as targets
    ([2, 7], [0, 6]),  # controls and targets at both ends
]


def gate_matrix(family, K):
    if family == "diagonal":
        return np.diag(np.exp(1j * RNG.uniform(-np.pi, np.pi, K)))
    if family == "permutation":
        perm = RNG.permutation(K) if K > 2 else np.array([1, 0])
        P = np.zeros((K, K), complex)
        P[perm, np.arange(K)] = 1
        return P
    return RNG.standard_normal((K, K)) + 1j * RNG.standard_normal((K, K))


@pytest.mark.parametrize("targets,ctrls", PLACES)
@pytest.mark.parametrize("family", ["dense", "diagonal", "permutation"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("batch", [1, 3])
def test_gate_families_on_low_and_high_bits(targets, ctrls, family, dtype, batch):
    psi = rand_state(batch, N, dtype)
    U = gate_matrix(family, 2 ** len(targets))
    out = ad.apply_gate(core(psi), core(U.astype(dtype)), targets, ctrls, family, 0)
    np.testing.assert_allclose(val(out), apply_dense(U, psi, N, targets, ctrls), **TOL[dtype])
    if len(targets) == 1 and family == "permutation":
        np.testing.assert_array_equal(val(ad.cnot_forward(core(psi), targets[0], ctrls)), val(out))


RUNS = [  # targets, ctrls of a CNOT run
    ([(w + 1) % N for w in range(N)], list(range(N))),  # the ring: its last CNOT has its control on bit 0
    ([7, 0, 7], [6, 7, 3]),  # target and control on bit 0 in turn
    ([3], [7]),
]


@pytest.mark.parametrize("targets,ctrls", RUNS)
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("batch", [1, 3])
def test_cnot_runs_swap_in_place_and_keep_their_input(targets, ctrls, dtype, batch):
    psi, seed, seed2 = (rand_state(batch, N, dtype) for _ in range(3))
    M = np.eye(2**N)
    for t, c in zip(targets, ctrls):
        M = dense(X, N, [t], [c]) @ M
    cs = core(psi, requires_grad=True)
    out = ad.bs_fused_cnot_forward(cs, targets, ctrls)
    np.testing.assert_array_equal(val(out), psi @ M.T)
    # The same input again, and the output as the input of another run: the
    # state each run reads stays as it was.
    again = ad.bs_fused_cnot_forward(cs, targets, ctrls)
    twice = ad.bs_fused_cnot_forward(out, targets, ctrls)
    np.testing.assert_array_equal(val(cs), psi)
    np.testing.assert_array_equal(val(out), val(again))
    np.testing.assert_array_equal(val(twice), psi @ (M @ M).T)
    backward([again, twice], [core(seed), core(seed2)])
    expected = seed @ M.conj() + seed2 @ (M @ M).conj()
    np.testing.assert_allclose(val(cs.grad()), expected, **TOL[dtype])


ROTS = {"x": ad.bs_1p_rx_forward, "y": ad.bs_1p_ry_forward, "z": ad.bs_1p_rz_forward}


@pytest.mark.parametrize("axis", "xyz")
@pytest.mark.parametrize("target,ctrls", [(7, []), (0, []), (3, [7]), (7, [6]), (0, [6, 7])])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_rotation_backward_one_pass_and_separate_agree(axis, target, ctrls, dtype):
    theta = np.array([0.9], np.float32 if dtype == "complex64" else np.float64)
    psi, seed = rand_state(3, N, dtype), rand_state(3, N, dtype)
    U = rot(axis, float(theta[0]))
    # both gradients (one pass), then each alone (the separate kernels)
    cs, ct = core(psi, requires_grad=True), core(theta, requires_grad=True)
    backward(ROTS[axis](cs, ct, target, ctrls), core(seed))
    only_state, only_theta = core(psi, requires_grad=True), core(theta, requires_grad=True)
    backward(ROTS[axis](only_state, core(theta), target, ctrls), core(seed))
    backward(ROTS[axis](core(psi), only_theta, target, ctrls), core(seed))

    expected = seed @ dense(U, N, [target], ctrls).conj()
    np.testing.assert_allclose(val(cs.grad()), expected, **TOL[dtype])
    np.testing.assert_allclose(val(only_state.grad()), expected, **TOL[dtype])
    psi128, seed128 = psi.astype(complex), seed.astype(complex)

    def loss(t):
        return np.real(np.sum(seed128.conj() * apply_dense(rot(axis, t), psi128, N, [target], ctrls)))

    h = 1e-6
    fd = (loss(float(theta[0]) + h) - loss(float(theta[0]) - h)) / (2 * h)
    rtol = 1e-4 if dtype == "complex64" else 1e-7
    np.testing.assert_allclose(val(ct.grad())[0], fd, rtol=rtol, atol=1e-4 if dtype == "complex64" else 1e-7)
    # (the sums over 3 x 256 amplitudes of size ~1 round at ~1e-6 absolute in single precision, ~1e-15 in
    # double: a gradient that cancels to near zero is compared absolutely)
    np.testing.assert_allclose(val(only_theta.grad()), val(ct.grad()), rtol=1e-5 if dtype == "complex64" else 1e-12,
                               atol=1e-5 if dtype == "complex64" else 1e-13)


@pytest.mark.parametrize("family", ["diagonal", "permutation"])
@pytest.mark.parametrize("targets,ctrls", [([9], []), ([0], [9]), ([4], [])])
def test_large_new_states_written_past_the_cache(family, targets, ctrls):
    """A state of 32 MiB and more is written with streaming stores."""
    n, B = 10, 2048
    psi = RNG.standard_normal((B, 2**n)) + 1j * RNG.standard_normal((B, 2**n))
    U = gate_matrix(family, 2)
    out = val(ad.apply_gate(core(psi), core(U), targets, ctrls, family, 0))
    x = psi.reshape(B, 2 ** targets[0], 2, -1)
    ref = np.einsum("jl,bmlr->bmjr", U, x).reshape(B, -1)
    if ctrls:  # control on bit 0: only the odd amplitudes change
        ref[:, 0::2] = psi[:, 0::2]
    np.testing.assert_allclose(out, ref, rtol=1e-13, atol=1e-13)


ONE_TARGET = {  # matrix, and the families it may be declared as
    "flip": (X, ["auto", "permutation", "dense"]),
    "identity": (np.eye(2), ["auto", "permutation", "diagonal"]),
    "phase": (np.diag([1, np.exp(0.4j)]), ["auto", "diagonal", "dense"]),
    "real": (np.array([[0.6, 0.8], [0.8, -0.6]]), ["auto", "dense", "permutation"]),  # declared wrongly: stays dense
    "complex": (np.array([[1, 1j], [2, -0.5]]), ["auto", "dense"]),
}


@pytest.mark.parametrize("matrix", ONE_TARGET)
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_one_target_gates_without_a_gradient_take_the_recorded_paths_block(matrix, dtype):
    """Without a gradient a one-target block is read straight off the matrix; it must be applied as the
    recorded path prepares it, for every family the matrix may be declared as."""
    U, families = ONE_TARGET[matrix]
    psi = rand_state(3, N, dtype)
    for family in families:
        for targets, ctrls in (([7], []), ([0], [7]), ([3], [5, 1])):
            plain = val(ad.apply_gate(core(psi), core(U.astype(dtype)), targets, ctrls, family, 0))
            recorded = val(ad.apply_gate(core(psi, requires_grad=True), core(U.astype(dtype)), targets, ctrls, family, 0))
            np.testing.assert_array_equal(plain, recorded)
            np.testing.assert_allclose(plain, apply_dense(U, psi, N, targets, ctrls), **TOL[dtype])


LONG_N = 15
LONG_PLACES = [  # targets, ctrls on 15 wires: stretches long enough to be walked in interleaved parts
    ([0], []),  # the two amplitudes of a group 2^14 apart
    ([14], []),  # target on bit 0: one contiguous stretch of pairs
    ([0], [14]),  # control on bit 0, inside every vector
    ([14], [0]),  # target on bit 0 under the top bit
    ([5], [13]),  # control on bit 1
    ([6], [14, 13]),  # controls on bits 0 and 1
]


def apply_local(U, psi, n, targets, ctrls):
    """U on `targets` where every control wire is 1, by tensordot (no 2^n x 2^n operator)."""
    k, B = len(targets), psi.shape[0]
    x = psi.reshape((B,) + (2,) * n)
    axes = [1 + t for t in targets]
    full = np.moveaxis(np.tensordot(U.reshape((2,) * (2 * k)), x, axes=(list(range(k, 2 * k)), axes)),
                       list(range(k)), axes)
    out = x.copy()
    where = tuple(1 if w in ctrls else slice(None) for w in range(-1, n))
    out[where] = full[where]
    return out.reshape(B, -1)


@pytest.mark.parametrize("targets,ctrls", LONG_PLACES)
@pytest.mark.parametrize("family", ["dense", "real", "diagonal", "permutation"])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("batch", [1, 3])
def test_long_runs_into_a_new_state_and_in_place(targets, ctrls, family, dtype, batch):
    psi = rand_state(batch, LONG_N, dtype)
    U = RNG.standard_normal((2, 2)) + 0j if family == "real" else gate_matrix(family, 2)
    kind = "dense" if family == "real" else family
    mat = core(U.astype(dtype))
    new = val(ad.apply_gate(core(psi), mat, targets, ctrls, kind, 0))
    s = core(psi)
    ptr = s.data_ptr()
    s = ad.apply_gate_inplace(s, mat, targets, ctrls, kind, 0)
    assert s.data_ptr() == ptr
    np.testing.assert_allclose(new, apply_local(U, psi.astype(complex), LONG_N, targets, ctrls), **TOL[dtype])
    np.testing.assert_array_equal(val(s), new)
    if family == "permutation":
        cs = core(psi)
        cs = ad.cnot_inplace(cs, targets[0], ctrls)
        np.testing.assert_array_equal(val(cs), new)


# ---- gates written into their input while a gradient is recorded --------------------------

def unitary(K):
    return np.linalg.qr(RNG.standard_normal((K, K)) + 1j * RNG.standard_normal((K, K)))[0]


STEPS = [  # what each step does to the state s; "new" marks a step that must write a new state
    ("rot", "x", [1], []),
    ("cnot", None, [2], [1]),
    ("dense", unitary, [0, 3], []),
    ("rot", "z", [3], [0]),
    ("diagonal", lambda K: np.diag(np.exp(1j * RNG.uniform(-3, 3, K))), [2], [1]),
    ("dense new", lambda K: RNG.standard_normal((K, K)) + 0j, [1], []),  # not unitary: U^H cannot undo it
    ("rot", "y", [0], [2]),
    ("observe", unitary, [1], []),  # a trainable gate reading s keeps it ...
    ("rot new", "x", [3], []),  # ... so the next gate writes a new state
    ("rot", "z", [1], [3]),
]


@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_gates_written_in_place_under_a_gradient_keep_every_gradient(dtype):
    """Each node recomputes the input it needs from the written state; torch
    autograd of the dense composition is the oracle, twice (retain_graph)."""
    from tests.core.test_statevec import torch_gate, torch_rot

    B, n = 2, 4
    psi = rand_state(B, n, dtype)
    Hd = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    leaf = core(psi, requires_grad=True)
    s = ad.apply_unitary(leaf, core(Hd.astype(dtype)), [0], [])  # a new state nothing else holds
    ts = torch.tensor(psi.astype(complex), requires_grad=True)
    t = torch_gate(torch.tensor(Hd + 0j), ts, n, [0], [])
    params, outs, touts = [], [], []
    for kind, what, targets, ctrls in STEPS:
        ptr = s.data_ptr()
        if kind.startswith("rot"):
            theta = RNG.uniform(-3, 3, 1)
            cp, tp = core(theta.astype(np.float32 if dtype == "complex64" else np.float64), requires_grad=True), \
                torch.tensor(theta, requires_grad=True)
            s = ad.rotation_inplace(s, cp, what, targets[0], ctrls)
            t = torch_gate(torch_rot(what, tp[0]), t, n, targets, ctrls)
        elif kind == "cnot":
            s, cp = ad.cnot_inplace(s, targets[0], ctrls), None
            t = torch_gate(torch.tensor(X + 0j), t, n, targets, ctrls)
        else:
            U = what(2 ** len(targets))
            cp, tp = core(U.astype(dtype), requires_grad=True), torch.tensor(U, requires_grad=True)
            if kind == "observe":
                outs.append(ad.apply_unitary(s, cp, targets, ctrls))
                touts.append(torch_gate(tp, t, n, targets, ctrls))
            else:
                family = "diagonal" if kind == "diagonal" else "dense"
                s = ad.apply_gate_inplace(s, cp, targets, ctrls, family, 0)
                t = torch_gate(tp, t, n, targets, ctrls)
        if cp is not None:
            params.append((cp, tp))
        if kind != "observe":
            assert (s.data_ptr() == ptr) == (not kind.endswith("new")), kind
    outs.append(s)
    touts.append(t)
    seeds = [rand_state(B, n, dtype) for _ in outs]
    for _ in range(2):
        backward(outs, [core(x) for x in seeds], retain_graph=True)
        sum(torch.sum(o * torch.tensor(x.astype(complex)).conj()).real for o, x in zip(touts, seeds)).backward(retain_graph=True)
        tol = dict(rtol=2e-4, atol=2e-4) if dtype == "complex64" else TOL[dtype]
        np.testing.assert_allclose(val(leaf.grad()), ts.grad.numpy(), **tol)
        for cp, tp in params:
            np.testing.assert_allclose(val(cp.grad()).ravel(), tp.grad.numpy().ravel(), **tol)
    np.testing.assert_allclose(val(s), t.detach().numpy(), **tol)


@pytest.mark.parametrize("grad", [False, True])
def test_in_place_entries_never_write_into_memory_another_library_owns(grad):
    from pytorvane.utils.dlpack import from_dlpack

    psi = rand_state(2, 3, "complex128")
    owned = torch.tensor(psi)
    s = from_dlpack(owned).data
    theta = core(np.array([0.7]), requires_grad=grad)
    out = ad.cnot_inplace(ad.rotation_inplace(s, theta, "y", 1, []), 2, [1])
    np.testing.assert_array_equal(owned.numpy(), psi)
    expected = apply_dense(X, apply_dense(rot("y", 0.7), psi, 3, [1], []), 3, [2], [1])
    np.testing.assert_allclose(val(out), expected, **TOL["complex128"])


@pytest.mark.parametrize("name", ["sse9", "AVX2"])
def test_an_unknown_kernel_set_is_refused_and_the_current_one_kept(name, kernel_set):
    with pytest.raises(ValueError, match=f"'{name}'"):
        ad.statevec_kernel_set(name)
    assert ad.statevec_kernel_set() == kernel_set
