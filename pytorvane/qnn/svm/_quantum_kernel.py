"""Quantum kernel from overlap circuits: the share of all-zero outcomes of the feature map of x
followed by the inverse feature map of y, in 1024 shots.

``evaluate`` runs the class's own circuit without the SDK: each batch of pairs is one
whole-circuit run of the core, a row per pair with its own phase angles, the exact all-zero
probability p of every row read from the state, and the 1024-shot count of that outcome drawn
from numpy's generator as Binomial(1024, p), which is the distribution of the SDK's count.

Example::

    import numpy as np
    from pytorvane.qnn.svm._quantum_kernel import QuantumKernel_Torvane

    x = np.random.default_rng(0).uniform(0, 2 * np.pi, (4, 2))
    k = QuantumKernel_Torvane(n_qbits=2).evaluate(x)   # [4, 4], ones on the diagonal
"""

import numpy as np

from pytorvane import _core

_SHOTS = 1024
_HADAMARD = np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2)
_CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=np.complex128)


def _kernel_gates(n, x, y):
    """The kernel circuit as ("U2", qubit) (a Hadamard), ("U1", qubit, angle) and ("CNOT",)
    items. ``x[i]`` and ``y[i]`` are feature i: numbers for one pair, or columns for a batch."""
    pi = np.pi
    x_pair = (2.0 * (pi - x[0])) * (pi - x[1])
    y_pair = (-2.0 * (pi - y[0])) * (pi - y[1])
    x_layer = [g for i in range(n) for g in (("U2", i), ("U1", i, 2.0 * x[i]))]
    y_layer = [g for i in range(n) for g in (("U1", i, -2.0 * y[i]), ("U2", i))]
    # The feature map of x twice, then its inverse for y; the CNOT closing the first and the one
    # opening the second cancel, so neither is appended.
    return (x_layer + [("CNOT",), ("U1", 1, x_pair), ("CNOT",)] + x_layer + [("CNOT",), ("U1", 1, x_pair)]
            + [("U1", 1, y_pair), ("CNOT",)] + y_layer + [("CNOT",), ("U1", 1, y_pair), ("CNOT",)] + y_layer)


class QuantumKernel_Torvane:  # noqa: N801
    def __init__(self, batch_size: int = 900, qlist=None, clist=None, n_qbits=None):
        if not isinstance(batch_size, int):
            try:
                batch_size = int(batch_size)
            except (TypeError, ValueError):
                raise TypeError(f"argument 'batch_size' should be int, got {type(batch_size).__name__}") from None
        # A batch size below 1 would compute no pair and return the initial matrix as the kernel.
        if batch_size < 1:
            raise ValueError(f"QuantumKernel_Torvane: batch_size must be at least 1, got {batch_size}")
        self._batch_size = batch_size
        self._qlist = qlist
        self._clist = clist
        self._n_qbits = n_qbits

    def build_circuit(self, qlist, n_qbits, weights_x, weights_y):
        """The feature map of ``weights_x`` followed by the inverse feature map of ``weights_y``."""
        import pybelmora3.core as bm3  # the SDK is optional: only kernel runs need it

        circuit = bm3.QWeave()
        for gate in _kernel_gates(n_qbits, weights_x, weights_y):
            if gate[0] == "U2":
                circuit << bm3.U2(gate[1], 0, np.pi)
            elif gate[0] == "U1":
                circuit << bm3.U1(gate[1], gate[2])
            else:
                circuit << bm3.CNOT(0, 1)
        return circuit

    def run_circuit(self, n_qbits, weights_x, weights_y):
        """The counts of one 1024-shot run of the kernel circuit, every qubit measured."""
        import pybelmora3.core as bm3

        machine = bm3.CPUQVM()
        qubits = list(range(n_qbits))
        cbits = list(range(n_qbits))
        circuit = bm3.QWeave()
        circuit << self.build_circuit(qubits, n_qbits, weights_x, weights_y)
        prog = bm3.QProg()
        prog << circuit
        prog << bm3.measure(qubits, cbits)
        machine.run(prog, shots=_SHOTS)
        return machine.result().get_counts()

    def _runs_own_circuit(self):
        cls = type(self)
        return (cls.run_circuit is QuantumKernel_Torvane.run_circuit
                and cls.build_circuit is QuantumKernel_Torvane.build_circuit)

    def evaluate(self, x_vec, y_vec=None) -> np.ndarray:
        """The kernel matrix of the rows of ``x_vec`` against those of ``y_vec`` (of ``x_vec``
        itself when None: ones on the diagonal, the upper triangle mirrored, made positive
        semi-definite)."""
        if not isinstance(x_vec, np.ndarray):
            x_vec = np.asarray(x_vec)
        if y_vec is not None and not isinstance(y_vec, np.ndarray):
            y_vec = np.asarray(y_vec)
        if x_vec.ndim > 2:
            raise ValueError("x_vec must be a 1D or 2D array")
        if x_vec.ndim == 1:
            x_vec = np.reshape(x_vec, (-1, len(x_vec)))
        if y_vec is not None and y_vec.ndim > 2:
            raise ValueError("y_vec must be a 1D or 2D array")
        if y_vec is not None and y_vec.ndim == 1:
            y_vec = np.reshape(y_vec, (-1, len(y_vec)))
        if y_vec is not None and x_vec.shape[1] != y_vec.shape[1]:
            raise ValueError("x_vec and y_vec have incompatible dimensions.\nx_vec has %d dimensions, but y_vec has "
                             "%d." % (x_vec.shape[1], y_vec.shape[1]))
        if y_vec is None:
            y_vec = x_vec
            is_symmetric = True
        else:
            is_symmetric = np.array_equal(x_vec, y_vec)
        kernel = np.zeros((x_vec.shape[0], y_vec.shape[0]))
        if is_symmetric:
            np.fill_diagonal(kernel, 1)
            mus, nus = np.triu_indices(x_vec.shape[0], k=1)
        else:
            mus, nus = np.indices((x_vec.shape[0], y_vec.shape[0]))
            mus, nus = np.asarray(mus.flat), np.asarray(nus.flat)
        measurement_basis = "0" * self._n_qbits
        if isinstance(self._n_qbits, int) and self._n_qbits < 2:
            # The entangling phase always acts on qubits 0 and 1.
            raise ValueError(f"QuantumKernel_Torvane needs n_qbits of at least 2, got {self._n_qbits}")
        batched = self._runs_own_circuit()
        for idx in range(0, len(mus), self._batch_size):
            to_be_computed_data_pair, to_be_computed_index = [], []
            for k in range(idx, min(idx + self._batch_size, len(mus))):
                i, j = mus[k], nus[k]
                x_i, y_j = x_vec[i], y_vec[j]
                if np.all(x_i == y_j):
                    kernel[i, j] = 1
                    if is_symmetric:
                        kernel[j, i] = 1
                    continue
                to_be_computed_data_pair.append((x_i, y_j))
                to_be_computed_index.append((i, j))
            if batched:
                matrix_elements = self._sampled_batch(to_be_computed_data_pair)
            else:
                matrix_elements = [self._share_of_zeros(self.run_circuit(self._n_qbits, x, y), measurement_basis)
                                   for x, y in to_be_computed_data_pair]
            for (i, j), value in zip(to_be_computed_index, matrix_elements):
                kernel[i, j] = value
                if is_symmetric:
                    kernel[j, i] = kernel[i, j]
        if is_symmetric:
            # The symmetric decomposition: the general one's eigenvectors of a repeated eigenvalue
            # need not be orthonormal, and rebuilding with their transpose is then wrong.
            values, vectors = np.linalg.eigh(kernel)
            kernel = vectors @ np.diag(np.maximum(0, values)) @ vectors.transpose()
        return kernel

    @staticmethod
    def _share_of_zeros(counts, measurement_basis):
        try:
            return counts[measurement_basis] / np.sum(list(counts.values()))
        except Exception:  # noqa: BLE001 (above all an all-zero outcome that never occurred)
            return 0.0001

    def _sampled_batch(self, pairs):
        """The sampled kernel values of ``pairs``, as ``run_circuit`` and the count lookup give them."""
        if not pairs:
            return []
        p = self._all_zero_probabilities(self._n_qbits, pairs)
        zeros = np.random.binomial(_SHOTS, np.clip(p, 0.0, 1.0))
        return [0.0001 if count == 0 else count / _SHOTS for count in zeros]

    @staticmethod
    def _all_zero_probabilities(n, pairs):
        """The exact probability of the all-zero outcome of every pair's kernel circuit, all
        pairs as the rows of one whole-circuit run."""
        xs = np.array([np.asarray(x, dtype=np.float64) for x, _ in pairs]).T  # feature i: xs[i]
        ys = np.array([np.asarray(y, dtype=np.float64) for _, y in pairs]).T
        rows = len(pairs)
        hadamard, cnot = _core.Tensor(_HADAMARD), _core.Tensor(_CNOT)
        steps = []
        for gate in _kernel_gates(n, xs, ys):
            if gate[0] == "U2":
                steps.append((hadamard, [gate[1]], [], "dense", 0, False))
            elif gate[0] == "U1":
                phases = np.zeros((rows, 2, 2), dtype=np.complex128)
                phases[:, 0, 0] = 1
                phases[:, 1, 1] = np.exp(1j * np.asarray(gate[2], dtype=np.float64))
                steps.append((_core.Tensor(phases), [gate[1]], [], "diagonal", 0, False))
            else:
                steps.append((cnot, [0, 1], [], "permutation", 0, False))
        state = np.zeros((rows, 1 << n), dtype=np.complex128)
        state[:, 0] = 1
        state = _core.Tensor(state.reshape((rows,) + (2,) * n))
        _core.torvane.run_circuit(state, steps)
        first = np.asarray(state).reshape(rows, -1)[:, 0]
        return first.real ** 2 + first.imag ** 2
