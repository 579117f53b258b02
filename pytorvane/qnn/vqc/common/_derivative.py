"""The derivative of a one-parameter gate's matrix, and whether a gate has period 2 pi."""

import math

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.dtype import complex_dtype_to_float_dtype, float_dtype_to_complex_dtype, kcomplex64, kfloat32
from pytorvane.qnn.vqc.common._routes import _trig_derivative_table
from pytorvane.tensor import QTensor, astype
from pytorvane.tensor.utils import dtype_code


def operation_derivative(op):
    """The derivative of the matrix of a gate of one parameter with respect to
    it, in the layout of ``op.matrix`` (the gate's dagger included), without
    an autograd graph; ``op`` is unchanged.

    The matrix of a gate is a sum of terms c exp(i a theta) (its term table,
    daggered with the gate), so its derivative is the sum of the terms
    i a c exp(i a theta): one core call. A gate without a table (one on many
    wires, or a backend without the table kernel) takes the exact difference
    of its matrices: rotations exp(-i theta/2 G) with G^2 = 1 (period 4 pi)
    give (M(theta + pi) - M(theta - pi)) / 4, phase gates (period 2 pi)
    (M(theta + pi/2) - M(theta - pi/2)) / 2; which of the two a gate is comes
    from its kind.
    """
    if op.num_params != 1 or op.params is None:
        raise ValueError(
            f"operation_derivative needs a gate of one parameter that holds its parameters, got "
            f"{type(op).__name__} with {op.num_params} parameter(s)"
            + ("" if op.params is not None else " and none set")
        )
    theta = op.params.detach()
    from_table = getattr(global_backend, "_gate_matrix_from_table", None)
    n_wires = len(op._require_wires())
    table = None if from_table is None else _trig_derivative_table(type(op), n_wires, op._matrix_key(),
                                                                   bool(op.use_dagger))
    if table is not None:
        dtype = kcomplex64 if op.dtype is None else float_dtype_to_complex_dtype(op._param_dtype())
        float_dtype = complex_dtype_to_float_dtype(dtype)
        if dtype_code(theta) != float_dtype:
            theta = astype(theta, float_dtype)
        entry, coef, alpha, side = table
        return from_table(theta, entry, coef, alpha, side, dtype)
    if _is_phase_gate(type(op)):
        return (op._matrix(theta + math.pi / 2) - op._matrix(theta - math.pi / 2)) * 0.5
    return (op._matrix(theta + math.pi) - op._matrix(theta - math.pi)) * 0.25


def _is_phase_gate(cls):
    """Whether the one-parameter gate class has period 2 pi: its declaration
    (``phase_gate``), or for a class that does not declare it, its matrix at
    a fixed reference angle (never the angles of the gate at hand)."""
    declared = cls.phase_gate
    if declared is not None:
        return declared
    phase = _PHASE_PERIOD.get(cls)
    if phase is None:
        reference = QTensor(np.array([[_REFERENCE_ANGLE]]), dtype=kfloat32)
        probe = cls(has_params=True, init_params=reference, wires=list(range(cls._wire_count or cls._min_wires)))
        plus, minus = probe._matrix(reference + math.pi), probe._matrix(reference - math.pi)
        to_numpy = global_backend.to_numpy  # a raw torch matrix has no to_numpy() of its own
        phase = _PHASE_PERIOD[cls] = bool(np.allclose(to_numpy(plus), to_numpy(minus), atol=1e-6))
    return phase


_REFERENCE_ANGLE = 0.731
# Gate class (one not declaring ``phase_gate``) -> whether it has period 2 pi.
_PHASE_PERIOD = {}
