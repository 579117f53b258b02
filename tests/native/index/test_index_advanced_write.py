"""Writing through index tensors, lists, boolean masks and mixed keys, and the
value preparation behind it."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.native.autograd import _gradflow_impl as impl

from .conftest import CUBE, QTensor, fresh, qkey

I = np.array([2, 0])
J = np.array([1, 4])
ROWS = np.array([True, False, True, True])


def values(shape, start=100):
    return np.arange(start, start + int(np.prod(shape)), dtype=np.float32).reshape(shape)


# (key, value): every value is written as given and, when it is an array, as a QTensor.
WRITES = [
    (I, 5.0),
    (I, values((2, 5, 3))),
    (I, values((5, 3))),
    ([1, 3], 2.5),
    ([[0], [3]], values((2, 1, 1, 3))),
    ((I, J), values((2, 3))),
    ((I, slice(None), [0, 2]), 3.0),
    ((slice(None), J, 1), values((4, 2))),
    ((Ellipsis, np.array([2, 0])), values((4, 5, 2))),
    ((None, I), values((1, 2, 5, 3))),
    ((I, None, J), values((2, 1, 3))),
    ((slice(None, None, -1), [[0, 1], [2, 3]], 0), values((4, 2, 2))),
    (CUBE > 30, 0.0),
    (CUBE > 30, values((30,))),
    (CUBE[:, :, 0] > 20, -2.0),
    (ROWS, values((5, 3))),
    ((ROWS, slice(None), 0), 7.0),
    (np.array([True, True, False, False]), values((2, 1, 3))),
    (np.array([], dtype=np.int64), values((0, 5, 3))),
]


@pytest.mark.parametrize("key, value", WRITES, ids=lambda x: repr(x).replace("\n", "")[:40])
def test_advanced_write_matches_numpy(key, value):
    expected = CUBE.copy()
    expected[key] = value
    forms = [value] if isinstance(value, float) else [value, QTensor(value)]
    for form in forms:
        a = fresh()
        data = a.data
        assert a.__setitem__(qkey(key), form) is None
        assert a.data is data
        np.testing.assert_array_equal(a.to_numpy(), expected)


def test_mask_write_on_a_one_dimensional_tensor():
    v = QTensor(np.array([3.0, -1.0, 4.0, -1.5]))
    v[QTensor(v.to_numpy() < 0)] = 0.0
    np.testing.assert_array_equal(v.to_numpy(), [3.0, 0.0, 4.0, 0.0])


@pytest.mark.parametrize("target, value", [
    (np.arange(6, dtype=np.int32).reshape(2, 3), 1.7),
    (np.arange(6, dtype=np.int64), -2),
    (np.zeros((2, 2), np.complex64), 1 + 2j),
    (np.zeros(5, bool), True),
    (np.zeros((3, 2), np.float32), np.float64(2.5)),
])
def test_a_constant_written_through_a_mask_follows_the_targets_dtype(target, value):
    mask = np.arange(target.size).reshape(target.shape) % 2 == 0
    expected = target.copy()
    expected[mask] = value
    a = QTensor(target.copy())
    a[QTensor(mask)] = value
    assert a.dtype == QTensor(target).dtype
    np.testing.assert_array_equal(a.to_numpy(), expected)


def test_write_of_another_dtype_is_cast_and_the_value_kept():
    a = fresh()
    value = QTensor(values((2, 5, 3)).astype(np.float64))
    a[QTensor(I)] = value
    assert a.dtype == kfloat32 and value.dtype == kfloat64
    np.testing.assert_array_equal(a.to_numpy()[I], values((2, 5, 3)))


@pytest.mark.parametrize("key, value, message", [
    # a value of the mask's shape does not broadcast to the selected count
    (CUBE > 30, values((4, 5, 3)), "cannot be broadcast"),
    # an extra leading axis of extent 2 is not removed
    (I, values((2, 2, 5, 3)), "cannot be broadcast"),
    ((I, J), values((3, 3)), "cannot be broadcast"),
])
def test_failed_advanced_write_prints_and_raises_from_the_basic_retry(capsys, key, value, message):
    a = fresh()
    with pytest.raises(ValueError) as info:
        a[qkey(key)] = QTensor(value)
    assert message in capsys.readouterr().out
    assert info.value.__context__ is not None
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


def test_positions_out_of_range_are_not_written_as_a_composite_key(capsys):
    # the list [1, 4] names rows; it must not fall back to the element [1, 4]
    a = QTensor(np.zeros((2, 5)))
    with pytest.raises(ValueError):
        a[[1, 4]] = 1.0
    assert "out of bounds" in capsys.readouterr().out
    assert not a.to_numpy().any()


def test_bool_mask_select_set_returns_the_target():
    a = fresh()
    mask = QTensor(CUBE > 58)
    assert impl.bool_mask_select_set(a, mask, QTensor(np.array([-1.0, -2.0], np.float32))) is a
    np.testing.assert_array_equal(a.to_numpy().ravel()[-2:], [-1.0, -2.0])


# ---- value preparation -------------------------------------------------------------------

@pytest.mark.parametrize("value, shape, squeeze_axes, expected", [
    (2, (2, 3), None, np.full((2, 3), 2.0)),
    (np.float64(1.5), (2,), None, np.full(2, 1.5)),
    (True, (1,), None, np.ones(1)),
    (lambda: QTensor(np.arange(3.0)), (2, 3), None, np.tile(np.arange(3.0), (2, 1))),
    (lambda: QTensor(np.arange(3.0).reshape(1, 1, 3)), (2, 3), None, np.tile(np.arange(3.0), (2, 1))),
    (lambda: QTensor(np.arange(6.0).reshape(2, 1, 3)), (2, 3), (1,), np.arange(6.0).reshape(2, 3)),
    (lambda: QTensor(np.zeros((1, 0, 3))), (0, 3), None, np.zeros((0, 3))),
])
def test_prepare_value(value, shape, squeeze_axes, expected):
    target = QTensor(np.zeros(1, np.float32))
    value = value() if callable(value) else value
    result = impl._fun_prepare_value_nd(target, value, shape, squeeze_axes=squeeze_axes)
    assert result.dtype == kfloat32 and result.device == target.device
    assert result.shape == list(shape)
    np.testing.assert_array_equal(result.to_numpy(), expected)


def test_prepare_value_refuses_what_is_not_array_like():
    value = [1, 2]
    with pytest.raises(TypeError) as info:
        impl._fun_prepare_value_nd(fresh(), value, (2,))
    assert str(info.value) == ("<class 'list'> does not support assignment with non-array-like object [1, 2] "
                               "of type <class 'list'>")


@pytest.mark.parametrize("dshape, ishape, expected", [
    ((4, 5, 6), (2, 3), (3, 6)),
    ((4, 5), (1, 3, 7), (3, 7, 5)),
    ((4,), (3, 2), (2,)),
])
def test_gathered_shape(dshape, ishape, expected):
    assert impl._fun_get_oshape_of_gather_nd_op(dshape, ishape) == expected


def test_gathered_shape_needs_both_shapes():
    with pytest.raises(AssertionError):
        impl._fun_get_oshape_of_gather_nd_op((), (1, 2))



@pytest.mark.parametrize("key", [CUBE > 30, np.array([1, 3]), (np.array([1, 3]), slice(None), 0)],
                         ids=["mask", "positions", "composite"])
def test_writers_called_directly_take_a_plain_number(key):
    a = fresh()
    writer = impl._setitem_with_qtensor_in_index if isinstance(key, tuple) else impl._setitem_with_qtensor_as_index
    result = writer(a, qkey(key), 0)
    assert result is None or result is a
    expected = CUBE.copy()
    expected[key] = 0
    np.testing.assert_array_equal(a.to_numpy(), expected)
