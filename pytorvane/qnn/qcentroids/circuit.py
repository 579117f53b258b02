"""Point-to-centroid distances of the quantum k-means, from swap tests on the SDK v2."""

import numpy as np
import pybelmora as bm


class QCentroidsCircuits:
    """Distances of two points by a swap test on an SDK-v2 machine: two
    registers of (num_qubits - 1) // 2 qubits and an ancilla.

    The swap test gives the overlap |<a^|b^>| of the normalised points
    (amplitude-encoded); with their norms it gives the Euclidean distance
    sqrt(|a|^2 + |b|^2 - 2 |a| |b| |<a^|b^>|), exact for points whose inner
    product is non-negative, such as the k-means' scaled points.
    """

    def __init__(self, num_qubits):
        register = (num_qubits - 1) // 2
        if register < 1:
            raise ValueError(f"QCentroidsCircuits needs at least 3 qubits (two registers and the ancilla), "
                             f"got {num_qubits}")
        self._register = register
        self._machine = bm.CPUQVM()
        self._machine.init_qvm()
        self._qubits = self._machine.qAlloc_many(2 * register + 1)

    def _overlap(self, a, b):
        first, second = self._qubits[:self._register], self._qubits[self._register:2 * self._register]
        anc = self._qubits[-1]
        prog = bm.QProg()
        prog << bm.amplitude_encode(first, a.tolist()) << bm.amplitude_encode(second, b.tolist()) << bm.H(anc)
        for q1, q2 in zip(first, second):
            prog << bm.SWAP(q1, q2).control([anc])
        prog << bm.H(anc)
        self._machine.directly_run(prog)
        p0 = self._machine.get_prob_dict(anc)["0"]
        return np.sqrt(max(2 * p0 - 1, 0.0))

    def run(self, point, centroid):
        """The distance of ``point`` and ``centroid`` (rows of at most 2^register coordinates)."""
        a = np.asarray(point, dtype=np.float64).reshape(-1)
        b = np.asarray(centroid, dtype=np.float64).reshape(-1)
        if max(a.size, b.size) > 1 << self._register:
            raise ValueError(f"QCentroidsCircuits encodes at most {1 << self._register} coordinates on "
                             f"{self._register} qubits, got {max(a.size, b.size)}")
        norm_a, norm_b = np.linalg.norm(a), np.linalg.norm(b)
        # A zero point has no encoding; its distance to any point is that point's norm.
        overlap = self._overlap(a, b) if norm_a > 0 and norm_b > 0 else 0.0
        return float(np.sqrt(max(norm_a ** 2 + norm_b ** 2 - 2 * norm_a * norm_b * overlap, 0.0)))
