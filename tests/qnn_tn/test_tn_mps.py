"""The matrix-product-state circuit: gates of every width and placement
(adjacent, routed by swaps, three-wire blocks, explicit matrices, daggered)
against a dense numpy simulation; the truncation of a bond against numpy's
SVD; and the compiled program's size, which does not grow with the gates."""

import numpy as np
import pytest

jax = pytest.importorskip("jax")

from pytorvane.qnn.vqc.tn import tn_core  # noqa: E402
from pytorvane.qnn.vqc.tn.tn_core.jax_tn import builders  # noqa: E402

TOL = 2e-5  # complex64


def _matrix(name, params=None, dagger=False, width=None):
    return np.asarray(builders.gate_matrix(name, params, np.complex64, dagger, width), np.complex128)


def _dense(n, gates):
    """The state of ``gates`` ((matrix, wires) pairs) on n qubits, wire 0 the most significant bit."""
    psi = np.zeros((2,) * n, np.complex128)
    psi[(0,) * n] = 1
    for matrix, wires in gates:
        k = len(wires)
        psi = np.tensordot(matrix.reshape((2,) * 2 * k), psi, axes=(list(range(k, 2 * k)), wires))
        psi = np.moveaxis(psi, list(range(k)), wires)
    return psi.reshape(-1)


# (name, wires, angles, dagger) on 6 qubits: neighbours, pairs far apart in both orders, three-wire blocks.
GATES = [
    ("hadamard", [0], None, False), ("ry", [3], [0.7], False), ("u3", [5], [0.3, 1.1, -0.4], True),
    ("cnot", [0, 1], None, False), ("crx", [4, 1], [0.9], False), ("isingxy", [0, 5], [1.3], True),
    ("cry", [2, 3], [-0.6], False), ("toffoli", [5, 0, 3], None, False), ("rzz", [1, 4], [0.8], False),
    ("cswap", [2, 4, 1], None, False), ("rx", [2], [0.5], False), ("swap", [3, 0], None, False),
]


def _build(circuit, dense_gates):
    for name, wires, angles, dagger in GATES:
        params = None if angles is None else np.asarray(angles, np.float32)
        circuit.gate(name, wires, params, dagger)
        dense_gates.append((_matrix(name, params, dagger, len(wires)), wires))
    unitary = np.linalg.qr(np.random.default_rng(2).standard_normal((4, 4)) + 0j)[0]
    circuit.apply_gate(unitary, [4, 0])
    dense_gates.append((unitary, [4, 0]))


def test_gates_of_every_width_and_placement_match_a_dense_simulation():
    n, gates = 6, []
    circuit = tn_core.MPSCircuit(n, max_bond=64)
    _build(circuit, gates)
    psi = _dense(n, gates)
    np.testing.assert_allclose(np.asarray(circuit.state()), psi, atol=TOL)
    for wires in ([3], [4, 1], [0, 2, 5]):
        np.testing.assert_allclose(np.asarray(circuit.reduced_density_matrix(wires)), _reduced(psi, n, wires),
                                   atol=TOL)
    assert abs(float(circuit.truncation_norm()) - 1) < TOL


def _reduced(psi, n, wires):
    """rho of ``wires`` (in that order) from the pure state psi."""
    t = np.moveaxis(psi.reshape((2,) * n), wires, list(range(len(wires)))).reshape(2 ** len(wires), -1)
    return t @ t.conj().T


def test_a_bond_cut_keeps_the_largest_singular_values():
    # max_bond 1 on two entangled qubits: the chain keeps the leading Schmidt pair of the block.
    circuit = tn_core.MPSCircuit(2, max_bond=1)
    gates = [("hadamard", [0], None), ("ry", [1], [0.7]), ("cnot", [0, 1], None), ("ry", [0], [0.4])]
    for name, wires, angles in gates:
        circuit.gate(name, wires, None if angles is None else np.asarray(angles, np.float32))
    before = _dense(2, [(_matrix(name, angles), wires) for name, wires, angles in gates[:3]])
    u, s, vh = np.linalg.svd(before.reshape(2, 2))
    kept = np.kron(_matrix("ry", [0.4]), np.eye(2)) @ (s[0] * np.outer(u[:, 0], vh[0])).reshape(-1)
    np.testing.assert_allclose(np.asarray(circuit.reduced_density_matrix([1, 0])),
                               _reduced(kept, 2, [1, 0]) / s[0] ** 2, atol=TOL)
    assert abs(float(circuit.truncation_norm()) - s[0] ** 2) < TOL


def test_the_compiled_brickwork_holds_one_svd_whatever_its_depth():
    n = 12

    def expectation(theta):
        circuit = tn_core.MPSCircuit(n, max_bond=16)
        for layer in range(theta.shape[0]):
            for w in range(n):
                circuit.gate("ry", [w], theta[layer, w])
            for w in range(layer % 2, n - 1, 2):
                circuit.gate("cz", [w, w + 1])
        return circuit.expectation({"wires": [[5, 6]], "observables": [["Z", "Z"]], "coefficient": [1.0]})

    for depth in (2, 6):
        text = jax.jit(expectation).lower(np.zeros((depth, n), np.float32)).as_text()
        assert text.count("gesdd") == 1, depth


# (name, wire count, parameter count) of the random circuits below.
_KINDS = [("ry", 1, 1), ("rx", 1, 1), ("rz", 1, 1), ("hadamard", 1, 0), ("cnot", 2, 0), ("rxx", 2, 1),
          ("ryy", 2, 1), ("rzz", 2, 1), ("crx", 2, 1), ("ch", 2, 0), ("toffoli", 3, 0)]


def _random_gates(n, count, seed):
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(count):
        name, k, p = _KINDS[rng.integers(len(_KINDS))]
        gates.append((name, [int(w) for w in rng.choice(n, k, replace=False)], rng.uniform(-3, 3, p) if p else None))
    return gates


@pytest.mark.parametrize("dtype,atol", [("complex64", 3e-6), ("complex128", 2e-14)])
def test_a_bond_that_holds_the_state_gives_it_to_rounding(x64, dtype, atol):
    """With max_bond 2**ceil(n/2) nothing is truncated: the chain's state
    equals the dense product of the same gate matrices (complex128), whatever
    rounding noise the SVDs of the earlier cuts produced."""
    n = 8
    real = np.float32 if dtype == "complex64" else np.float64
    circuit = tn_core.MPSCircuit(n, getattr(jax.numpy, dtype), max_bond=2 ** ((n + 1) // 2))
    dense_gates = []
    for name, wires, params in _random_gates(n, 24, seed=2):
        params = None if params is None else params.astype(real)
        circuit.gate(name, wires, params)
        dense_gates.append((np.asarray(builders.gate_matrix(name, params, np.complex128, False, len(wires))), wires))
    psi = _dense(n, dense_gates)
    np.testing.assert_allclose(np.asarray(circuit.state()), psi, atol=atol)
    for wires in ([0, 5], [7, 2, 3]):
        np.testing.assert_allclose(np.asarray(circuit.reduced_density_matrix(wires)), _reduced(psi, n, wires),
                                   atol=atol)


def _largest_array(fn):
    """The most elements of any array in the traced program of ``fn()``, scan bodies included."""
    def walk(jaxpr):
        sizes = [int(np.prod(v.aval.shape)) for eqn in jaxpr.eqns for v in eqn.outvars]
        for eqn in jaxpr.eqns:
            for value in eqn.params.values():
                inner = getattr(value, "jaxpr", value)
                if hasattr(inner, "eqns"):
                    sizes.append(walk(inner))
        return max(sizes, default=0)

    return walk(jax.make_jaxpr(fn)().jaxpr)


# Wide gates on spread wires (routed by swaps, so the bonds widen) before a probability of every wire.
SPREAD = {
    "double-excitation": (8, [("doubleexcitation", [5, 2, 1, 7], [0.7])]),
    "rzx-double-excitation-cz": (10, [("rzx", [7, 4], [0.4]), ("doubleexcitation", [7, 4, 3, 9], [0.7]),
                                      ("cz", [3, 9], None)]),
    "ccz": (8, [("ccz", [4, 7, 1], None)]),
}


@pytest.mark.parametrize("case", SPREAD)
def test_probabilities_of_every_wire_after_wide_gates_on_spread_wires(case):
    """They equal the dense state's, and no array of the program holds more
    than a few bond pairs times 2**n elements (rho's environment, 4**n per
    bond pair, did); the state's contraction stays within 2**n."""
    n, wide = SPREAD[case]
    gates = [(name, [w], [0.3 + 0.1 * w]) for w in range(n) for name in ("hadamard", "ry")] + wide
    circuit, dense_gates = tn_core.MPSCircuit(n, max_bond=64), []
    for name, wires, angles in gates:
        params = None if name == "hadamard" or angles is None else np.asarray(angles, np.float32)
        circuit.gate(name, wires, params)
        dense_gates.append((_matrix(name, params, width=len(wires)), wires))
    psi = _dense(n, dense_gates)
    wires = list(range(n))[::-1]
    expected = np.abs(np.moveaxis(psi.reshape((2,) * n), wires, list(range(n))).reshape(-1)) ** 2
    np.testing.assert_allclose(np.asarray(circuit.probability(wires)), expected, atol=TOL)
    chi = circuit.bond
    assert chi > 1
    assert _largest_array(lambda: circuit.probability(wires)) <= 2 * chi * chi * 2**n
    assert _largest_array(circuit.state) <= 2**n


def test_a_reduced_density_matrix_too_large_to_build_is_refused_first():
    n = 16
    circuit = tn_core.MPSCircuit(n)
    for w in range(n):
        circuit.gate("hadamard", [w])
    refusal = r"reduced density matrix of 16 wires .* \(more than 1073741824\): ask for fewer wires"
    with pytest.raises(ValueError, match=refusal):
        circuit.reduced_density_matrix(range(n))
    np.testing.assert_allclose(np.asarray(circuit.probability(range(n))), np.full(2**n, 2.0**-n), rtol=1e-5)
