"""Dense numpy references for the SDK stand-in tests (SDK qubit q is bit q of
the flat amplitude index, i.e. dense wire n-1-q)."""

import numpy as np

from helpers import embed


def controlled(block, n_controls):
    """diag(I, ..., I, block): ``block`` under ``n_controls`` leading controls."""
    dim = block.shape[0] << n_controls
    out = np.eye(dim, dtype=complex)
    out[dim - block.shape[0]:, dim - block.shape[0]:] = block
    return out


def full(block, qubits, n, controls=()):
    """The 2^n matrix (SDK index order) of ``block`` on SDK ``qubits`` (first
    listed most significant) under SDK ``controls``."""
    mat = controlled(np.asarray(block, dtype=complex), len(controls))
    wires = [n - 1 - q for q in tuple(controls) + tuple(qubits)]
    return embed(mat, wires, n)


def zero_state(n):
    s = np.zeros(2**n, dtype=complex)
    s[0] = 1
    return s


def pauli_matrix(term, n):
    """The 2^n matrix of a Pauli product {qubit: letter}."""
    letters = {"X": [[0, 1], [1, 0]], "Y": [[0, -1j], [1j, 0]], "Z": [[1, 0], [0, -1]]}
    out = np.eye(2**n, dtype=complex)
    for q, letter in term.items():
        out = full(np.array(letters[letter], dtype=complex), (q,), n) @ out
    return out
