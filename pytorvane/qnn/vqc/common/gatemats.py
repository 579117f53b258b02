"""Gate matrices of the variational-circuit runtime.

Parametric builders take a tensor of angles in radians, one row per gate
([B, k]; a flat vector of one-angle gates is read as a column of angles), and
return one complex matrix per row, [B, d, d], with the autograd graph back to
the angles. Most drop the batch axis when B is 1. The precision of the result
follows the angles: complex64 for float32, complex128 for float64.

Fixed builders take a float dtype and return a new [d, d] matrix on the CPU in
the complex dtype of that precision.

In every matrix the gate's first wire is the most significant bit of the row
and column index, and control wires come first, so a controlled block fills
the last rows and columns.

A matrix is assembled from its entries with one join: each entry is a [B, 1]
tensor, and constant entries share one tensor of zeros and one of ones, so
they stay exact whatever the angles.
"""

import numpy as np

from pytorvane.dtype import float_dtype_to_complex_dtype, kfloat32, kfloat64
from pytorvane.qnn.vqc.common.utils import FLOAT_2_COMPLEX, INV_SQRT2, SQRT2
from pytorvane.tensor import (
    QTensor, cat, conj, cos, exp, narrow, ones_like, reshape, sin, squeeze, stack, view_as_complex, zeros,
    zeros_like,
)
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.utils._args import as_int, check_exact

__all__ = [
    "rx_matrix", "rz_matrix", "ry_matrix", "rxx_matrix", "ryy_matrix", "rzz_matrix", "rzx_matrix", "u1_matrix",
    "u2_matrix", "u3_matrix", "rot_matrix", "cu1_matrix", "basic_state_projector_matrix", "isingxx_matrix",
    "isingyy_matrix", "isingzz_matrix", "isingxy_matrix", "phaseshift_matrix", "pauli_eigs", "multirz_matrix",
    "controlledphaseshift_matrix", "single_excitation_matrix", "double_excitation_matrix", "crx_matrix",
    "cry_matrix", "crot_matrix", "crz_matrix", "ccz_matrix", "hadamard_matrix", "shadamard_matrix",
    "paulix_matrix", "pauliy_matrix", "pauliz_matrix", "identity_matrix", "X_matrix", "Y_matrix", "Z_matrix",
    "s_matrix", "t_matrix", "sx_matrix", "iswap_matrix", "cnot_matrix", "cz_matrix", "cy_matrix", "swap_matrix",
    "sswap_matrix", "cswap_matrix", "toffoli_matrix", "x1_matrix", "y1_matrix", "z1_matrix", "sdg_matrix",
    "tdg_matrix", "ch_matrix", "float_mat_dict", "double_mat_dict",
]

# Real angles of these dtypes take the real sine and cosine (cheaper than the
# complex ones, and exact for a zero imaginary part); other angles are made
# complex first, so bfloat16 angles are not evaluated in bfloat16.
_REAL_ANGLE_DTYPES = (kfloat32, kfloat64)


# ---- shared steps ---------------------------------------------------------------------------


def _working_angles(params):
    if dtype_code(params) in _REAL_ANGLE_DTYPES:
        return params
    return FLOAT_2_COMPLEX(params)


def _column(params):
    """The angles of one-angle gates as rows: a flat vector (or a single number)
    becomes a column, one gate per entry."""
    if params.ndim < 2:
        params = reshape(params, [-1, 1])
    return _working_angles(params)


def _angle_columns(params, count):
    """Columns 0 to ``count - 1`` of [B, k] angles, each [B, 1]; a flat [k] is
    the angles of one gate."""
    if params.ndim == 1:
        params = reshape(params, [1, -1])
    params = _working_angles(params)
    return [narrow(params, 1, j, 1) for j in range(count)]


def _half_cos_sin(theta):
    """cos(theta/2) and sin(theta/2) as complex tensors."""
    half = theta * 0.5
    return FLOAT_2_COMPLEX(cos(half)), FLOAT_2_COMPLEX(sin(half))


def _expi(angle):
    """e^(i angle) as a complex tensor."""
    if dtype_code(angle) in _REAL_ANGLE_DTYPES:
        return view_as_complex(stack([cos(angle), sin(angle)], -1))
    return exp(1j * angle)


def _assemble(entries, dim, like):
    """[B, dim, dim] matrices from their dim * dim entries listed row by row:
    [B, 1] tensors, or the numbers 0 and 1 for constant entries (made with the
    shape, dtype and device of ``like``)."""
    constants = {}

    def entry(e):
        if not isinstance(e, int):
            return e
        if e not in constants:
            constants[e] = ones_like(like) if e else zeros_like(like)
        return constants[e]

    return reshape(cat([entry(e) for e in entries], dim=-1), [like.shape[0], dim, dim])


def _squeezed(matrices):
    """One matrix as [d, d], several as [B, d, d]."""
    return squeeze(matrices, 0)


def _controlled(m00, m01, m10, m11):
    """The entries of a one-qubit block under one control wire."""
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, m00, m01, 0, 0, m10, m11]


def _batched_diag(values, n):
    """[B, n, n] diagonal matrices from [B, n] diagonals, with exact zeros off
    the diagonal: each value followed by n zeros, the first n * n entries of
    that sequence read as n x n put value k at (k, k)."""
    rows = values.shape[0]
    padded = cat([reshape(values, [rows, n, 1]), zeros([rows, n, n], device=device_code(values), dtype=dtype_code(values))], dim=-1)
    return reshape(narrow(reshape(padded, [rows, n * (n + 1)]), 1, 0, n * n), [rows, n, n])


# ---- one-qubit rotations and phases ----------------------------------------------------------


def rx_matrix(params):
    """[[c, -i s], [-i s, c]], c = cos(theta/2), s = sin(theta/2); the batch
    axis stays unless ``params`` is a single number."""
    c, s = _half_cos_sin(_column(params))
    jsi = (-1j) * s
    return _keep_batch_axis(params, _assemble([c, jsi, jsi, c], 2, c))


def rz_matrix(params):
    """diag(e^(-i theta/2), e^(i theta/2)); the batch axis stays unless
    ``params`` is a single number."""
    e = _expi(_column(params) * -0.5)
    return _keep_batch_axis(params, _assemble([e, 0, 0, conj(e)], 2, e))


def _keep_batch_axis(params, matrices):
    if params.ndim < 2 and matrices.shape[0] == 1:
        return _squeezed(matrices)
    return matrices


from pytorvane.backends import global_backend  # noqa: E402  (rebound when the backend changes)


def ry_matrix(params):
    """[[c, -s], [s, c]], built by the active backend."""
    return global_backend.ry_matrix(_flat_as_column(params))


def _flat_as_column(params):
    # The backends read a flat vector of several angles as one row.
    if params.ndim == 1 and params.shape[0] > 1:
        return reshape(params, [-1, 1])
    return params


def phaseshift_matrix(params):
    """diag(1, e^(i phi))."""
    e = _expi(_column(params))
    return _squeezed(_assemble([1, 0, 0, e], 2, e))


def u1_matrix(params):
    """diag(1, e^(i phi)), as ``phaseshift_matrix``."""
    return phaseshift_matrix(params)


def u2_matrix(params):
    """Angles (phi, lambda): [[1, -e^(i lambda)], [e^(i phi), e^(i (phi + lambda))]] / sqrt(2)."""
    phi, lam = _angle_columns(params, 2)
    e_phi, e_lam = _expi(phi), _expi(lam)
    return _squeezed(INV_SQRT2 * _assemble([1, -e_lam, e_phi, e_phi * e_lam], 2, e_phi))


def u3_matrix(params):
    """Angles (theta, phi, lambda):
    [[c, -e^(i lambda) s], [e^(i phi) s, e^(i (phi + lambda)) c]]."""
    theta, phi, lam = _angle_columns(params, 3)
    c, s = _half_cos_sin(theta)
    e_phi, e_lam = _expi(phi), _expi(lam)
    return _squeezed(_assemble([c, -e_lam * s, e_phi * s, (e_phi * e_lam) * c], 2, c))


def _rot_entries(params):
    """The entries of RZ(omega) RY(theta) RZ(phi) for angles (phi, theta, omega)."""
    phi, theta, omega = _angle_columns(params, 3)
    c, s = _half_cos_sin(theta)
    e_sum = _expi((phi + omega) * 0.5)
    e_diff = _expi((phi - omega) * 0.5)
    return conj(e_sum) * c, -e_diff * s, conj(e_diff) * s, e_sum * c


def rot_matrix(params):
    """Angles (phi, theta, omega): RZ(omega) RY(theta) RZ(phi), determinant 1."""
    m00, m01, m10, m11 = _rot_entries(params)
    return _squeezed(_assemble([m00, m01, m10, m11], 2, m00))


# ---- two-qubit Pauli-product rotations and Ising couplings ------------------------------------


def _xx_entries(theta):
    c, s = _half_cos_sin(theta)
    jsi = (-1j) * s
    return [c, 0, 0, jsi, 0, c, jsi, 0, 0, jsi, c, 0, jsi, 0, 0, c], c


def _yy_entries(theta):
    c, s = _half_cos_sin(theta)
    isi = 1j * s
    jsi = -isi
    return [c, 0, 0, isi, 0, c, jsi, 0, 0, jsi, c, 0, isi, 0, 0, c], c


def _zz_entries(theta):
    e = _expi(theta * -0.5)
    ec = conj(e)
    return [e, 0, 0, 0, 0, ec, 0, 0, 0, 0, ec, 0, 0, 0, 0, e], e


def rxx_matrix(params):
    """exp(-i theta/2 X(x)X)."""
    entries, like = _xx_entries(_column(params))
    return _squeezed(_assemble(entries, 4, like))


def ryy_matrix(params):
    """exp(-i theta/2 Y(x)Y)."""
    entries, like = _yy_entries(_column(params))
    return _squeezed(_assemble(entries, 4, like))


def rzz_matrix(params):
    """exp(-i theta/2 Z(x)Z)."""
    entries, like = _zz_entries(_column(params))
    return _squeezed(_assemble(entries, 4, like))


def rzx_matrix(params):
    """exp(-i theta/2 Z(x)X): RX(theta) on the second wire when the first is 0,
    RX(-theta) when it is 1."""
    c, s = _half_cos_sin(_column(params))
    isi = 1j * s
    jsi = -isi
    return _squeezed(_assemble([c, jsi, 0, 0, jsi, c, 0, 0, 0, 0, c, isi, 0, 0, isi, c], 4, c))


def isingxx_matrix(params):
    """exp(-i theta/2 X(x)X)."""
    return rxx_matrix(params)


def isingyy_matrix(params):
    """exp(-i theta/2 Y(x)Y)."""
    return ryy_matrix(params)


def isingzz_matrix(params):
    """exp(-i theta/2 Z(x)Z)."""
    return rzz_matrix(params)


def isingxy_matrix(params):
    """exp(i theta/4 (X(x)X + Y(x)Y)): cos(theta/2) and i sin(theta/2) between
    the basis states 01 and 10."""
    c, s = _half_cos_sin(_column(params))
    isi = 1j * s
    return _squeezed(_assemble([1, 0, 0, 0, 0, c, isi, 0, 0, isi, c, 0, 0, 0, 0, 1], 4, c))


# ---- controlled rotations and phases --------------------------------------------------------


def cu1_matrix(params):
    """diag(1, 1, 1, e^(i phi))."""
    e = _expi(_column(params))
    return _squeezed(_assemble(_controlled(1, 0, 0, e), 4, e))


def controlledphaseshift_matrix(params):
    """diag(1, 1, 1, e^(i phi)), as ``cu1_matrix``."""
    return cu1_matrix(params)


def crx_matrix(params):
    """RX(theta) on the second wire when the first is 1."""
    c, s = _half_cos_sin(_column(params))
    jsi = (-1j) * s
    return _squeezed(_assemble(_controlled(c, jsi, jsi, c), 4, c))


def cry_matrix(params):
    """RY(theta) on the second wire when the first is 1."""
    c, s = _half_cos_sin(_column(params))
    return _squeezed(_assemble(_controlled(c, -s, s, c), 4, c))


def crot_matrix(params):
    """Rot(phi, theta, omega) on the second wire when the first is 1; in the
    precision of the angles, like every other builder."""
    m00, m01, m10, m11 = _rot_entries(params)
    return _squeezed(_assemble(_controlled(m00, m01, m10, m11), 4, m00))


def crz_matrix(params):
    """diag(1, 1, e^(-i theta/2), e^(i theta/2)), built by the active backend."""
    from pytorvane.backends import global_backend

    return global_backend.crz_matrix(_flat_as_column(params))


# ---- multi-qubit rotation, excitations and projector ----------------------------------------


def pauli_eigs(n: int) -> QTensor:
    """The diagonal of Z(x)...(x)Z on ``n`` qubits: +1 where the basis index has
    an even number of one bits, -1 where it has an odd number (int64, CPU)."""
    n = as_int(n, "n")
    if n < 1:
        raise ValueError(f"pauli_eigs needs at least one qubit, got n={n}")
    return QTensor(_pauli_z_signs(n))


def _pauli_z_signs(n):
    signs = np.array([1, -1], dtype=np.int64)
    for _ in range(n - 1):
        signs = np.concatenate([signs, -signs])
    return signs


def multirz_matrix(params, n_wires: int):
    """exp(-i theta/2 Z(x)...(x)Z) on ``n_wires`` qubits: diagonal, phase
    e^(-i theta/2) on basis states with an even number of one bits and
    e^(i theta/2) on the others; one matrix per angle."""
    n_wires = as_int(n_wires, "n_wires")
    if n_wires < 1:
        raise ValueError(f"multirz_matrix needs at least one wire, got n_wires={n_wires}")
    theta = _column(params)
    signs = QTensor(_pauli_z_signs(n_wires).reshape(1, -1) * -0.5, dtype=dtype_code(theta), device=device_code(theta))
    n = 2**n_wires
    return _squeezed(_batched_diag(_expi(theta * signs), n))


def single_excitation_matrix(params):
    """The rotation by theta/2 between the basis states 01 and 10:
    01 -> c 01 + s 10, 10 -> -s 01 + c 10."""
    c, s = _half_cos_sin(_column(params))
    return _squeezed(_assemble([1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1], 4, c))


def double_excitation_matrix(phi):
    """The rotation by phi/2 between the basis states 0011 (3) and 1100 (12):
    3 -> c 3 + s 12, 12 -> -s 3 + c 12; the identity elsewhere."""
    c, s = _half_cos_sin(_column(phi))
    rows = c.shape[0]
    # The matrices row-major, [rows, 256]: runs of the identity's entries
    # joined with the four entries of the rotation at their flat positions.
    identity = np.eye(16).reshape(-1)
    parts, start = [], 0
    for position, value in ((3 * 16 + 3, c), (3 * 16 + 12, -s), (12 * 16 + 3, s), (12 * 16 + 12, c)):
        parts += [_constant_rows(identity[start:position], rows, c), value]
        start = position + 1
    parts.append(_constant_rows(identity[start:], rows, c))
    return _squeezed(reshape(cat(parts, dim=-1), [rows, 16, 16]))


def _constant_rows(row, count, like):
    """``count`` copies of the host vector ``row``, in the dtype and on the device of ``like``."""
    return QTensor(np.tile(row, (count, 1)), dtype=dtype_code(like), device=device_code(like))


def basic_state_projector_matrix(basis_state):
    """Projectors |x><x| onto the basis states given as rows of bits ([b, nq],
    first bit most significant): [b, 2^nq, 2^nq] in the dtype and on the device
    of ``basis_state``, row j's projector in matrix j."""
    device, dtype = device_code(basis_state), dtype_code(basis_state)
    bits = np.asarray(global_backend.to_numpy(basis_state))
    count, nq = bits.shape[0], bits.shape[1]
    if nq == 0 or bits.dtype.kind not in "iub" or not np.isin(bits, (0, 1)).all():
        raise ValueError("a basis state is a row of the integers 0 and 1, got " + repr(bits.tolist()))
    index = bits.astype(np.int64) @ (1 << np.arange(nq - 1, -1, -1, dtype=np.int64))
    projectors = np.zeros((count, 2**nq, 2**nq))
    projectors[np.arange(count), index, index] = 1
    return QTensor(projectors, device=device, dtype=dtype)


# ---- fixed gates -------------------------------------------------------------------------------

_H = INV_SQRT2


def _fixed(rows, dtype):
    return QTensor(rows, dtype=float_dtype_to_complex_dtype(dtype))


def hadamard_matrix(dtype):
    return _fixed([[_H, _H], [_H, -_H]], dtype)


def shadamard_matrix(dtype):
    """RY(pi/4)."""
    c, s = np.cos(np.pi / 8), np.sin(np.pi / 8)
    return _fixed([[c, -s], [s, c]], dtype)


def paulix_matrix(dtype):
    return _fixed([[0, 1], [1, 0]], dtype)


def pauliy_matrix(dtype):
    return _fixed([[0, -1j], [1j, 0]], dtype)


def pauliz_matrix(dtype):
    return _fixed([[1, 0], [0, -1]], dtype)


def identity_matrix(dtype):
    return _fixed([[1, 0], [0, 1]], dtype)


def X_matrix(dtype):
    return paulix_matrix(dtype)


def Y_matrix(dtype):
    return pauliy_matrix(dtype)


def Z_matrix(dtype):
    return pauliz_matrix(dtype)


def s_matrix(dtype):
    return _fixed([[1, 0], [0, 1j]], dtype)


def t_matrix(dtype):
    return _fixed([[1, 0], [0, np.exp(1j * np.pi / 4)]], dtype)


def sx_matrix(dtype):
    """The square root of X."""
    return _fixed([[0.5 + 0.5j, 0.5 - 0.5j], [0.5 - 0.5j, 0.5 + 0.5j]], dtype)


def x1_matrix(dtype):
    """RX(pi/2)."""
    return _fixed([[_H, -1j * _H], [-1j * _H, _H]], dtype)


def y1_matrix(dtype):
    """RY(pi/2)."""
    return _fixed([[_H, -_H], [_H, _H]], dtype)


def z1_matrix(dtype):
    """RZ(pi/2) = diag(e^(-i pi/4), e^(i pi/4))."""
    r, q = SQRT2 / 2, 1j * SQRT2 / 2
    return _fixed([[r - q, 0], [0, r + q]], dtype)


def sdg_matrix(dtype):
    return _fixed([[1, 0], [0, -1j]], dtype)


def tdg_matrix(dtype):
    return _fixed([[1, 0], [0, np.exp(-1j * np.pi / 4)]], dtype)


def _controlled_rows(block):
    """Rows of the 4 x 4 matrix of a 2 x 2 ``block`` under one control wire."""
    (a, b), (c, d) = block
    return [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, a, b], [0, 0, c, d]]


def _permutation_rows(dim, swapped):
    """Rows of the identity on ``dim`` basis states with the pair ``swapped`` exchanged."""
    rows = np.eye(dim, dtype=np.int64)
    i, j = swapped
    rows[[i, j]] = rows[[j, i]]
    return rows


def cnot_matrix(dtype):
    return _fixed(_controlled_rows([[0, 1], [1, 0]]), dtype)


def cz_matrix(dtype):
    return _fixed(_controlled_rows([[1, 0], [0, -1]]), dtype)


def cy_matrix(dtype):
    return _fixed(_controlled_rows([[0, -1j], [1j, 0]]), dtype)


def ch_matrix(dtype):
    return _fixed(_controlled_rows([[_H, _H], [_H, -_H]]), dtype)


def swap_matrix(dtype):
    return _fixed(_permutation_rows(4, (1, 2)), dtype)


def sswap_matrix(dtype):
    """The square root of SWAP."""
    p, m = 0.5 + 0.5j, 0.5 - 0.5j
    return _fixed([[1, 0, 0, 0], [0, p, m, 0], [0, m, p, 0], [0, 0, 0, 1]], dtype)


def iswap_matrix(dtype):
    return _fixed([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]], dtype)


def cswap_matrix(dtype):
    """SWAP of the second and third wires when the first is 1."""
    return _fixed(_permutation_rows(8, (5, 6)), dtype)


def toffoli_matrix(dtype):
    """X on the third wire when the first two are 1."""
    return _fixed(_permutation_rows(8, (6, 7)), dtype)


def ccz_matrix(dtype):
    return _fixed(np.diag([1, 1, 1, 1, 1, 1, 1, -1]), dtype)


# ---- gate-name tables ------------------------------------------------------------------------------

# Gate name -> (builder name, whether the table holds its fixed matrix rather
# than the builder itself). Names are case-sensitive.
_GATE_TABLE = {
    "CCZ": ("ccz_matrix", True), "iswap": ("iswap_matrix", True), "hadamard": ("hadamard_matrix", True),
    "shadamard": ("shadamard_matrix", True), "paulix": ("paulix_matrix", True),
    "pauliy": ("pauliy_matrix", True), "pauliz": ("pauliz_matrix", True), "i": ("identity_matrix", True),
    "X": ("X_matrix", True), "Y": ("Y_matrix", True), "Z": ("Z_matrix", True), "I": ("identity_matrix", True),
    "s": ("s_matrix", True), "t": ("t_matrix", True), "sx": ("sx_matrix", True), "cnot": ("cnot_matrix", True),
    "cz": ("cz_matrix", True), "cy": ("cy_matrix", True), "swap": ("swap_matrix", True),
    "sswap": ("sswap_matrix", True), "cswap": ("cswap_matrix", True), "toffoli": ("toffoli_matrix", True),
    "rx": ("rx_matrix", False), "ry": ("ry_matrix", False), "rz": ("rz_matrix", False),
    "rxx": ("rxx_matrix", False), "ryy": ("ryy_matrix", False), "rzz": ("rzz_matrix", False),
    "rzx": ("rzx_matrix", False), "x1": ("x1_matrix", True), "y1": ("y1_matrix", True),
    "z1": ("z1_matrix", True), "crot": ("crot_matrix", False), "rot": ("rot_matrix", False),
    "crx": ("crx_matrix", False), "cry": ("cry_matrix", False), "crz": ("crz_matrix", False),
    "u1": ("u1_matrix", False), "u2": ("u2_matrix", False), "u3": ("u3_matrix", False),
    "cu1": ("cu1_matrix", False), "cr": ("cu1_matrix", False), "isingxx": ("isingxx_matrix", False),
    "isingyy": ("isingyy_matrix", False), "isingzz": ("isingzz_matrix", False),
    "isingxy": ("isingxy_matrix", False), "phaseshift": ("phaseshift_matrix", False),
    "multirz": ("multirz_matrix", False), "sdg": ("sdg_matrix", True), "tdg": ("tdg_matrix", True),
    "controlledphaseshift": ("controlledphaseshift_matrix", False),
    "single_excitation": ("single_excitation_matrix", False),
    "double_excitation": ("double_excitation_matrix", False), "CH": ("ch_matrix", True),
}


def _lookup(name, dtype):
    builder_name, is_fixed = _GATE_TABLE[name]
    builder = globals()[builder_name]
    return builder(dtype) if is_fixed else builder


def float_mat_dict(name: str):
    """The gate ``name``: its fixed matrix in complex64, or its builder."""
    return _lookup(check_exact(name, str, "name"), kfloat32)


def double_mat_dict(name: str):
    """The gate ``name``: its fixed matrix in complex128, or its builder."""
    return _lookup(check_exact(name, str, "name"), kfloat64)
