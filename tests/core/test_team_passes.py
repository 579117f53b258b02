"""The whole-circuit run and the adjoint sweep on states of one or a few long
rows split their passes over the threads: the run's chunks follow the thread
count, the sweep's follow the states alone (its partial sums follow its
chunks). At one, three, eight and fifteen threads each gives the same bytes,
and equals a path without that split: the gate-by-gate kernels (the run) and
one sweep call per run of gates (the sweep)."""

import numpy as np
import pytest

from helpers import arrays_at_threads

from pytorvane import _core

THREADS = ("1", "3", "8", "15")
# (n, B, T): wires, rows, bra terms (T = 0: the whole-circuit run only)
CASES = [(16, 1, 1), (13, 3, 2), (12, 1, 1), (17, 1, 0)]

BUILD = r"""
import numpy as np
from pytorvane import _core
from pytorvane.tensor import QTensor

CNOT = np.eye(4, dtype=complex)[[0, 1, 3, 2]]


def core(a, dtype):
    return QTensor(np.ascontiguousarray(a).astype(dtype)).data


def build(i, n, B, T):
    # Two layers of one-wire unitaries on every wire (some per row, 1 or 3 per wire), a CNOT ring and
    # a two-wire unitary on the top and bottom wires; derivatives for the sweep's one-wire gates.
    rng = np.random.default_rng(i)
    c = lambda *s: rng.normal(size=s) + 1j * rng.normal(size=s)
    unitary = lambda *s: np.linalg.qr(c(*s))[0]
    layers = []
    for _ in range(2):
        ones = [(w, [unitary(B, 2, 2) if w % 4 == 1 else unitary(2, 2) for _ in range(1 + 2 * (w % 3 == 0))])
                for w in range(n)]
        layers.append((ones, [[w, (w + 1) % n] for w in range(n)], unitary(4, 4), [c(2, 2) for _ in range(3)]))
    return layers, c(B, 2**n), c(B, max(T, 1), 2**n)


def circuit_gates(layers, dtype):
    gates = []
    for ones, ring, two, _ in layers:
        n = len(ones)
        gates += [(core(u, dtype), [w], [], "dense", 0, False) for w, us in ones for u in us]
        gates += [(core(CNOT[2:, 2:], dtype), [t], [ctrl], "permutation", 0, False) for ctrl, t in ring]
        gates.append((core(two, dtype), [0, n - 1], [], "dense", 0, False))
    return gates


def sweep_runs(layers, dtype):
    # Runs as the sweep meets them: the two-wire gate, the ring (merged into permutations), the
    # one-wire runs, each of their gates differentiated.
    runs, P = [], 0
    for ones, ring, two, ders in layers:
        n = len(ones)
        runs.append(([core(two, dtype)], [None], [0, n - 1], 0, [0]))
        runs += [([core(CNOT, dtype)], [None], wires, 1, [0]) for wires in reversed(ring)]
        for w, us in reversed(ones):
            runs.append(([core(u, dtype) for u in us], [core(d, dtype) for d in ders[:len(us)]], [w], 0,
                         list(range(P, P + len(us)))))
            P += len(us)
    return runs, P
"""

SCRIPT = BUILD + r"""
import json, sys

cases, out_dir = json.loads(sys.argv[1]), sys.argv[2]
results = {}
for i, (n, B, T) in enumerate(cases):
    layers, ket0, bras0 = build(i, n, B, T)
    for dtype in ("complex64", "complex128"):
        state = core(ket0, dtype)
        _core.torvane.run_circuit(state, circuit_gates(layers, dtype))
        results[f"{i}-{dtype}-run"] = QTensor._to_tensor(state).to_numpy()
        if not T:
            continue
        runs, P = sweep_runs(layers, dtype)
        real = "float32" if dtype == "complex64" else "float64"
        for keep in (True, False):
            ket, bras = core(ket0, dtype), core(bras0[:, :T], dtype)
            jac = core(np.zeros((B, T, P)), real)
            _core.torvane.adjoint_runs(ket, bras, runs, jac, 0, final_states=keep)
            results[f"{i}-{dtype}-jac-{keep}"] = QTensor._to_tensor(jac).to_numpy()
            if keep:
                results[f"{i}-{dtype}-ket"] = QTensor._to_tensor(ket).to_numpy()
                results[f"{i}-{dtype}-bras"] = QTensor._to_tensor(bras).to_numpy()
np.savez(out_dir + "/out.npz", **results)
"""

exec(BUILD)  # the same builders for the references


@pytest.fixture(scope="module")
def by_threads(tmp_path_factory):
    return arrays_at_threads(SCRIPT, CASES, tmp_path_factory.mktemp("threads"), threads=THREADS)


def reference(i, n, B, T, dtype):
    """The run gate by gate, and the sweep one run per call (its own chunks)."""
    layers, ket0, bras0 = build(i, n, B, T)
    state = core(ket0, dtype)
    for mat, targets, ctrls, family, mat_ctrls, _ in circuit_gates(layers, dtype):
        state = _core.torvane.autograd.apply_gate(state, mat, targets, ctrls, family, mat_ctrls)
    out = {"run": QTensor._to_tensor(state).to_numpy()}
    if T:
        runs, P = sweep_runs(layers, dtype)
        ket, bras = core(ket0, dtype), core(bras0[:, :T], dtype)
        jac = core(np.zeros((B, T, P)), "float32" if dtype == "complex64" else "float64")
        for us, dus, targets, mat_ctrls, columns in runs:
            _core.torvane.adjoint_steps(ket, bras, us, dus, targets, mat_ctrls, jac, columns)
        out |= {"jac-True": QTensor._to_tensor(jac).to_numpy(), "jac-False": QTensor._to_tensor(jac).to_numpy(),
                "ket": QTensor._to_tensor(ket).to_numpy(), "bras": QTensor._to_tensor(bras).to_numpy()}
    return out


@pytest.mark.parametrize("i", range(len(CASES)), ids=[f"n{n}-B{B}-T{T}" for n, B, T in CASES])
@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
def test_team_passes_over_threads(by_threads, i, dtype):
    for name, want in reference(i, *CASES[i], dtype).items():
        key = f"{i}-{dtype}-{name}"
        first = by_threads[THREADS[0]][key]
        for threads in THREADS[1:]:
            assert by_threads[threads][key].tobytes() == first.tobytes(), f"{name} at {threads} threads"
        scale = max(1.0, np.abs(want).max())
        tol = 1e-11 if dtype == "complex128" else 2e-4
        np.testing.assert_allclose(first, want, rtol=0, atol=tol * scale, err_msg=name)
