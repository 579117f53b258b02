"""The whole-circuit run: gate lists applied in place, in blocks of rows, with
one-qubit runs and neighbouring diagonals fused. Dense numpy operators and the
gate-by-gate kernels are the oracles, for each build of the kernels."""

import numpy as np
import pytest

from helpers import core, val
from tests.core.test_statevec import TOL, apply_dense, rand_mat, rand_state

from pytorvane import _core

ad = _core.torvane.autograd
run_circuit = _core.torvane.run_circuit
RNG = np.random.default_rng(31)


def unitary(K, rows=None):
    shape = (K, K) if rows is None else (rows, K, K)
    q, r = np.linalg.qr(RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape))
    return q * (np.diagonal(r, axis1=-2, axis2=-1) / abs(np.diagonal(r, axis1=-2, axis2=-1)))[..., None, :]


def phases(K, rows=None):
    d = np.exp(1j * RNG.uniform(-np.pi, np.pi, (K,) if rows is None else (rows, K)))
    return d[..., :, None] * np.eye(K)


def perm(p):
    P = np.zeros((len(p), len(p)))
    P[p, np.arange(len(p))] = 1
    return P


def random_circuit(n, B, length):
    """(U as applied, targets, ctrls, matrix handed over, family, mat_ctrls, dagger) per gate:
    one-qubit runs, shared and per-row matrices, controls, diagonals, permutations."""
    gates = []
    for _ in range(length):
        kinds = ["1q", "1q", "diag1", "x"] + (["cnot", "cdense", "diag2", "dense2", "ctrlmat", "swap"] if n > 1 else []) \
            + (["toffoli", "cdiag3"] if n > 2 else [])
        kind = RNG.choice(kinds)
        rows = B if RNG.random() < 0.5 else None
        wires = [int(w) for w in RNG.permutation(n)]
        ctrls, mat_ctrls, family = [], 0, "dense"
        if kind == "1q":
            targets, U = wires[:1], unitary(2, rows)
        elif kind == "diag1":
            targets, U, family = wires[:1], phases(2, rows), "diagonal"
        elif kind == "x":
            targets, U, family = wires[:1], perm([1, 0]), "permutation"
        elif kind == "cnot":
            targets, ctrls, U, family = wires[:1], wires[1:2], perm([1, 0]), "permutation"
        elif kind == "cdense":
            targets, ctrls, U = wires[:1], wires[1:2], unitary(2, rows)
        elif kind == "diag2":
            targets, U, family = wires[:2], phases(4, rows), "diagonal"
        elif kind == "dense2":
            targets, U = wires[:2], unitary(4, rows)
        elif kind == "swap":
            targets, U, family = wires[:2], perm([0, 2, 1, 3]), "permutation"
        elif kind == "ctrlmat":  # diag(I, U) on [control, target]
            targets, U, mat_ctrls = wires[:2], np.kron(np.diag([1, 0]), np.eye(2)) + 0j, 1
            U = np.broadcast_to(U, (rows, 4, 4)).copy() if rows else U
            U[..., 2:, 2:] = unitary(2, rows)
        elif kind == "toffoli":
            targets, U, family, mat_ctrls = wires[:3], perm([0, 1, 2, 3, 4, 5, 7, 6]), "permutation", 2
        else:  # a diagonal on two targets under a control
            targets, ctrls, U, family = wires[:2], wires[2:3], phases(4, rows), "diagonal"
        dagger = bool(RNG.random() < 0.3)
        applied = np.conj(np.swapaxes(U, -1, -2)) if dagger else U
        gates.append((applied, targets, ctrls, U, family, mat_ctrls, dagger))
    return gates


def dense_reference(psi, n, gates):
    for applied, targets, ctrls, *_ in gates:
        psi = apply_dense(applied, psi, n, targets, ctrls)
    return psi


def core_gates(gates, dtype):
    return [(core(np.ascontiguousarray(U).astype(dtype)), t, c, f, mc, dg) for _, t, c, U, f, mc, dg in gates]


@pytest.mark.parametrize("n,B", [(1, 1), (1, 5), (3, 1), (3, 37), (6, 2), (6, 53)])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_random_circuits_match_dense_and_gate_by_gate(n, B, dtype, kernel_set):
    gates = random_circuit(n, B, 40)
    psi = rand_state(B, n, dtype)
    state = core(psi.reshape((B,) + (2,) * n))
    run_circuit(state, core_gates(gates, dtype))
    np.testing.assert_allclose(val(state).reshape(B, -1), dense_reference(psi, n, gates), **TOL[dtype])
    if dtype == "complex128":  # the unfused kernels, one gate at a time
        s = core(psi)
        for applied, t, c, _, f, mc, _ in gates:
            s = ad.apply_gate(s, core(applied), t, c, f, mc)
        np.testing.assert_allclose(val(state).reshape(B, -1), val(s), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("n,B", [(12, 1), (9, 40), (15, 3), (17, 2), (20, 1)])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_long_rows_blocks_and_threads(n, B, dtype, kernel_set):
    """Many rows go in blocks (the last one partial); rows past the cache
    budget in chunks for the gates on low wires, and gate by gate over all
    threads for the others."""
    gates = [(U, t, c, U, "dense", 0, False) for U, t, c in
             [(unitary(2, B), [w], []) for w in range(n)] + [(unitary(2), [n - 1], [0]), (unitary(4), [0, n - 1], [])]
             + [(unitary(2), [w], [w - 1]) for w in range(n - 4, n)]]
    gates += [(D, t, c, D, "diagonal", 0, False) for D, t, c in
              ((phases(2), [0], []), (phases(2), [n - 1], []), (phases(4), [n - 2, n - 1], [n - 3]))]
    gates += [(perm([1, 0]), [n - 1], [n - 2], perm([1, 0]), "permutation", 0, False)]
    psi = rand_state(B, n, dtype)
    state = core(psi)
    run_circuit(state, core_gates(gates, dtype))
    ref = core(psi)
    for applied, t, c, *_ in gates:
        ref = ad.apply_gate(ref, core(applied.astype(dtype)), t, c, "dense", 0)
    np.testing.assert_allclose(val(state), val(ref), **({"rtol": 1e-12, "atol": 1e-12} if dtype == "complex128"
                                                        else TOL[dtype]))


# (wire of the one-qubit gate, wire of the CNOT's control) as offsets from the top (t) or bottom (b) wire
FOLD_PLACES = [("t0", "t1"), ("t1", "t0"), ("b0", "b1"), ("b1", "b0"), ("t0", "b0"), ("b0", "t0"), ("t3", "b2"),
               ("b3", "t2")]


@pytest.mark.parametrize("n,B", [(15, 1), (17, 2)])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_cnots_after_one_qubit_gates_and_high_wire_chunks(n, B, dtype, kernel_set):
    """Long rows: a CNOT right after a one-qubit run on its target (shared or
    per-row matrices, diagonals, X) joins that run's pass, with control and
    target on the wires inside a chunk's stretch, on its high bits or outside
    it; layers of gates on every wire with a CNOT ring in both directions run
    chunk by chunk over the top wires. Equal to the gate-by-gate kernels."""
    wire = {"t": lambda k: k, "b": lambda k: n - 1 - k}
    gates = []
    for (u, c), kind in zip(FOLD_PLACES * 2, ["1q", "diag1", "x", "1q per row"] * 4):
        tw, cw = wire[u[0]](int(u[1])), wire[c[0]](int(c[1]))
        U = {"1q": unitary(2), "diag1": phases(2), "x": perm([1, 0]), "1q per row": unitary(2, B)}[kind]
        gates += [(U, [tw], []), (unitary(2), [tw], []), (perm([1, 0]), [tw], [cw])]
    for layer in range(2):
        gates += [(unitary(2, B if w % 5 == 0 else None), [w], []) for w in range(n)]
        ring = [[(w + 1) % n, w] for w in range(n)]
        gates += [(perm([1, 0]), [t], [c]) for t, c in (ring if layer else [r[::-1] for r in ring])]
    psi = rand_state(B, n, dtype)
    state = core(psi)
    run_circuit(state, [(core(np.ascontiguousarray(U).astype(dtype)), t, c, "auto", 0, False) for U, t, c in gates])
    ref = core(psi)
    for U, t, c in gates:
        ref = ad.apply_gate(ref, core(np.ascontiguousarray(U).astype(dtype)), t, c, "auto", 0)
    np.testing.assert_allclose(val(state), val(ref), **({"rtol": 1e-12, "atol": 1e-12} if dtype == "complex128"
                                                        else TOL[dtype]))


@pytest.mark.parametrize("n,B", [(1, 3), (4, 1), (6, 53), (11, 40), (16, 2)])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("start", ["zero", "zero but the last row"])
def test_runs_from_the_zero_state(n, B, dtype, start, kernel_set):
    """From |0...0> in every row, the one-qubit gates that reach a wire before
    any wider gate does (some after wider gates on other wires) run as a
    product state; the same circuit on a state with one other row runs gate
    by gate. Both equal the dense run and the unfused kernels."""
    gates = [g for g in random_circuit(n, B, 4 * n) if len(g[1]) == 1 and not g[2]] + random_circuit(n, B, 30)
    psi = np.zeros((B, 2**n), dtype)
    psi[:, 0] = 1
    if start != "zero":
        psi[-1] = rand_state(1, n, dtype)[0]
    state = core(psi.reshape((B,) + (2,) * n))
    run_circuit(state, core_gates(gates, dtype))
    if n < 8:  # the dense operators of wider states take too long
        np.testing.assert_allclose(val(state).reshape(B, -1), dense_reference(psi, n, gates), **TOL[dtype])
    s = core(psi)
    for applied, t, c, _, f, mc, _ in gates:
        s = ad.apply_gate(s, core(np.ascontiguousarray(applied).astype(dtype)), t, c, f, mc)
    np.testing.assert_allclose(val(state).reshape(B, -1), val(s),
                               **({"rtol": 1e-12, "atol": 1e-12} if dtype == "complex128" else TOL[dtype]))


# Gates of a long row with the target or the control on bit 0 (wire n - 1), each list run alone: (U, targets,
# ctrls) per gate, a one-qubit gate followed by a CNOT on its wire folding into one pass.
BIT0_LISTS = {
    "dense target": lambda n: [(unitary(2), [n - 1], [])],
    "diagonal target": lambda n: [(phases(2), [n - 1], [])],
    "X target": lambda n: [(perm([1, 0]), [n - 1], [])],
    "controlled dense target": lambda n: [(unitary(2), [n - 1], [2])],
    "dense under the control": lambda n: [(unitary(2), [3], [n - 1])],
    "diagonal under the control": lambda n: [(phases(2), [3], [n - 1])],
    "CNOT from it": lambda n: [(perm([1, 0]), [0], [n - 1])],
    "folded CNOT onto it": lambda n: [(unitary(2), [n - 1], []), (perm([1, 0]), [n - 1], [n - 2])],
    "folded CNOT from it": lambda n: [(unitary(2), [4], []), (perm([1, 0]), [4], [n - 1])],
}


@pytest.mark.parametrize("case", sorted(BIT0_LISTS))
def test_gates_on_bit_0_of_a_long_row_equal_gate_by_gate(case, kernel_set):
    n = 13
    gates = BIT0_LISTS[case](n)
    psi = rand_state(1, n)
    state = core(psi)
    run_circuit(state, [(core(np.ascontiguousarray(U)), t, c, "auto", 0, False) for U, t, c in gates])
    ref = core(psi)
    for U, t, c in gates:
        ref = ad.apply_gate(ref, core(np.ascontiguousarray(U)), t, c, "auto", 0)
    np.testing.assert_allclose(val(state), val(ref), rtol=1e-12, atol=1e-12)


def test_fusion_equals_the_unfused_run():
    """Long one-qubit runs interleaved with gates on other wires, and diagonal
    chains whose wires exceed what one merged diagonal holds."""
    n, B = 6, 7
    gates = []
    for layer in range(6):
        for w in range(n):
            gates.append((unitary(2, B), [w], [], "dense"))
            gates.append((phases(2, B), [w], [], "diagonal"))
        for w in range(n - 1):
            gates.append((phases(4, B if layer % 2 else None), [w, w + 1], [], "diagonal"))
        gates.append((phases(2), [layer % n], [(layer + 1) % n], "diagonal"))
        gates.append((perm([1, 0]), [(layer + 2) % n], [(layer + 3) % n], "permutation"))
    psi = rand_state(B, n)
    fused = core(psi)
    run_circuit(fused, [(core(U), t, c, f, 0, False) for U, t, c, f in gates])
    unfused = core(psi)
    for U, t, c, f in gates:  # one call per gate: nothing to fuse
        run_circuit(unfused, [(core(U), t, c, f, 0, False)])
    np.testing.assert_allclose(val(fused), val(unfused), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(val(fused), dense_reference(psi, n, [(U, t, c) for U, t, c, _ in gates]),
                               rtol=1e-11, atol=1e-11)


def test_auto_family_and_real_matrices():
    n, B = 3, 4
    psi = rand_state(B, n)
    gates = [(np.diag([1.0, -1.0]), [0], []), (perm([1, 0]), [2], [1]), (np.array([[0.6, -0.8], [0.8, 0.6]]), [1], [])]
    state = core(psi)
    run_circuit(state, [(core(U), t, c, "auto", 0, False) for U, t, c in gates])
    np.testing.assert_allclose(val(state), dense_reference(psi, n, gates), **TOL["complex128"])


def good():
    return (core(unitary(2)), [0], [], "dense", 0, False)


BAD = [  # the last gate of a list (after a good one), exception
    (lambda: (core(unitary(2)), [3], [], "dense", 0, False), IndexError),
    (lambda: (core(unitary(2)), [0], [0], "dense", 0, False), ValueError),
    (lambda: (core(unitary(4)), [0], [], "dense", 0, False), ValueError),
    (lambda: (core(rand_mat((3, 2, 2))), [1], [], "dense", 0, False), ValueError),
    (lambda: (core(np.eye(2, dtype=np.int64)), [1], [], "dense", 0, False), TypeError),
    (lambda: (core(unitary(4)), [0, 1], [], "dense", 2, False), ValueError),
    (lambda: (core(unitary(2)), [], [], "dense", 0, False), ValueError),
    (lambda: (core(unitary(2)), [1], [], "sparse", 0, False), ValueError),
    (lambda: (unitary(2), [1], [], "dense", 0, False), TypeError),
    (lambda: (core(unitary(2)), [1], []), TypeError),
]


@pytest.mark.parametrize("bad,error", BAD)
def test_refused_gate_lists_write_nothing(bad, error):
    psi = rand_state(2, 3)
    state = core(psi)
    with pytest.raises(error):
        run_circuit(state, [good(), bad()])
    np.testing.assert_array_equal(val(state), psi)


def test_refused_states():
    with pytest.raises(TypeError, match="complex"):
        run_circuit(core(np.zeros((1, 2, 2))), [good()])
    psi = rand_state(3, 2)
    strided = ad.transpose(core(np.ascontiguousarray(psi.T)), 0, 1)
    with pytest.raises(ValueError, match="contiguous"):
        run_circuit(strided, [good()])
    tracked = core(psi, requires_grad=True)
    with pytest.raises(RuntimeError, match="gradient"):
        run_circuit(tracked, [good()])
    np.testing.assert_array_equal(val(tracked), psi)
    mat = core(unitary(2), requires_grad=True)
    state = core(psi)
    with pytest.raises(RuntimeError, match="gradient"):
        run_circuit(state, [(mat, [0], [], "dense", 0, False)])
    np.testing.assert_array_equal(val(state), psi)
