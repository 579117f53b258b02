"""Initializers: shapes, dtypes, distributions, reproducibility, and their use
by ``Parameter``."""

import math

import numpy as np
import pytest

from pytorvane import _core
from pytorvane.dtype import kbfloat16, kcomplex64, kfloat32, kfloat64, kint32
from pytorvane.nn import Parameter
from pytorvane.utils import initializer as init

CREATING = [init.empty, init.zeros, init.ones, init.normal, init.quantum_uniform, init.xavier_normal,
            init.he_uniform, init.he_uniform_for_linear]


@pytest.mark.parametrize("fn", CREATING, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype,np_dtype", [(None, np.float32), (kfloat32, np.float32), (kfloat64, np.float64),
                                            (kbfloat16, np.float32)])
def test_shape_and_dtype(fn, dtype, np_dtype):
    out = fn((5, 3)) if dtype is None else fn((5, 3), dtype)
    assert isinstance(out, np.ndarray) and out.shape == (5, 3) and out.dtype == np_dtype


@pytest.mark.parametrize("fn,value", [(init.zeros, 0), (init.ones, 1)])
def test_constants(fn, value):
    np.testing.assert_array_equal(fn((2, 3)), np.full((2, 3), value))
    assert fn((2,), kint32).dtype == np.int32
    assert fn(4).shape == (4,) and fn(()).shape == ()


# (initializer, shape, expected bound of |values| or None, expected std)
DISTRIBUTIONS = [
    (init.normal, (200, 100), None, 1.0),
    (lambda s: init.normal(s, None, 3.0, 0.5), (200, 100), None, 0.5),
    (init.xavier_normal, (200, 100), None, math.sqrt(2 / 300)),
    (init.he_uniform, (200, 100), math.sqrt(6 / 100), math.sqrt(6 / 100) / math.sqrt(3)),
    (init.he_uniform_for_linear, (200, 100), 1 / math.sqrt(100), 1 / math.sqrt(300)),
    (init.he_uniform_for_linear, (64, 4, 3, 3), 1 / 6, 1 / (6 * math.sqrt(3))),
]


@pytest.mark.parametrize("fn,shape,bound,std", DISTRIBUTIONS)
def test_distributions(fn, shape, bound, std):
    values = fn(shape).astype(np.float64)
    assert values.std() == pytest.approx(std, rel=0.05)
    if bound is not None:
        assert np.abs(values).max() <= bound
        assert values.mean() == pytest.approx(0.0, abs=0.05 * bound)


def test_normal_mean():
    assert init.normal((100, 100), kfloat64, 3.0, 0.5).mean() == pytest.approx(3.0, abs=0.02)


def test_quantum_uniform_spans_a_turn():
    values = init.quantum_uniform((20000,), kfloat64)
    assert values.min() >= 0 and values.max() < 2 * math.pi
    assert values.mean() == pytest.approx(math.pi, rel=0.03)


def test_complex_draws_have_both_parts():
    values = init.normal((1000,), kcomplex64)
    assert values.dtype == np.complex64 and values.imag.std() > 0.5


def test_a_seed_makes_draws_repeat():
    _core.torvane.set_random_seed(11)
    first = init.normal((4, 4)), init.he_uniform((4, 4))
    _core.torvane.set_random_seed(11)
    again = init.normal((4, 4)), init.he_uniform((4, 4))
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], init.normal((4, 4)))


@pytest.mark.parametrize("shape,fans", [((3, 5), (5, 3)), ((8, 4, 3, 3), (36, 72)), ([6, 2, 5], (10, 30))])
def test_fan_in_and_fan_out(shape, fans):
    assert init._calculate_fan_in_and_fan_out(shape) == fans


@pytest.mark.parametrize("shape", [(4,), ()])
def test_fan_needs_two_dimensions(shape):
    with pytest.raises(ValueError, match="fewer than 2 dimensions"):
        init._calculate_fan_in_and_fan_out(shape)


def test_normal_refills_in_place():
    p = Parameter((50, 40), initializer=init.zeros)
    storage = p.data.data_ptr()
    init.normal_(p, 2.0, 0.1)
    values = np.array(p.to_numpy())
    assert p.data.data_ptr() == storage
    assert values.mean() == pytest.approx(2.0, abs=0.01) and values.std() == pytest.approx(0.1, rel=0.1)


@pytest.mark.parametrize("fn", CREATING, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [kfloat32, kfloat64])
def test_parameters_start_from_every_initializer(fn, dtype):
    p = Parameter((3, 4), initializer=fn, dtype=dtype)
    assert p.shape == [3, 4] and p.dtype == dtype and p.requires_grad


def test_public_names_for_star_imports():
    namespace = {}
    exec("from pytorvane.utils.initializer import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(init.__all__)
    assert "np" not in init.__all__ and "get_random_seed" in init.__all__
