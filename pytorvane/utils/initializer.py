"""Initializers: functions of a shape that return the starting values of a
parameter.

``Parameter`` calls them as ``init(shape)`` under the native backends and as
``init(shape, dtype)`` under the torch backends. They return numpy arrays,
which every backend's ``create_tensor`` accepts, in ``dtype`` when one is given
(bfloat16, which numpy lacks, is drawn in float32 and converted by the
backend). Random values come from the core's generator, so one seed set on the
backend makes every layer's starting values reproducible.
"""

import math

import numpy as np

from pytorvane._core import Tensor as _CoreTensor
from pytorvane.device import DEV_CPU as _DEV_CPU
from pytorvane.dtype import get_default_dtype as _get_default_dtype
from pytorvane.dtype import kbfloat16 as _kbfloat16
from pytorvane.dtype import kfloat32 as _kfloat32
from pytorvane.dtype import kfloat64 as _kfloat64
from pytorvane.dtype import torvane_complex_float_dtypes as _inexact_dtypes
from pytorvane.utils import get_random_seed

# Modules import this one with a star: only these names are its public face.
__all__ = [
    "empty",
    "zeros",
    "ones",
    "normal",
    "normal_",
    "quantum_uniform",
    "xavier_normal",
    "he_uniform",
    "he_uniform_for_linear",
    "_calculate_fan_in_and_fan_out",
    "get_random_seed",
]


def _storage_dtype(dtype):
    """Dtype code of the returned array for a parameter of ``dtype``."""
    if dtype is None:
        dtype = _get_default_dtype()
    return _kfloat32 if dtype == _kbfloat16 else dtype


def _draw_dtype(dtype):
    """Dtype code to draw random values in: integer parameters are drawn as
    floats and converted by the backend."""
    dtype = _storage_dtype(dtype)
    return dtype if dtype in _inexact_dtypes else _kfloat64


def _as_shape(shape) -> list:
    return [shape] if isinstance(shape, int) else list(shape)


def _random(shape, dtype, fill, *args) -> np.ndarray:
    t = _CoreTensor.empty(_as_shape(shape), _DEV_CPU, _draw_dtype(dtype))
    getattr(t, fill)(*args)
    return np.asarray(t)  # a view: the array keeps the core tensor alive


def _uniform(shape, dtype, low, high) -> np.ndarray:
    return _random(shape, dtype, "fill_rand_uniform_withbound_", low, high)


def _constant(shape, dtype, value) -> np.ndarray:
    return np.asarray(_CoreTensor.full(_as_shape(shape), value, _DEV_CPU, _storage_dtype(dtype)))


def empty(shape, dtype=None) -> np.ndarray:
    """Storage of ``shape`` whose values are not set."""
    return np.asarray(_CoreTensor.empty(_as_shape(shape), _DEV_CPU, _storage_dtype(dtype)))


def zeros(shape, dtype=None) -> np.ndarray:
    return _constant(shape, dtype, 0)


def ones(shape, dtype=None) -> np.ndarray:
    return _constant(shape, dtype, 1)


def normal(shape, dtype=None, mean=0.0, std=1.0) -> np.ndarray:
    """Normally distributed values (the default initializer of ``Parameter``)."""
    return _random(shape, dtype, "fill_rand_normal_", float(mean), float(std))


def normal_(t, mean=0.0, std=1.0) -> None:
    """Refill the tensor ``t`` in place with normally distributed values."""
    t.fill_rand_normal_(mean, std)


def quantum_uniform(shape, dtype=None) -> np.ndarray:
    """Rotation angles drawn uniformly from [0, 2*pi)."""
    return _uniform(shape, dtype, 0.0, 2 * math.pi)


def _calculate_fan_in_and_fan_out(shape):
    """(fan_in, fan_out) of a weight of ``shape``: (out, in, *kernel) counts
    ``in * prod(kernel)`` inputs and ``out * prod(kernel)`` outputs per unit."""
    shape = _as_shape(shape)
    if len(shape) < 2:
        raise ValueError("Fan in and fan out can not be computed for tensor with fewer than 2 dimensions")
    receptive_field = math.prod(shape[2:])
    return shape[1] * receptive_field, shape[0] * receptive_field


def xavier_normal(shape, dtype=None, gain=1.0) -> np.ndarray:
    """Glorot normal: std = gain * sqrt(2 / (fan_in + fan_out))."""
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    return normal(shape, dtype, 0.0, gain * math.sqrt(2.0 / (fan_in + fan_out)))


def _he_uniform_bound(shape, gain) -> float:
    fan_in, _ = _calculate_fan_in_and_fan_out(shape)
    return gain * math.sqrt(3.0 / fan_in)


def he_uniform(shape, dtype=None) -> np.ndarray:
    """He (Kaiming) uniform for rectifier layers: bound = sqrt(6 / fan_in)."""
    bound = _he_uniform_bound(shape, math.sqrt(2.0))
    return _uniform(shape, dtype, -bound, bound)


def he_uniform_for_linear(shape, dtype=None) -> np.ndarray:
    """The usual start of linear and convolution weights: He uniform with a
    leaky-rectifier slope of sqrt(5), i.e. bound = 1 / sqrt(fan_in)."""
    bound = _he_uniform_bound(shape, math.sqrt(1.0 / 3.0))
    return _uniform(shape, dtype, -bound, bound)
