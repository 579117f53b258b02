"""Gate matrices as functions of their parameters.

Every gate of the runtime describes its matrix with a ``MatrixSpec`` of numpy
constants; it evaluates to a tensor through tensor functions only, so
the matrix is differentiable in the parameters and works under any backend.
Matrices use the gate's wire order: the first wire is the most significant
bit of a row or column index, and controls come first.
"""

import atexit
from functools import lru_cache

import numpy as np

from pytorvane.backends import cache_manager, global_backend
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.tensor import QTensor, cos, exp, matmul, reshape, sin

PAULI_I = np.eye(2, dtype=np.complex128)
PAULI_X = np.array([[0, 1], [1, 0]], dtype=np.complex128)
PAULI_Y = np.array([[0, -1j], [1j, 0]], dtype=np.complex128)
PAULI_Z = np.array([[1, 0], [0, -1]], dtype=np.complex128)
HADAMARD = np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2)


def kron(*matrices):
    out = np.ones((1, 1), dtype=np.complex128)
    for m in matrices:
        out = np.kron(out, m)
    return out


def _dagger(m):
    return None if m is None else m.conj().T


class MatrixSpec:
    """The matrix of a gate for one row ``p`` of its ``k`` parameters:

        M(p) = const + cos(a) * cos_part + sin(a) * sin_part,   a = p . angle

    with every entry (i, j) then multiplied by exp(1j * p . phase[:, i, j])
    when ``phase`` is given. ``const``, ``cos_part`` and ``sin_part`` are
    numpy [d, d] arrays, ``angle`` has k weights, ``phase`` is [k, d, d].
    A spec with ``const`` alone is a fixed matrix.
    """

    def __init__(self, const, cos_part=None, sin_part=None, angle=None, phase=None):
        self.const = np.asarray(const, dtype=np.complex128)
        self.dim = self.const.shape[0]
        self.cos_part = cos_part
        self.sin_part = sin_part
        self.angle = None if angle is None else np.asarray(angle, dtype=np.float64)
        self.phase = None if phase is None else np.asarray(phase, dtype=np.float64)
        if self.angle is not None:
            self.num_params = len(self.angle)
        elif self.phase is not None:
            self.num_params = self.phase.shape[0]
        else:
            self.num_params = 0

    def dagger(self):
        """The spec of the conjugate transpose: entry (i, j) of M^H is the
        conjugate of entry (j, i) of M."""
        phase = None if self.phase is None else -self.phase.transpose(0, 2, 1)
        return MatrixSpec(_dagger(self.const), _dagger(self.cos_part), _dagger(self.sin_part), self.angle, phase)

    def fixed_matrix(self, dtype, device, shared=False):
        """The [d, d] matrix of a spec without parameters: a new tensor, or with
        ``shared`` one cached tensor that the caller must not change."""
        if shared:
            return _constant_tensors(self, dtype, device)[0]
        return QTensor(self.const, device=device, dtype=dtype)

    def evaluate(self, params, dtype):
        """The [rows, d, d] matrices of the [rows, k] parameter tensor ``params``
        (real, of the float precision of the complex ``dtype``)."""
        const, trig, angle, phase = _constant_tensors(self, dtype, params.device)
        flat = const
        if trig is not None:
            a = matmul(params, angle)
            flat = matmul(global_backend.cat([cos(a), sin(a)], 1), trig) + const
        if phase is not None:
            flat = exp(matmul(params, phase)) * flat
        return reshape(flat, [params.shape[0], self.dim, self.dim])


@cache_manager.register
@lru_cache(maxsize=None)
def _constant_tensors(spec, dtype, device):
    """The constant tensors of ``spec`` on ``device`` for the complex ``dtype``:
    (the fixed [d, d] matrix,) for a fixed spec, else the operands of
    ``evaluate``: (const [d*d], (cos_part, sin_part) [2, d*d], angle [k, 1],
    1j * phase [k, d*d] or None). Emptied when the backend changes."""
    if not spec.num_params:
        return (QTensor(spec.const, device=device, dtype=dtype),)
    d2 = spec.dim * spec.dim
    trig = angle = phase = None
    if spec.angle is not None:
        trig = QTensor(np.stack([spec.cos_part.reshape(d2), spec.sin_part.reshape(d2)]), device=device, dtype=dtype)
        angle = QTensor(spec.angle.reshape(-1, 1), device=device, dtype=complex_dtype_to_float_dtype(dtype))
    if spec.phase is not None:
        phase = QTensor(1j * spec.phase.reshape(-1, d2), device=device, dtype=dtype)
    return QTensor(spec.const.reshape(d2), device=device, dtype=dtype), trig, angle, phase


# Cached tensors must be released before the native core is torn down at exit.
atexit.register(_constant_tensors.cache_clear)


def fixed(matrix):
    return MatrixSpec(matrix)


def pauli_rotation(generator):
    """exp(-i theta/2 G) for a Pauli product G (G @ G = I): cos(theta/2) I - i sin(theta/2) G."""
    generator = np.asarray(generator, dtype=np.complex128)
    d = generator.shape[0]
    return MatrixSpec(np.zeros((d, d)), np.eye(d), -1j * generator, angle=[0.5])


def phase_on(index, dim):
    """diag(1, ..., e^{i theta}, ..., 1): the phase e^{i theta} on basis state ``index``."""
    projector = np.zeros((dim, dim), dtype=np.complex128)
    projector[index, index] = 1
    return MatrixSpec(np.eye(dim) - projector, projector, 1j * projector, angle=[1.0])


def plane_rotation(dim, i, j, upper, lower):
    """Identity except in the plane of basis states i and j, where
    M[i, i] = M[j, j] = cos(theta/2), M[i, j] = upper * sin(theta/2) and
    M[j, i] = lower * sin(theta/2)."""
    rest = np.eye(dim, dtype=np.complex128)
    rest[i, i] = rest[j, j] = 0
    cos_part = np.zeros((dim, dim), dtype=np.complex128)
    cos_part[i, i] = cos_part[j, j] = 1
    sin_part = np.zeros((dim, dim), dtype=np.complex128)
    sin_part[i, j], sin_part[j, i] = upper, lower
    return MatrixSpec(rest, cos_part, sin_part, angle=[0.5])


def controlled(spec, n_controls=1):
    """``spec`` acting only when every one of ``n_controls`` leading wires is 1."""
    assert spec.phase is None, "controlled() takes specs without phase factors"
    d = spec.dim
    full = d << n_controls
    block = slice(full - d, full)

    def embed(m, outside):
        out = np.eye(full, dtype=np.complex128) if outside else np.zeros((full, full), dtype=np.complex128)
        out[block, block] = m
        return out

    if spec.angle is None:
        return MatrixSpec(embed(spec.const, True))
    return MatrixSpec(embed(spec.const, True), embed(spec.cos_part, False), embed(spec.sin_part, False), spec.angle)


def permutation(dim, target_of):
    """The matrix sending basis state b to basis state ``target_of(b)``."""
    m = np.zeros((dim, dim), dtype=np.complex128)
    for b in range(dim):
        m[target_of(b), b] = 1
    return m
