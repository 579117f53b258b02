"""A small numpy state-vector simulator and the Fubini-Study metric by finite
differences of its state, the oracles of the natural-gradient tests."""

import numpy as np

_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_Z = np.diag([1.0, -1.0]).astype(complex)
_PAULI = {"X": _X, "Y": _Y, "Z": _Z}


def _rotation(pauli):
    return lambda a: np.cos(a / 2) * np.eye(2) - 1j * np.sin(a / 2) * _PAULI[pauli]


MATRICES = {
    "rx": _rotation("X"), "ry": _rotation("Y"), "rz": _rotation("Z"),
    "hadamard": lambda: np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2),
    "cnot": lambda: np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex),
    "cz": lambda: np.diag([1, 1, 1, -1]).astype(complex),
    "unitary": lambda matrix: matrix,
}


def apply(state, matrix, wires):
    """``matrix`` on ``wires`` of a state shaped [2] * n (wire w on axis w)."""
    k = len(wires)
    n = state.ndim
    gate = matrix.reshape([2] * (2 * k))
    out = np.tensordot(gate, state, axes=(list(range(k, 2 * k)), list(wires)))
    return np.moveaxis(out, list(range(k)), list(wires))


def run(n, gates):
    """The state of ``gates`` (name, wires, angle or None) applied to |0...0>, flat."""
    state = np.zeros([2] * n, dtype=complex)
    state[(0,) * n] = 1
    for name, wires, angle in gates:
        matrix = MATRICES[name]() if angle is None else MATRICES[name](angle)
        state = apply(state, matrix, list(wires))
    return state.reshape(-1)


def pauli_sum(n, terms):
    """The matrix of sum coefficient * product of Paulis, ``terms`` {"Z0 X1": c}."""
    total = np.zeros((2**n, 2**n), dtype=complex)
    for key, c in terms.items():
        factors = [np.eye(2, dtype=complex)] * n
        for item in key.split():
            factors[int(item[1:])] = _PAULI[item[0]]
        m = factors[0]
        for f in factors[1:]:
            m = np.kron(m, f)
        total += c * m
    return total


def fubini_study(state_of, angles, h=1e-5):
    """The Fubini-Study metric Re<d_i psi|d_j psi> - <d_i psi|psi><psi|d_j psi>
    of ``state_of(angles)`` by central differences."""
    psi = state_of(angles)
    d = []
    for i in range(len(angles)):
        e = np.zeros(len(angles))
        e[i] = h
        d.append((state_of(angles + e) - state_of(angles - e)) / (2 * h))
    d = np.array(d)
    overlaps = d.conj() @ psi
    return np.real(d.conj() @ d.T - np.outer(overlaps, overlaps.conj()))


def jacobian(f, x, h=1e-6):
    """d f / d x by central differences, f: R^m -> R^k."""
    cols = []
    for i in range(len(x)):
        e = np.zeros(len(x))
        e[i] = h
        cols.append((np.asarray(f(x + e)) - np.asarray(f(x - e))) / (2 * h))
    return np.array(cols).T
