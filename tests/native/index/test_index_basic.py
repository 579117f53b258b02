"""Item access with integers and slices, and the index-string reader and writer."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.native.autograd import _gradflow_impl as impl

from .conftest import CUBE, Backend, QTensor, as_read, fresh, made

BASIC_KEYS = [
    2,
    -1,
    slice(1, 3),
    slice(None, None, -2),
    slice(-12, 14, 2),
    slice(3, 1),
    (slice(0, 2), 3, slice(None, 2)),
    (3, 4, 1),
    (slice(0, 2), slice(None, None, 3), slice(2, None)),
    (Ellipsis, 1),
    (1, Ellipsis),
    (slice(None), Ellipsis, slice(None, None, -1)),
    (-1, slice(-3, None)),
    # numpy integer scalars are integers
    np.int64(2),
    (np.int32(3), np.int64(-1)),
    (np.uint8(1), slice(0, 3, np.int64(2))),
]


@pytest.mark.parametrize("key", BASIC_KEYS)
def test_basic_read_matches_numpy(key):
    result = fresh()[key]
    assert isinstance(result, QTensor)
    np.testing.assert_array_equal(result.to_numpy(), as_read(CUBE[key]))


def test_basic_read_leaves_the_source_and_shapes_of_the_data_model():
    a = fresh()
    assert a[2].shape == [5, 3]
    assert a[3, 4, 1].shape == [1]
    np.testing.assert_array_equal(a[0:2, 3, :2].to_numpy(), [[10, 11], [25, 26]])
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


@pytest.mark.parametrize("key, value", [
    (1, 0.0),
    (-1, np.arange(15, dtype=np.float32).reshape(5, 3)),
    (slice(1, 3), -1.0),
    (slice(None, None, -1), np.arange(3, dtype=np.float32)),
    ((0, 1), 9.0),
    ((slice(None), 2), [7.0, 8.0, 9.0]),
    ((Ellipsis, 1), 5),
    ((slice(1, None, 2), slice(None), 0), np.ones((2, 5), np.float32)),
    (np.int64(2), 4.0),
    ((np.int16(0), np.uint8(1)), [7.0, 8.0, 9.0]),
])
def test_basic_write_matches_numpy(key, value):
    expected = CUBE.copy()
    expected[key] = value
    forms = [value] if isinstance(value, (int, float)) else [value, QTensor(np.asarray(value, np.float32))]
    for form in forms:
        a = fresh()
        data = a.data
        assert Backend.setitem(a, key, form) is None
        assert a.data is data
        np.testing.assert_array_equal(a.to_numpy(), expected)


def test_write_casts_a_value_of_another_dtype_and_keeps_the_callers_tensor():
    a = fresh()
    value = QTensor(np.full(3, 2.5))
    assert value.dtype == kfloat64
    a[0, 0] = value
    assert value.dtype == kfloat64 and a.dtype == kfloat32
    np.testing.assert_array_equal(a.to_numpy()[0, 0], [2.5, 2.5, 2.5])


def test_write_of_an_unconvertible_value_raises_and_writes_nothing():
    a = fresh()
    with pytest.raises(ValueError, match=r"^set value should be QTensor $") as info:
        a[0] = object()
    assert info.value.__cause__ is not None
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


def test_select_writes_tensor_entries_as_comma_lists():
    a = fresh()
    result = Backend.select(a, [":", QTensor(np.array([1, 2, 1, 0, 1])), "1:3"])
    np.testing.assert_array_equal(result.to_numpy(), CUBE[:, [1, 2, 1, 0, 1], 1:3])
    np.testing.assert_array_equal(Backend.select(a, ["1:3", 0]).to_numpy(), CUBE[1:3, 0])
    np.testing.assert_array_equal(Backend.select(a, ["1:3", np.int64(0)]).to_numpy(), CUBE[1:3, 0])
    np.testing.assert_array_equal(Backend.select(a, ["0,3,"]).to_numpy(), CUBE[[0, 3]])
    # floating positions are truncated toward zero
    np.testing.assert_array_equal(Backend.select(a, [QTensor(np.array([1.9, 0.2]))]).to_numpy(), CUBE[[1, 0]])


@pytest.mark.parametrize("index, error", [
    ((":", "1:3"), r"Argument 'index' has incorrect type \(expected list, got tuple\)"),
    (None, r"expected list, got NoneType"),
    ([1.5, 2], r"index entries must be str, int or QTensor, got float"),
    ([slice(1, 2)], r"got slice"),
    ([None, 0], r"got NoneType"),
    ([np.float64(1)], r"got float64"),
])
def test_select_refuses_what_it_cannot_place_on_an_axis(index, error):
    with pytest.raises(TypeError, match=error):
        Backend.select(fresh(), index)


def test_set_select_takes_any_iterable_and_writes_in_place():
    a = fresh()
    assert Backend.set_select(a, (":", QTensor(np.array([4, 0])), "1:3"), QTensor(np.zeros(1, np.float32))) is None
    expected = CUBE.copy()
    expected[:, [4, 0], 1:3] = 0
    np.testing.assert_array_equal(a.to_numpy(), expected)
    # positions of a floating index tensor are written with their decimal point
    Backend.set_select(a, [QTensor(np.array([3.0]))], QTensor(np.full((1, 5, 3), -1, np.float32)))
    expected[3] = -1
    np.testing.assert_array_equal(a.to_numpy(), expected)


def test_set_select_refuses_another_dtype_before_writing():
    a = fresh()
    with pytest.raises(ValueError) as info:
        Backend.set_select(a, [0], QTensor(np.zeros(1)))
    assert str(info.value) == "set_select() requires the source  float32 and destination dtypes float64 match."
    np.testing.assert_array_equal(a.to_numpy(), CUBE)
    a[0] = QTensor(np.zeros(1))  # item access casts first
    assert not a.to_numpy()[0].any()


@pytest.mark.parametrize("entry", [None, Ellipsis, "1", 1.5, lambda: QTensor(np.array([1]))])
def test_basic_key_processing_refuses_other_entries(entry):
    entry = made(entry)
    key = (0, entry)
    with pytest.raises(ValueError, match=r"^only support slice and integar index$"):
        impl._process_select_with_basic_indexings(key, fresh())
    a = fresh()
    with pytest.raises(ValueError) as info:
        impl._process_set_select_with_basic_indexings(key, a, QTensor(np.zeros(1, np.float32)))
    assert str(info.value) == "only support slice and integar index, got: " + str(entry)
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


def test_basic_key_processing_reads_and_writes_integers_and_slices():
    a = fresh()
    key = (slice(1, None, 2), -1)
    np.testing.assert_array_equal(impl._process_select_with_basic_indexings(key, a).to_numpy(), CUBE[key])
    impl._process_set_select_with_basic_indexings(key, a, QTensor(np.zeros(1, np.float32)))
    expected = CUBE.copy()
    expected[key] = 0
    np.testing.assert_array_equal(a.to_numpy(), expected)


@pytest.mark.parametrize("ndim, count", [(2, 2), (3, 0)])
def test_just_item_lets_keys_up_to_the_rank_pass(ndim, count):
    assert impl._just_item(ndim, count) is None


def test_key_longer_than_the_rank_raises():
    with pytest.raises(ValueError, match=r"^numbers of indexing item 3 should not more than input dimension 2$"):
        impl._just_item(2, 3)
    with pytest.raises(ValueError, match=r"^numbers of indexing item 4 should not more than input dimension 3$"):
        fresh()[0, 0, 0, 0]
