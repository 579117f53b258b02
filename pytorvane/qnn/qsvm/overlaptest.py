"""Swap-test kernel of the quantum SVM: |<a|b>| of amplitude-encoded vectors, or the linear kernel.

``swap_test_result`` runs one swap test on the SDK v3 simulator. The kernel
column and matrix of method "q" compute the same entries without the SDK:
every pair is one row of a batched state that starts in the product of the
two normalised vectors (what the two amplitude encodings prepare from
|0...0>), and the swap-test gates go through the whole-circuit run of the
core once for all rows.
"""

import numpy as np
import pybelmora3.core as bm3

from pytorvane import _core

# Amplitudes of one batched run: bounds the memory of a kernel matrix (64 MiB of complex128).
_CHUNK_AMPLITUDES = 1 << 22

_HADAMARD = np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2)
_SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=np.complex128)


def _overlap_from_z(z):
    # The ancilla reads 0 with probability p0 = (1 + |<a|b>|^2) / 2, so <Z> = 2 p0 - 1 = |<a|b>|^2;
    # rounding can push orthogonal vectors a hair below 0, which must give 0, not NaN.
    return np.sqrt(np.maximum(z, 0))


def construct_swap_test_circuit(q_input1, q_input2, q_anc):
    """H on the ancilla, a SWAP of each register pair controlled by it, H again."""
    circuit = bm3.QWeave()
    circuit << bm3.H(q_anc)
    for i in range(len(q_input1)):
        circuit << bm3.SWAP(q_input1[i], q_input2[i]).control([q_anc])
    circuit << bm3.H(q_anc)
    return circuit


def swap_test_result(input_1, input_2, machine=None):
    """|<input_1|input_2>| of the two amplitude encodings, by one swap test on the SDK."""
    d = len(input_1)
    if machine is None:
        machine = bm3.CPUQVM()
    n = int(np.ceil(np.log2(d)))
    q_input1 = list(range(n))
    q_input2 = list(range(n, 2 * n))
    q_anc = 2 * n
    prog = bm3.QProg()
    prog << bm3.Encode().amplitude_encode(q_input1, input_1.tolist()).get_circuit()
    prog << bm3.Encode().amplitude_encode(q_input2, input_2.tolist()).get_circuit()
    prog << construct_swap_test_circuit(q_input1, q_input2, q_anc)
    machine.run(prog, shots=1)
    p0 = machine.result().get_prob_dict([q_anc])["0"]
    return _overlap_from_z(np.float64(p0) * 2 - 1)


def _encoded_rows(rows, dim):
    """The rows normalised and zero-padded to ``dim`` amplitudes (complex128), refused as the
    SDK's amplitude encoding refuses them."""
    rows = np.asarray(rows, dtype=np.complex128)
    if rows.shape[1] == 0 or rows.shape[1] > dim:
        raise ValueError(f"amplitude encoding needs 1 to {dim} values, got {rows.shape[1]}")
    norms = np.linalg.norm(rows, axis=1)
    if not np.all(np.isfinite(norms)) or np.any(norms == 0):
        raise ValueError("amplitude encoding needs data with a finite, non-zero norm")
    out = np.zeros((rows.shape[0], dim), dtype=np.complex128)
    out[:, : rows.shape[1]] = rows / norms[:, None]
    return out


def _swap_test_gates(n):
    """The swap-test gates for the whole-circuit run. Core wire 0 is the ancilla; qubit j of the
    first register is wire n - j, of the second 2n - j (wire 1 the most significant bit)."""
    h = _core.Tensor(_HADAMARD)
    swap = _core.Tensor(_SWAP)
    gates = [(h, [0], [], "dense", 0, False)]
    gates += [(swap, [n - j, 2 * n - j], [0], "permutation", 0, False) for j in range(n)]
    gates.append((h, [0], [], "dense", 0, False))
    return gates


def _batched_overlaps(first_rows, second_rows):
    """|<a|b>| for every a of ``first_rows`` (encoded on the first register) and b of
    ``second_rows`` (the second register), as a [len(second_rows), len(first_rows)] array.
    The qubit count comes from the length of the first rows, as in ``swap_test_result``."""
    first_rows = np.asarray(first_rows)
    d = first_rows.shape[1]
    n = int(np.ceil(np.log2(d)))
    dim = 1 << n
    first = _encoded_rows(first_rows, dim)
    second = _encoded_rows(second_rows, dim)
    m, count = first.shape[0], second.shape[0]
    # The ancilla's |0> folded into the first factor: one broadcast product builds every start state.
    with_ancilla = np.zeros((1, m, 2, dim, 1), dtype=np.complex128)
    with_ancilla[0, :, 0, :, 0] = first
    first_t = _core.Tensor(with_ancilla)
    gates = _swap_test_gates(n)
    ad = _core.torvane.autograd
    per_column = max(1, _CHUNK_AMPLITUDES // (m * 2 * dim * dim))
    z = np.empty((count, m))
    for start in range(0, count, per_column):
        block = second[start:start + per_column]
        c = block.shape[0]
        state = ad.mul(first_t, _core.Tensor(block.reshape(c, 1, 1, 1, dim)))
        state = ad.reshape(state, [c * m] + [2] * (2 * n + 1))
        _core.torvane.run_circuit(state, gates)
        # <Z> of the ancilla, 2 p0 - 1, for every row in one reduction.
        z[start:start + c] = np.asarray(ad.expval_pauli(ad.reshape(state, [c * m, 2 * dim * dim]), ["Z"], [0],
                                                        1.0)).reshape(c, m)
    return _overlap_from_z(z)


def kerneltrans(x_input, vector, method="c"):
    """The kernel of every row of ``x_input`` with ``vector``: (N, K) dot products for "c";
    (N, 1) swap-test overlaps with the first row of ``vector`` for "q"."""
    x_input = np.asmatrix(x_input)
    vector = np.asmatrix(vector)
    if method == "c":
        return x_input * vector.T
    if method == "q":
        return np.asmatrix(_batched_overlaps(x_input.getA(), vector.getA()[:1])).T
    raise NameError("Method is not recognized")


def get_kernel_matrix(x_input, method="q"):
    """The m x m kernel matrix of the rows of ``x_input``; column i is the kernel column of row i.
    Every entry is computed, both triangles and the diagonal."""
    x_input = np.asmatrix(x_input)
    m = np.shape(x_input)[0]
    kernel = np.asmatrix(np.zeros((m, m)))
    if method == "q":
        rows = x_input.getA()
        kernel[:, :] = _batched_overlaps(rows, rows).T
        return kernel
    for i in range(m):
        kernel[:, i] = kerneltrans(x_input, x_input[i, :], method)
    return kernel
