"""Block encodings of a matrix on the native state-vector machine.

A block encoding of A is a unitary U on a larger register whose top-left
block is A up to a scale factor. Offered here: FABLE (a gate circuit of
Hadamard, RY, CNOT and SWAP gates, ``VQC_FABLE``), the linear combination of
Pauli words (``VQC_LCU``), the unitary dilation used by the quantum singular
value transformation (``VQC_QSVT_BlockEncoding``), the projector-controlled
phase (``PCPhase``) and the QSVT sequence itself (``qsvt``, ``VQC_QSVT``).
In every matrix the first wire of a register (and the first letter of a Pauli
word) is the most significant bit of the index.

Decisions:

* Host numerics are vectorised numpy: FABLE's angles are a Walsh-Hadamard
  transform read in Gray-code order (O(L log L) instead of an L x L sign
  matrix); a Pauli coefficient trace(A P^dagger) / 2^n is a signed sum over the
  2^n entries the word selects, computed for all words at once; the LCU
  matrix is assembled block by block from the word permutations instead of
  two dense products of side 2^(a+n).
* LCU: block i of SELECT holds sign(c_i) P(w_i), so the top-left block of U is
  A / lambda for every Hermitian A, negative coefficients included; the input
  is cast to the machine's complex dtype (not its real one), so a complex
  Hermitian matrix keeps its imaginary part; the zero matrix is refused.
* FABLE refuses a complex matrix with a nonzero imaginary part (it encodes
  real matrices).
* Every check runs before the first gate: a refused call leaves the machine
  untouched.
"""

import warnings
from functools import reduce  # noqa: F401  (part of the module's public surface)
from typing import Any, Callable, Dict, Iterable, List, Tuple, Union  # noqa: F401

import numpy as np

from pytorvane.device import DEV_GPU
from pytorvane.dtype import (
    complex_dtype_to_float_dtype, float_dtype_to_complex_dtype, kcomplex128, kcomplex64, kfloat32, kfloat64,
)
from pytorvane.nn import ModuleList
from pytorvane.qnn.vqc.common._pauli import (  # noqa: F401  (the Pauli words' helpers at their older path)
    PAULI_LETTERS, _pauli_coefficients, _popcount, _popcount_parity, _word_entries, _word_index, _word_masks, pauli_decompose,
)
from pytorvane.qnn.vqc.common.gatemats import double_mat_dict, float_mat_dict
from pytorvane.qnn.vqc.common.qgateop import QModule
from pytorvane.qnn.vqc.common.utils import _permute_dense_matrix, expand_matrix  # noqa: F401
from pytorvane.qnn.vqc.common.utils import get_prod_mat as _get_prod_mat
from pytorvane.qnn.vqc.sv.native.qweave import CNOT, RY, SWAP, Hadamard, unitary
from pytorvane import tensor
from pytorvane.tensor import QTensor

_PAULI_LETTERS = PAULI_LETTERS
_NP_COMPLEX = {kcomplex64: np.complex64, kcomplex128: np.complex128}
_NP_REAL = {kfloat32: np.float32, kfloat64: np.float64}


# ---- FABLE ----------------------------------------------------------------------------------


def _gray(indices):
    return indices ^ (indices >> 1)


def gray_code(rank):
    """The reflected binary Gray code of ``rank`` bits as strings ("0"/"1"),
    in Gray order; a rank of 1 or less gives ["0", "1"]."""
    rank = max(int(rank), 1)
    return [format(g, f"0{rank}b") for g in _gray(np.arange(2**rank)).tolist()]


def _matrix_M_entry(row, col):
    """(-1)^popcount(row & gray(col))."""
    return -1 if bin(row & (col ^ (col >> 1))).count("1") % 2 else 1


def _walsh_hadamard(values):
    """sum_a (-1)^popcount(a & c) values[a] for every c (1-D, a power-of-two
    length), by butterflies: L log L operations."""
    length = values.shape[0]
    out = values
    half = 1
    while half < length:
        pairs = out.reshape(-1, 2, half)
        out = np.stack([pairs[:, 0] + pairs[:, 1], pairs[:, 0] - pairs[:, 1]], axis=1).reshape(length)
        half *= 2
    return out


def _fable_angles(alpha):
    """theta = M^T alpha / L with M[a][b] = (-1)^popcount(a & gray(b)): the
    Walsh-Hadamard transform of alpha (zero-padded to a power of two, which
    adds nothing to the sums) read at the Gray code of b."""
    length = alpha.shape[-1]
    padded = np.zeros(1 << max(length - 1, 0).bit_length(), dtype=alpha.dtype)
    padded[:length] = alpha
    return _walsh_hadamard(padded)[_gray(np.arange(length))] / length


def compute_theta(alpha):
    """The FABLE rotation angles of the angles ``alpha`` (1-D, L entries):
    theta = M^T alpha / L, same device and dtype as ``alpha``."""
    alpha = tensor.to_tensor(alpha)
    values = np.asarray(alpha.to_numpy()).reshape(-1)
    return QTensor(_fable_angles(values), dtype=alpha.dtype, device=alpha.device)


def _pad2d(input_matrix, dimension):
    """``input_matrix`` ([row, col]) in the top-left corner of a zero
    [dimension, dimension] tensor of its device and dtype."""
    row, col = input_matrix.shape
    padded = tensor.zeros([dimension, dimension], device=input_matrix.device, dtype=input_matrix.dtype)
    padded[0:row, 0:col] = input_matrix
    return padded


class VQC_BlockEncoding(QModule):
    """Base of the block encodings: constructed with the wires, called with a
    machine and the encoding's own arguments (the call goes straight to
    ``forward``)."""

    def __init__(self, wires=None):
        super().__init__()
        self.vqc = None
        self.wires = wires

    def create_circuit(self, *args, **kwargs):
        raise NotImplementedError

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        raise NotImplementedError


class VQC_FABLE(VQC_BlockEncoding):
    """Fast approximate block encoding of a real matrix A with entries in
    [-1, 1], padded with zeros to N x N (N = 2^n), on 2n + 1 wires: ``wires[0]``
    is the ancilla, ``wires[1:n+1]`` the row register, ``wires[n+1:]`` the
    column register. The block selected by ancilla 0 and row register 0 is
    A / N. Rotations of angle at most ``tol`` are left out and the CNOTs
    around them merged.

    Example::

        qm = QEngine(3, dtype=kcomplex128); qm.reset_states(1)
        VQC_FABLE(wires=[0, 1, 2])(qm, QTensor([[0.1, 0.2], [0.3, 0.4]]), 0.001)
    """

    def __init__(self, wires):
        super().__init__()
        self.vqc = None
        self.wires = wires

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def create_circuit(self, input_matrix, tol):
        wires = self.wires
        input_matrix = tensor.to_tensor(input_matrix)
        if input_matrix.numel() and tensor.max(tensor.abs(input_matrix)).item() > 1:
            raise ValueError("The subnormalization factor should be lower than 1."
                             "Ensure that the values of the input matrix are within [-1, 1].")
        assert input_matrix.ndim == 2
        if input_matrix.is_complex():
            if np.any(np.imag(input_matrix.to_numpy())):
                raise ValueError("VQC_FABLE encodes real matrices: the input matrix has a nonzero imaginary part")
            input_matrix = input_matrix.astype(complex_dtype_to_float_dtype(input_matrix.dtype))
        elif input_matrix.dtype not in _NP_REAL:  # integers, bool, bfloat16
            input_matrix = input_matrix.astype(kfloat64)
        row, col = input_matrix.shape
        if row != col:
            warnings.warn(f"The input matrix should be of shape NxN, got {list(input_matrix.shape)}."
                          "Zeroes were padded automatically.")
            input_matrix = _pad2d(input_matrix, max(row, col))
        row, col = input_matrix.shape
        n = int(np.ceil(np.log2(col))) or 1
        target = 2**n
        if col < target:
            input_matrix = _pad2d(input_matrix, target)
            warnings.warn("The input matrix should be of shape NxN, where N is a power of 2."
                          f"Zeroes were padded automatically. Input is now of shape {list(input_matrix.shape)}.")
        if len(wires) != 2 * n + 1:
            raise ValueError(f"Number of wires is incorrect, expected {2 * n + 1} but got {len(wires)}")
        self.wires = wires
        self.input_matrix = input_matrix

        gate_dtype = float_dtype_to_complex_dtype(input_matrix.dtype)
        values = np.asarray(input_matrix.to_numpy(), dtype=np.float64)
        thetas = _fable_angles(np.arccos(values).reshape(-1))
        angles = (2 * thetas).astype(_NP_REAL[input_matrix.dtype])

        ancilla = wires[0]
        wires_i = list(wires[1:len(wires) // 2 + 1])[::-1]
        wires_j = list(wires[len(wires) // 2 + 1:])[::-1]
        length = angles.shape[0]
        code = _gray(np.arange(length))
        # Bit in which code[k] and code[k + 1 mod L] differ, counted from the least significant.
        control_bits = np.log2(code ^ np.roll(code, -1)).astype(np.int64).tolist()
        wire_map = wires_j + wires_i
        kept = (np.abs(angles) > tol).tolist()

        qcir = [Hadamard(wires=w, dtype=gate_dtype) for w in wires_i]
        nots = {}  # pending CNOT controls, in insertion order
        for k in range(length):
            if kept[k]:
                qcir += [CNOT(wires=[c, ancilla], dtype=gate_dtype) for c in nots]
                qcir.append(RY(has_params=True, wires=[ancilla], init_params=QTensor(angles[k:k + 1]),
                               dtype=gate_dtype))
                nots = {}
            w = wire_map[control_bits[k]]
            if w in nots:
                del nots[w]
            else:
                nots[w] = None
        qcir += [CNOT(wires=[c, ancilla], dtype=gate_dtype) for c in nots]
        qcir += [SWAP(wires=[wires_i[m], wires_j[m]], dtype=gate_dtype) for m in range(n)]
        qcir += [Hadamard(wires=w, dtype=gate_dtype) for w in wires_i]
        return qcir

    def forward(self, q_machine, input_matrix, tol=0):
        input_matrix = tensor.to_tensor(input_matrix)
        if not input_matrix.is_complex():
            input_matrix = input_matrix.astype(complex_dtype_to_float_dtype(q_machine.states.dtype))
        else:
            # Checked (and refused when truly complex) by create_circuit before the cast.
            input_matrix = input_matrix.astype(q_machine.states.dtype)
        self.vqc = ModuleList(self.create_circuit(input_matrix, tol))
        for layer in range(len(self.vqc)):
            self.vqc[layer].forward(q_machine=q_machine)
        return q_machine.states


# ---- Pauli decomposition --------------------------------------------------------------------


def _letter_lookup(dtype):
    return float_mat_dict if dtype == kcomplex64 else double_mat_dict


def kron_product(matrices, dtype, device):
    """The matrix of the Pauli word ``matrices`` (letters, first leftmost) in
    the precision of ``dtype`` on ``device``."""
    lookup = _letter_lookup(dtype)

    def letter(name):
        m = lookup(name)
        return m.GPU(device) if device >= DEV_GPU else m

    result = letter(matrices[0])
    for name in matrices[1:]:
        result = tensor.kron(result, letter(name))
    return result


def compute_max_log2(N):
    """The smallest k >= 0 with 2^k >= N."""
    k = 0
    while np.power(2, k) < N:
        k += 1
    return k


def normalize_coefficients(coefficients):
    """sqrt(|c_i| / sum_j |c_j|) as one 1-D tensor."""
    c = tensor.cat([tensor.reshape(t, [1]) for t in coefficients])
    lam = tensor.sums(tensor.abs(c))
    return tensor.sqrt(tensor.abs(c)) / tensor.sqrt(lam)


# ---- LCU ------------------------------------------------------------------------------------


def _unitary_completion(v1):
    """A square matrix whose first column is ``v1`` (numpy, unit norm, first
    entry nonzero) and whose columns are orthonormal: Gram-Schmidt of v1,
    e_{m-1}, e_{m-2}, ..., e_1 in that order, done as a QR factorisation."""
    m = v1.shape[0]
    start = np.zeros((m, m), dtype=v1.dtype)
    start[:, 0] = v1
    start[np.arange(m - 1, 0, -1), np.arange(1, m)] = 1
    q, r = np.linalg.qr(start)
    diagonal = np.diagonal(r)
    # Gram-Schmidt keeps each candidate's own component positive.
    q = q * (np.conj(diagonal) / np.abs(diagonal))[None, :]
    q[:, 0] = v1
    return q


def construct_V(v1):
    """A unitary whose first column is ``v1`` (1-D, unit norm, first entry
    nonzero), in v1's dtype and on its device."""
    values = np.asarray(v1.to_numpy()).reshape(-1)
    return QTensor(_unitary_completion(values), dtype=v1.dtype, device=v1.device)


def prep(data):
    """The PREP matrix of the coefficients ``data``: a real orthogonal matrix of
    side 2^a whose first column is sqrt(|c_i| / lambda), padded with zeros."""
    amplitudes = normalize_coefficients(data)
    padded = np.zeros(2 ** compute_max_log2(len(data)), dtype=_NP_REAL[amplitudes.dtype])
    padded[:len(data)] = np.asarray(amplitudes.to_numpy()).reshape(-1)
    return QTensor(_unitary_completion(padded), dtype=amplitudes.dtype, device=amplitudes.device)


def select(LCU_ops, dtype, device, signs=None):
    """SELECT: the block-diagonal matrix whose block i is the matrix of word i
    (times ``signs[i]`` when given) for i < N, zero blocks up to 2^a; the
    integer 0 without words."""
    if len(LCU_ops) == 0:
        return 0
    x, z, n = _word_index(LCU_ops)
    entries = _word_entries(x, z, n)
    if signs is not None:
        entries = entries * np.asarray(signs).reshape(-1, 1)
    d, blocks = 2**n, 2 ** compute_max_log2(len(LCU_ops))
    values = np.zeros((blocks * d, blocks * d), dtype=_NP_COMPLEX[dtype])
    rows = np.arange(d)
    offsets = (np.arange(len(LCU_ops)) * d)[:, None]
    values[offsets + rows[None, :], offsets + (rows[None, :] ^ x[:, None])] = entries
    return QTensor(values, dtype=dtype, device=device)


def _lcu_matrix(magnitudes, x, entries):
    """(PREP^dagger x I) SELECT (PREP x I) for the words k with coefficient
    magnitudes |c_k| whose signed matrices W_k hold ``entries[k, r]`` at
    (r, r ^ x[k]), written out block by block in one pass over U.

    PREP's columns are the Gram-Schmidt completion of v = sqrt(|c| / lambda)
    (padded to m = 2^a) by e_{m-1}, ..., e_1, which has a closed form: column
    0 is v, and column I >= 1 is (e_p - (v_p / s_p) v[:p+1]) / c_p with p = m - I,
    s_p = sum_{k <= p} v_k^2 and c_p = sqrt(1 - v_p^2 / s_p). Writing column I
    as a_I e_{P_I} - b_I v[:P_I+1] (column 0: a = 0, b = -1, P = m - 1), block
    (I, J) = sum_k R[k, I] R[k, J] W_k is

        b_I b_J S_{P_max(I,J)} + [I = J] a_I^2 W_{P_I}
        - [I >= J] a_I b_J v_{P_I} W_{P_I} - [J >= I] a_J b_I v_{P_J} W_{P_J}

    with the prefix sums S_q = sum_{k <= q} v_k^2 W_k, so U costs one write
    of its entries instead of dense products of side 2^(a+n)."""
    n_terms, d = entries.shape
    m = 2 ** compute_max_log2(n_terms)
    v = np.zeros(m)
    v[:n_terms] = np.sqrt(magnitudes / magnitudes.sum())
    masks = np.zeros(m, dtype=np.int64)
    masks[:n_terms] = x
    signed = np.zeros((m, d), dtype=entries.dtype)
    signed[:n_terms] = entries
    rows = np.arange(d)

    words = np.zeros((m, d, d), dtype=entries.dtype)
    words[np.arange(m)[:, None], rows[None, :], rows[None, :] ^ masks[:, None]] = signed
    prefix = np.cumsum(words * (v * v)[:, None, None], axis=0)

    p = m - np.arange(m)
    p[0] = m - 1
    s = np.cumsum(v * v)[p]  # >= v_0^2 > 0
    c = np.sqrt(np.maximum(1 - v[p] ** 2 / s, 0.0))
    c[0] = 1.0  # column 0 is v itself (a = 0, b = -1)
    a = 1 / c
    b = v[p] / (s * c)
    a[0], b[0] = 0.0, -1.0

    g = prefix[p] * b[:, None, None]  # b_K S_{P_K}, [K, r, col]
    g_by_column = np.ascontiguousarray(g.transpose(1, 0, 2))  # [r, K, col]
    u = np.empty((m, d, m, d), dtype=entries.dtype)
    own = a * v[p]  # a_I v_{P_I}
    for i in range(m):
        u[i, :, :i + 1, :] = g[i][:, None, :] * b[None, :i + 1, None]
        u[i, :, i + 1:, :] = b[i] * g_by_column[:, i + 1:, :]
        # - [I >= J] a_I b_J v_{P_I} W_{P_I}, J = 0..i
        k = p[i]
        u[i, rows, :i + 1, rows ^ masks[k]] -= (own[i] * signed[k])[:, None] * b[None, :i + 1]
        # - [J >= I] a_J b_I v_{P_J} W_{P_J}, J = i..m-1
        later = np.arange(i, m)
        ks = p[later]
        u[i, rows[:, None], later[None, :], rows[:, None] ^ masks[ks][None, :]] -= (
            b[i] * own[later][None, :] * signed[ks].T)
        u[i, rows, i, rows ^ masks[k]] += a[i] ** 2 * signed[k]
    return u.reshape(m * d, m * d)


def lcu(H):
    """The LCU block encoding of ``H`` (square, side 2^n, real or complex):
    returns (U, a) with U = (PREP^dagger x I) SELECT (PREP x I) over a ancilla
    qubits and the system, the sign of each coefficient carried by its SELECT
    block, so that the top-left block of U is H / lambda for Hermitian H."""
    if H.is_float():
        H = H.astype(float_dtype_to_complex_dtype(H.dtype))
    values = np.asarray(H.to_numpy())
    side = values.shape[0]
    n = int(np.log2(side))
    if values.shape != (2**n, 2**n):
        raise ValueError(f"lcu needs a square matrix of side 2**n, got {list(H.shape)}")
    coefficients = _pauli_coefficients(values)
    # A term of zero weight adds nothing to U (and a zero first amplitude has
    # no unitary completion); terms differ from pauli_decompose's only for a
    # matrix that is not Hermitian.
    kept = np.flatnonzero(coefficients.real != 0)
    if kept.size == 0:
        raise ValueError("VQC_LCU: every Pauli coefficient of the matrix is zero, there is nothing to encode")
    real = coefficients.real[kept].astype(values.real.dtype)
    anc_qubits = int(np.ceil(np.log2(len(kept))))
    x_all, z_all = _word_masks(n)
    x, z = x_all[kept], z_all[kept]
    entries = _word_entries(x, z, n) * np.where(real < 0, -1, 1)[:, None]
    matrix = _lcu_matrix(np.abs(real).astype(np.float64), x, entries.astype(values.dtype))
    return QTensor(matrix, dtype=H.dtype, device=H.device), anc_qubits


class VQC_LCU(VQC_BlockEncoding):
    """Linear-combination-of-unitaries block encoding of a Hermitian matrix A
    of side 2^n: A = sum_i c_i P(w_i) over N Pauli words, U = (PREP^dagger x
    I) SELECT (PREP x I) on a = ceil(log2 N) ancilla wires (the first listed)
    and the n system wires; the top-left block of U is A / sum_i |c_i|. U is
    applied as one dense gate.

    Example::

        qm = QEngine(3, dtype=kcomplex128); qm.reset_states(1)
        VQC_LCU(wires=[0, 1, 2])(qm, QTensor(matrix))  # 0.25 IZ + 0.75 XX
    """

    def __init__(self, wires: Union[List, Tuple, None] = None, check_hermitian=True):
        super().__init__()
        self.vqc = None
        self.wires = wires
        self.check_hermitian = check_hermitian

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine, input_matrix):
        input_matrix = tensor.to_tensor(input_matrix)
        side = input_matrix.shape[0] if input_matrix.ndim else 0
        assert input_matrix.ndim == 2, "input_matrix for lcu should be 2."
        assert input_matrix.shape[0] == input_matrix.shape[1], "input_matrix for lcu should be square."
        assert np.ceil(np.log2(side)) == np.floor(np.log2(side)), "input_matrix shape should be [2**n,2**n]"
        if self.wires is None:
            self.wires = range(int(np.log2(side)))
        input_matrix = input_matrix.astype(q_machine.states.dtype)
        if self.check_hermitian:
            values = np.asarray(input_matrix.to_numpy())
            assert np.array_equal(values, np.conjugate(values.T)), "input matrix for VQC_LCU should be Hermitian."
        matrix, anc_qubits = lcu(input_matrix)
        if len(self.wires) < np.log2(side) + anc_qubits:
            raise ValueError(f"Number of wires is incorrect, expected {int(np.log2(side) + anc_qubits)}"
                             f" qubits (including {anc_qubits} ancillary qubits)")
        unitary(q_machine, self.wires, matrix)
        return q_machine.states


# ---- QSVT -----------------------------------------------------------------------------------


def torvane_sqrt_matrix(density_matrix):
    """The principal square root of a Hermitian matrix (or of each matrix of a
    [B, N, N] batch) by eigendecomposition, eigenvalues not above 0 set to 0."""
    evs, vecs = tensor.eigh(density_matrix)
    evs = tensor.real(evs)
    evs = tensor.where(evs > 0.0, evs, tensor.zeros(evs.shape, device=evs.device, dtype=evs.dtype))
    if density_matrix.ndim >= 3:
        size = density_matrix.shape[-1]
        identity = QTensor(np.eye(size), dtype=evs.dtype, device=evs.device)
        roots = tensor.unsqueeze(tensor.sqrt(evs), 1) * identity
        return tensor.matmul(tensor.matmul(vecs, roots), tensor.conj(tensor.transpose(vecs, (0, 2, 1))))
    return tensor.matmul(tensor.matmul(vecs, tensor.diag(tensor.sqrt(evs))), tensor.conj(tensor.transpose(vecs)))


def _plain_fields(module, **fields):
    """Fields of a module whose constructor runs no base constructor: plain
    attributes, so a trainable tensor (a ``Parameter`` of the caller's model)
    is kept as it is instead of being refused by the layer's registration."""
    for name, value in fields.items():
        object.__setattr__(module, name, value)


def _norm_inf(matrix):
    if matrix.ndim > 1:
        return tensor.max(tensor.sums(tensor.abs(matrix), dim=1))
    return tensor.max(tensor.abs(matrix))


def _stack(matrices, h=False):
    return tensor.hstack(matrices) if h else tensor.vstack(matrices)


class VQC_QSVT_BlockEncoding(VQC_BlockEncoding):
    """Block encoding by unitary dilation: U(A) = [[A', S_r], [S_c, -A'^dagger]]
    with A' = A / max(1, normalization), S_r = sqrt(I - A'A'^dagger), S_c =
    sqrt(I - A'^dagger A'), padded with an identity block to 2^len(wires).

    Args:
        A: input matrix need to be encode.
        wires: which qubits index A acts on.
    """

    def __init__(self, A, wires):
        _plain_fields(self, wires=wires, subspace=None, A=A, _adjoint=False)

    def adjoint(self):
        self._adjoint = True

    def compute_matrix(self):
        wires = self.wires
        A = tensor.to_tensor(self.A)
        shape = list(A.shape)
        if len(shape) == 0 or all(s == 1 for s in shape):
            A = tensor.reshape(A, [1, 1])
            normalization = tensor.abs(A)
            subspace = (1, 1, 2 ** len(wires))
        else:
            if len(shape) == 1:
                A = tensor.reshape(A, [1, shape[0]])
            adj = tensor.adjoint(A)
            normalization = tensor.maximum(_norm_inf(tensor.matmul(A, adj)), _norm_inf(tensor.matmul(adj, A)))
            subspace = (*A.shape, 2 ** len(wires))
        A = A / tensor.maximum(normalization, tensor.ones_like(normalization))
        n, m, k = subspace
        if k < n + m:
            raise ValueError(f"Block encoding a ({n} x {m}) matrix requires a Hilbert space of size at least "
                             f"({n + m} x {n + m}). Cannot be embedded in a {len(wires)} qubit system.")
        self.subspace = subspace
        self.A = A
        n, m, k = self.subspace
        A = self.A
        if n + m <= 2:
            s = tensor.sqrt(1 - A * tensor.conj(A))
            u = _stack([_stack([A, s]), _stack([s, -tensor.conj(A)])], h=True)
        else:
            d1, d2 = A.shape
            adj = tensor.adjoint(A)
            s_c = torvane_sqrt_matrix(tensor.eye(d2, dtype=A.dtype, device=A.device) - tensor.matmul(adj, A))
            s_r = torvane_sqrt_matrix(tensor.eye(d1, dtype=A.dtype, device=A.device) - tensor.matmul(A, adj))
            u = _stack([_stack([A, s_c]), _stack([s_r, -adj])], h=True)
        if n + m < k:
            rest = k - (n + m)
            col1 = _stack([u, tensor.zeros((rest, n + m), dtype=A.dtype, device=A.device)])
            col2 = _stack([tensor.zeros((n + m, rest), dtype=A.dtype, device=A.device),
                           tensor.eye(rest, dtype=A.dtype, device=A.device)])
            u = _stack([col1, col2], h=True)
        return tensor.adjoint(u) if self._adjoint else u

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        unitary(q_machine, self.wires, self.compute_matrix())
        return q_machine.states


class PCPhase:
    """Projector-controlled phase on ``wires``: e^{i phi} on the first ``dim``
    basis states, e^{-i phi} on the others (one matrix per angle of a 1-D
    ``phi``)."""

    def __init__(self, phi, dim, wires):
        bound = 2 ** len(wires)
        if not (isinstance(dim, int) and dim <= float(bound)):
            raise ValueError(f"The projected dimension {dim} must be an integer that is less than or equal to "
                             f"the max size of the matrix {float(bound)}. Try adding more wires.")
        self.phi = phi
        self.hyperparameters = {}
        self.hyperparameters["dimension"] = (dim, bound)
        self.wires = wires

    def _prefactors(self, dtype, device):
        d, t = self.hyperparameters["dimension"]
        return QTensor([1 if j < d else -1 for j in range(t)], dtype=dtype, device=device)

    def _diagonal(self):
        """The diagonal of the matrix: [t] for one angle, [B, t] for B angles."""
        arg = self.phi * 1j
        prefactors = self._prefactors(arg.dtype, arg.device)
        if arg.size == 1:
            return tensor.exp(arg * prefactors)
        return tensor.exp(tensor.outer(arg, prefactors))

    def compute_matrix(self):
        diagonal = self._diagonal()
        if diagonal.ndim == 1:
            return tensor.diag(diagonal)
        return tensor.stack([tensor.diag(diagonal[b]) for b in range(diagonal.shape[0])])


def _phase_columns(projectors, angles):
    """The diagonals of the projector phases as columns ([t, 1], or [B, t, 1]
    for B angles), in the order of ``angles``: all at once from a 1-D tensor
    of angles (two exponentials of outer products), one by one otherwise
    (angles given as a list, batched angles)."""
    if not (isinstance(angles, QTensor) and angles.ndim == 1 and len(projectors) > 1):
        return [tensor.unsqueeze(p._diagonal(), -1) for p in projectors]
    arg = angles * 1j
    tables = {}
    columns = []
    for i, p in enumerate(projectors):
        d = p.hyperparameters["dimension"][0]
        if d not in tables:
            table = tensor.exp(tensor.outer(arg, p._prefactors(arg.dtype, arg.device)))
            tables[d] = tensor.unsqueeze(table, -1).unbind(0)
        columns.append(tables[d][i])
    return columns


def _sequence_product(ops, columns, encodings):
    """The product of the operator sequence ``ops`` (time order), the first
    applied rightmost: each phase is diagonal and scales the rows of the
    running product (the first one its columns); each block encoding
    multiplies it by its matrix."""
    if len(ops) == 1:
        return ops[0].compute_matrix()
    first = columns[id(ops[0])]
    row = tensor.transpose(first, list(range(first.ndim - 2)) + [first.ndim - 1, first.ndim - 2])
    product = encodings[id(ops[1])] * row
    for op in ops[2:]:
        if isinstance(op, PCPhase):
            product = columns[id(op)] * product
        else:  # a batch of phases makes the product [B, t, t]; the matrix joins as a batch of one
            matrix = encodings[id(op)]
            product = tensor.matmul(matrix if product.ndim == 2 else tensor.unsqueeze(matrix, 0), product)
    return product


def _complex_dtype(*dtypes):
    double = any(d in (kfloat64, kcomplex128) for d in dtypes)
    return kcomplex128 if double else kcomplex64


def qsvt(A, angles, wires, return_ops=False):
    """The QSVT sequence of ``A`` with the phase ``angles``: in time order
    P_{N-1}, U, P_{N-2}, U^dagger, ..., P_0; returns the product matrix
    P_0 ... U P_{N-1} (or the operator list with ``return_ops``)."""
    assert A.ndim == 2
    U = VQC_QSVT_BlockEncoding(A, wires)
    Ua = VQC_QSVT_BlockEncoding(A, wires)
    Ua.adjoint()
    r, c = A.shape
    projectors = [PCPhase(phi, dim=r if i % 2 else c, wires=wires) for i, phi in enumerate(angles)]
    columns = dict(zip(map(id, projectors), _phase_columns(projectors, angles)))
    projectors.reverse()
    ops = []
    for j, projector in enumerate(projectors[:-1]):
        ops += [projector, U if j % 2 == 0 else Ua]
    ops.append(projectors[-1])
    encodings = {}
    if len(ops) > 1:
        # U and U^dagger recur: each matrix is computed once per call (Ua's
        # is U's conjugate transpose, and Ua receives the fields its own
        # computation would store).
        # The product is complex: the matrices are cast once, not at every product.
        matrix = U.compute_matrix()
        phases = columns[id(ops[0])]
        encodings[id(U)] = matrix = matrix.astype(_complex_dtype(matrix.dtype, phases.dtype))
        if len(ops) > 3:
            encodings[id(Ua)] = tensor.adjoint(matrix)
            Ua.A, Ua.subspace = U.A, U.subspace
    mat = _sequence_product(ops, columns, encodings)
    return ops if return_ops else mat


class VQC_QSVT(QModule):
    """The QSVT circuit of ``A`` with the phase ``angles`` on ``wires``, applied
    to a machine as one dense matrix (``qsvt``'s product)."""

    def __init__(self, A, angles, wires):
        _plain_fields(self, A=A, angles=angles, wires=wires)

    def compute_matrix(self):
        return qsvt(self.A, self.angles, self.wires)

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        unitary(q_machine, self.wires, self.compute_matrix())
        return q_machine.states
