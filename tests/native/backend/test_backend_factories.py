import numpy as np
import pytest

from pytorvane import _core
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, kint64
from pytorvane.tensor import QTensor

from .conftest import leaf


def values(t):
    return np.asarray(t.data)


@pytest.mark.parametrize("make, expected", [
    (lambda B: B.zeros(4), np.zeros(4)),
    (lambda B: B.zeros([2, 3], DEV_CPU, kfloat64), np.zeros((2, 3))),
    (lambda B: B.ones(4), np.ones(4)),
    (lambda B: B.ones((2, 2), None, None), np.ones((2, 2))),
    (lambda B: B.full([2], 2.5), np.full(2, 2.5)),
    (lambda B: B.full(3, 7, dtype=kint64), np.full(3, 7)),
    (lambda B: B.arange(1, 61), np.arange(1, 61)),
    (lambda B: B.arange(0.0, 1.0, 0.25), np.arange(0.0, 1.0, 0.25)),
    (lambda B: B.linspace(0, 1, 5.0), np.linspace(0, 1, 5)),
    (lambda B: B.logspace(0, 2, 3, 10), np.logspace(0, 2, 3)),
    (lambda B: B.logspace(1, 3, 3, 2.0, dtype=kfloat64), np.logspace(1, 3, 3, base=2.0)),
    (lambda B: B.eye(3.9), np.eye(3)),
    (lambda B: B.eye(3, 1), np.eye(3, k=1)),
    (lambda B: B.eye(4, -2, dtype=kfloat64), np.eye(4, k=-2)),
])
def test_factory_values(B, make, expected):
    t = make(B)
    assert isinstance(t, QTensor)
    np.testing.assert_allclose(values(t), expected, rtol=1e-6)


def test_ones_fill_device_and_dtype_from_the_defaults(B, default_dtype):
    default_dtype(kfloat64)
    t = B.ones([2], None, None)
    assert t.dtype == kfloat64 and t.device == DEV_CPU


def test_empty_has_the_shape(B):
    assert B.empty([2, 3]).shape == [2, 3] and B.empty_like(QTensor(np.zeros((4, 1)))).shape == [4, 1]


@pytest.mark.parametrize("like", [lambda B, t: B.zeros_like(t), lambda B, t: B.full_like(t, 2.0),
                                  lambda B, t: B.empty_like(t)])
def test_like_factories_copy_the_gradient_flag(B, like):
    model = leaf([[1.0, 2.0]], dtype=kfloat32)
    new = like(B, model)
    assert new.shape == [1, 2] and new.requires_grad is True and new.is_leaf
    np.testing.assert_array_equal(np.asarray(new.data.grad()), np.zeros((1, 2)))
    assert model.data.grad() is None
    plain = like(B, QTensor([1.0]))
    assert plain.requires_grad is False and plain.data.grad() is None


def test_zeros_like_fills_from_the_model_only_what_is_missing(B):
    model = QTensor(np.zeros((2, 2), dtype=np.float32))
    assert B.zeros_like(model).dtype == kfloat32
    assert B.zeros_like(model, dtype=kfloat64).dtype == kfloat64


def test_full_like_passes_a_missing_dtype_to_the_core(B):
    # The core's own default (float32), not the model's dtype.
    assert B.full_like(QTensor(np.zeros(2)), 2.0).dtype == kfloat32


def test_ones_like_returns_a_core_tensor(B):
    model = leaf([1.0, 2.0], dtype=kfloat64)
    core = B.ones_like(model)
    assert isinstance(core, _core.Tensor) and core.dtype == kfloat64 and core.requires_grad is False
    np.testing.assert_array_equal(np.asarray(core), [1.0, 1.0])


@pytest.mark.parametrize("flag, expected", [(1, True), (True, True), (0, False), (None, False)])
def test_requires_grad_argument(B, flag, expected):
    for t in (B.arange(0.0, 5.0, requires_grad=flag), B.linspace(0, 1, 3, requires_grad=flag),
              B.logspace(0, 1, 3, 10, requires_grad=flag), B.eye(2, requires_grad=flag)):
        assert t.requires_grad is expected
        grad = t.data.grad()
        assert (grad is not None) is expected
        if expected:
            np.testing.assert_array_equal(np.asarray(grad), np.zeros(t.shape))


@pytest.mark.parametrize("dtype, expected", [(None, None), (kint64, None), (kfloat64, kfloat64)])
def test_integer_range_that_requires_a_gradient(B, dtype, expected):
    # Integer bounds and no dtype: the range takes the default dtype so that
    # it can hold the gradient; an integer dtype asked for is refused.
    if dtype == kint64:
        with pytest.raises(RuntimeError):
            B.arange(0, 5, dtype=dtype, requires_grad=True)
        return
    t = B.arange(0, 5, dtype=dtype, requires_grad=True)
    assert t.dtype == (expected or get_default_dtype()) and t.requires_grad is True
    np.testing.assert_array_equal(values(t), np.arange(5))
    np.testing.assert_array_equal(np.asarray(t.data.grad()), np.zeros(5))
    assert B.arange(0, 5).dtype == kint64


@pytest.mark.parametrize("call, name", [(lambda B: B.eye("3"), "size"), (lambda B: B.eye(3, "1"), "offset"),
                                        (lambda B: B.linspace(0, 1, "5"), "nums"),
                                        (lambda B: B.logspace(0, 1, [5], 10), "nums")])
def test_integer_arguments_refuse_non_numbers(B, call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type \\(expected int, got"):
        call(B)


def test_logspace_needs_a_base(B):
    with pytest.raises(TypeError):
        B.logspace(0, 1, 3)
