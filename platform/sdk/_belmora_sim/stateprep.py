"""Dense state-preparation unitaries (amplitude encoding)."""

import numpy as np

from _belmora_sim.api import CircuitBase
from _belmora_sim.ops import MatrixGate


def state_preparation(vector, dim):
    """A unitary of size ``dim`` whose first column is the unit ``vector``
    (zero-padded): a Householder reflection times a phase."""
    v = np.zeros(dim, dtype=np.complex128)
    v[: vector.size] = vector
    phase = v[0] / abs(v[0]) if abs(v[0]) > 0 else 1.0
    e0 = np.zeros(dim, dtype=np.complex128)
    e0[0] = 1
    w = e0 - np.conj(phase) * v
    nw = np.linalg.norm(w)
    if nw < 1e-15:
        return np.eye(dim, dtype=np.complex128) * phase
    w /= nw
    # The reflection swaps e0 and conj(phase) v; times the phase it maps e0 to v.
    return phase * (np.eye(dim, dtype=np.complex128) - 2 * np.outer(w, w.conj()))


def amplitude_encoding(qubits, data):
    """Operations taking |0...0> of ``qubits`` to the normalised ``data``
    (padded with zeros to 2^len(qubits)): amplitude k is basis state k, bit j
    of k on qubits[j]. One value on no qubits is a global phase: no operation."""
    qubits = tuple(qubits)
    values = np.asarray(data, dtype=np.complex128).reshape(-1)
    dim = 1 << len(qubits)
    if values.size == 0 or values.size > dim:
        raise ValueError(f"amplitude encoding needs 1 to {dim} values for {len(qubits)} qubits, got {values.size}")
    norm = np.linalg.norm(values)
    if not np.isfinite(norm) or norm == 0:
        raise ValueError("amplitude encoding needs data with a finite, non-zero norm")
    ops = CircuitBase()
    if qubits:
        # The matrix's first qubit is its most significant bit: the last listed qubit.
        ops._ops.append(MatrixGate(tuple(reversed(qubits)), state_preparation(values / norm, dim)))
    return ops
