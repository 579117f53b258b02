"""The linear-system (HHL) circuit bound to a machine."""

import math

import numpy as np

from _belmora_sim.ops import MatrixGate as _MatrixGate
from _belmora_sim.stateprep import state_preparation as _state_preparation

from pybelmora._machines import _Machine
from pybelmora._programs import QWeave


class HHLAlg:
    """Linear-system circuit bound to a machine (see ``get_hhl_circuit``)."""

    def __init__(self, machine):
        if not isinstance(machine, _Machine):
            raise TypeError(f"HHLAlg needs a machine, got {machine!r}")
        self._machine = machine
        self._b = None
        self._ancilla = None

    def get_hhl_circuit(self, matrix, b, precision=0):
        """A circuit that loads b into the b-register and, in the runs in
        which the ancilla reads 1, leaves there x / |x| for the least-squares
        solution x = A^+ b restricted to the span of b (A given row by row as
        N^2 numbers, b as N numbers)."""
        a = np.asarray(matrix, dtype=np.complex128).reshape(-1)
        vec = np.asarray(b, dtype=np.complex128).reshape(-1)
        n = vec.size
        k = max(1, int(math.ceil(math.log2(n)))) if n > 1 else 1
        if n < 1 or a.size != n * n:
            raise ValueError(f"get_hhl_circuit needs N^2 matrix entries for N = {n} values of b, got {a.size}")
        a = a.reshape(n, n)
        x = np.linalg.pinv(a) @ vec
        norm_x, norm_b = np.linalg.norm(x), np.linalg.norm(vec)
        if norm_b == 0 or not np.isfinite(norm_x) or norm_x == 0:
            raise ValueError("get_hhl_circuit needs a right-hand side with a non-zero solution")
        if self._b is None:
            self._b = self._machine.qAlloc_many(k)
            self._ancilla = self._machine.qAlloc()
        qs = [q.addr for q in self._b]
        dim = 1 << k
        # Unitary on (ancilla, b-register): |0>|0..0> -> s |1>|x^> + c |0>|r>; then b loaded first.
        xh = np.zeros(dim, dtype=np.complex128)
        xh[:n] = x / norm_x
        s = math.sqrt(0.5)  # the ancilla reads 1 with probability one half
        column = np.concatenate([np.sqrt(1 - s * s) * _orthogonal_to(xh), s * xh])
        prep = _state_preparation(column, 2 * dim)
        circuit = QWeave()
        circuit.insert(_MatrixGate((self._ancilla.addr,) + tuple(reversed(qs)), prep))
        return circuit

    def get_qubit_for_b(self):
        if self._b is None:
            raise ValueError("call get_hhl_circuit first")
        return list(self._b)

    def get_ancillary_qubit(self):
        if self._ancilla is None:
            raise ValueError("call get_hhl_circuit first")
        return self._ancilla


def _orthogonal_to(v):
    """A unit vector orthogonal to the unit vector ``v`` (dimension at least 2)."""
    e = np.zeros_like(v)
    e[int(np.argmin(np.abs(v)))] = 1
    w = e - np.vdot(v, e) * v
    return w / np.linalg.norm(w)
