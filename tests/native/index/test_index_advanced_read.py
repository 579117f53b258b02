"""Reading with index tensors, lists, boolean masks and mixed keys, and the
key normalisation, index-tensor and plan helpers behind it."""

import numpy as np
import pytest

from pytorvane.dtype import kint32, kint64
from pytorvane.native.autograd import _gradflow_impl as impl

from .conftest import CUBE, QTensor, as_read, fresh, made, qkey

I = np.array([2, 0])
J = np.array([1, 4])
ROWS = np.array([True, False, True, True])

ADVANCED_KEYS = [
    I,
    np.array([[3, 1], [0, -1]]),
    [2, 0],
    [[0, 1], [1, 0]],
    [-1, 0],
    (I, J),
    (slice(None), J),
    (slice(None), J, 1),
    (1, slice(None), [0, 2]),
    (I, slice(None), np.array([0, 2])),
    (slice(-3, None), [[0], [1]], [0, 2]),
    (Ellipsis, I),
    (I, Ellipsis, 0),
    (slice(None, None, -1), np.array([[0, 1], [2, 3]])),
    (None, I),
    (I, None, J),
    (I, J, None),
    (slice(None), None, J),
    (I, slice(None), np.array([0, 2]), None),
    (None, Ellipsis, I, None),
    CUBE > 30,
    CUBE[:, :, 0] > 20,
    ROWS,
    (ROWS, slice(None), 0),
    (slice(None), CUBE[0, :, :] > 10),
    (ROWS, np.array([1, 4, 0]), None),
    np.array([], dtype=np.int64),
    [],
    (I, np.int64(1)),
    (np.int32(3), [0, 2]),
    [np.int64(3), 1],
]


@pytest.mark.parametrize("key", ADVANCED_KEYS, ids=lambda key: repr(key).replace("\n", "")[:50])
def test_advanced_read_matches_numpy(key):
    a = fresh()
    result = a[qkey(key)]
    np.testing.assert_array_equal(result.to_numpy(), as_read(CUBE[key]))
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


def test_mixed_key_of_the_catalogue():
    data = np.arange(1, 1793, dtype=np.float32).reshape(2, 8, 4, 7, 4)
    a_idx = np.arange(0, 3).reshape(3, 1)
    b_idx = np.array([0, 1, 0, 2, 3, 2, 2, 3, 3]).reshape(3, 3)
    key = (slice(None), a_idx, slice(3, None), b_idx, slice(2, None))
    result = QTensor(data)[qkey(key)]
    assert result.shape == [3, 3, 2, 1, 2]
    np.testing.assert_array_equal(result.to_numpy()[0, 0].ravel(), [87, 88, 983, 984])
    np.testing.assert_array_equal(result.to_numpy(), data[key])


def test_one_dimensional_tensor_with_a_mask_of_its_own_shape():
    v = np.array([3.0, -1.0, 4.0, -1.5])
    np.testing.assert_array_equal(QTensor(v)[QTensor(v > 0)].to_numpy(), [3.0, 4.0])
    ones = QTensor(np.ones((2, 2)))
    assert ones[QTensor(np.array([[True, True], [False, True]]))].shape == [3]


def test_floating_index_tensor_positions_are_truncated():
    np.testing.assert_array_equal(fresh()[QTensor(np.array([1.9, 0.2]))].to_numpy(), CUBE[[1, 0]])


@pytest.mark.parametrize("key", [[0, 7], [1, 4], ([0], [9])], ids=repr)
def test_positions_out_of_range_raise(key):
    # [1, 4] is no valid row list; it must not be re-read as the element [1, 4]
    with pytest.raises(Exception) as info:
        QTensor(np.arange(10.0).reshape(2, 5))[qkey(key)]
    assert isinstance(info.value, (IndexError, ValueError))


@pytest.mark.parametrize("key, message", [
    ((I, Ellipsis, Ellipsis), r"^only support slice and integar index$"),
    ((np.array([0]), 0, 0, 0), r"^numbers of indexing item 4 should not more than input dimension 3$"),
    ((I, 1.5), r"^only support slice and integar index$"),
])
def test_composite_keys_the_advanced_road_refuses_are_retried_as_basic_keys(key, message):
    with pytest.raises(ValueError, match=message):
        fresh()[qkey(key)]


class Interrupting:
    """A list entry whose conversion to an index array is interrupted."""

    def __array__(self, *args, **kwargs):
        raise KeyboardInterrupt


def test_an_interrupt_while_reading_a_list_key_is_not_swallowed():
    a = fresh()
    with pytest.raises(KeyboardInterrupt):
        a[[Interrupting()]]
    with pytest.raises(KeyboardInterrupt):
        a[[Interrupting()]] = 1.0
    np.testing.assert_array_equal(a.to_numpy(), CUBE)


def test_index_tensors_of_any_integer_dtype_and_device_of_the_data():
    for dtype in (np.int32, np.int64, np.int16, np.uint8):
        np.testing.assert_array_equal(fresh()[QTensor(I.astype(dtype))].to_numpy(), CUBE[I])


# ---- key normalisation -----------------------------------------------------------------

FULL = slice(None)


@pytest.mark.parametrize("key, expected, use_advance", [
    ((0, Ellipsis), (0, FULL, FULL), False),
    ((Ellipsis, 0), (FULL, FULL, 0), False),
    ((None, 1), (None, 1, FULL, FULL), False),
    ((0, slice(1, 2), 1, 2), (0, slice(1, 2), 1, 2), False),
    ((np.array([1]),), (np.array([1]), FULL, FULL), False),
    (([1, 2], Ellipsis, (0,)), (np.array([1, 2]), FULL, np.array([0])), True),
    ((lambda: QTensor(np.array([1.7, 2.0])),), (np.array([1, 2]), FULL, FULL), True),
    ((lambda: QTensor(np.array([True, False, True, False])), 0), (np.array([0, 2]), 0, FULL), True),
])
def test_just_if_advance_index(key, expected, use_advance):
    expanded, flag = impl._just_if_advance_index(made(key), [4, 5, 3], 0)
    assert flag is use_advance
    assert len(expanded) == len(expected)
    for got, want in zip(expanded, expected):
        if isinstance(want, np.ndarray):
            np.testing.assert_array_equal(got, want)
            assert got.dtype.kind == "i"
        else:
            assert got == want


def test_just_if_advance_index_refuses_a_second_ellipsis():
    with pytest.raises(IndexError, match=r"^Cannot use more than one ellipsis \(`\.\.\.`\) for indexing$"):
        impl._just_if_advance_index((Ellipsis, 0, Ellipsis), [4, 5, 3], 0)


@pytest.mark.parametrize("entry, advanced", [
    (np.array([1]), True), (3, True), (True, True), ([0], True), ((0,), True),
    (lambda: QTensor(np.array([1])), True), (range(2), True), (None, False), (slice(1, 2), False),
])
def test_is_advanced_index(entry, advanced):
    assert impl._is_advanced_index(made(entry)) is advanced


@pytest.mark.parametrize("entry", [Ellipsis, 1.5, "0"])
def test_is_advanced_index_refuses_other_types(entry):
    with pytest.raises(RuntimeError, match=r"^illegal index type " + repr(type(entry)).replace(".", r"\.")):
        impl._is_advanced_index(entry)


@pytest.mark.parametrize("key, expected", [
    ((I, FULL, FULL), (I,)),
    ((FULL, I, FULL), (FULL, I)),
    ((I, slice(0, None)), (I, slice(0, None))),
    ((I, slice(None, None, 1)), (I, slice(None, None, 1))),
])
def test_drop_slice_none_at_end(key, expected):
    assert impl._drop_slice_none_at_end(key) == expected


# For a [5, 6, 7] tensor: (key, shape of every index tensor, new-axis positions).
@pytest.mark.parametrize("key, index_shape, new_axes", [
    ((I, J, FULL), [2], ()),
    ((FULL, I, FULL), [5, 2], ()),
    ((I, FULL, J), [2, 6], ()),
    ((I, None, J, FULL), [2], (1,)),
    ((None, I, J, FULL), [2], (0,)),
    ((I, J, None, FULL), [2], (1,)),
    ((I, FULL, J, None), [2, 6], (2,)),
    ((0, I, FULL), [2], ()),
])
def test_get_bdshape_for_slice(key, index_shape, new_axes):
    indices, axes = impl._get_bdshape_for_slice(key, [5, 6, 7], 0)
    assert tuple(int(a) for a in axes) == new_axes
    assert all(t.shape == index_shape and t.dtype == kint32 for t in indices)
    # together they address exactly numpy's elements
    data = np.arange(5 * 6 * 7).reshape(5, 6, 7)
    gathered = data[tuple(t.to_numpy() for t in indices)]
    np.testing.assert_array_equal(gathered.reshape(-1), data[key].reshape(-1))


def test_get_bdshape_for_slice_new_axes_after_a_two_dimensional_block():
    _, axes = impl._get_bdshape_for_slice((np.zeros((2, 3), int), None, FULL), [5, 6], 0)
    assert tuple(axes) == (2,)


@pytest.mark.parametrize("key, error, message", [
    ((I, J, Ellipsis), RuntimeError, "illegal index type <class 'ellipsis'>"),
    ((I, J, FULL, FULL), IndexError, r"^too many indices \(4\) for array with 3 dimensions$"),
    ((I, J), RuntimeError, r"^too few indices after normalization: expected `ndim` \(3\) but got 2\."),
    ((np.zeros(2, int), np.zeros(3, int), FULL), ValueError, r"is not broadcastable"),
])
def test_get_bdshape_for_slice_errors(key, error, message):
    with pytest.raises(error, match=message):
        impl._get_bdshape_for_slice(key, [5, 6, 7], 0)


# ---- index tensors ----------------------------------------------------------------------

@pytest.mark.parametrize("entry, ax_len, expected", [
    (3, 5, [3]),
    (True, 5, [1]),
    (slice(None, None, -2), 5, [4, 2, 0]),
    (slice(-2, None), 5, [3, 4]),
    (slice(3, 1), 5, []),
    (slice(None, 10), 4, [0, 1, 2, 3]),
    (range(-2, 0), 9, [-2, -1]),
    ([[0, 1], [1, 0]], 5, [[0, 1], [1, 0]]),
    (np.array([4, -1]), 5, [4, -1]),
])
def test_advanced_index_to_array(entry, ax_len, expected):
    result = impl._advanced_index_to_array_torvane(entry, ax_len, 0)
    assert result.dtype == kint32
    np.testing.assert_array_equal(result.to_numpy(), np.array(expected, dtype=np.int32).reshape(result.shape))
    assert result.shape == list(np.shape(expected))


def test_advanced_index_to_array_converts_tensors_and_refuses_other_types():
    t = QTensor(np.array([1, 2]))
    assert t.dtype == kint64
    assert impl._advanced_index_to_array_torvane(t, 5, 0).dtype == kint32
    with pytest.raises(RuntimeError, match="^illegal index type <class 'float'>$"):
        impl._advanced_index_to_array_torvane(1.5, 5, 0)
    with pytest.raises(ValueError):
        impl._advanced_index_to_array_torvane(slice(None, None, 0), 5, 0)


def _index(values):
    return QTensor(np.asarray(values), dtype=kint32)


@pytest.mark.parametrize("shapes, block_axes, bcast_shape", [
    ([[4], [2, 3], [5]], [1], [4, 2, 3, 5]),
    ([[2, 1], [3], [4]], [0, 1], [2, 3, 4]),
    ([[4], [2], [1]], [1, 2], [4, 2]),
])
def test_broadcast_advanced_indices(shapes, block_axes, bcast_shape):
    rng = np.random.default_rng(1)
    arrays = [rng.integers(0, 9, shape) for shape in shapes]
    result = impl._broadcast_advanced_indices_torvane([_index(a) for a in arrays], block_axes=block_axes)
    assert isinstance(result, tuple) and all(t.shape == bcast_shape for t in result)
    # the oracle: the outer product of the slice positions with the block, numpy-broadcast
    block = np.broadcast_arrays(*[arrays[a] for a in block_axes])
    lead, trail = block_axes[0], len(arrays) - block_axes[-1] - 1
    grids = []
    for a, arr in enumerate(arrays):
        if a in block_axes:
            view = block[a - lead].reshape((1,) * lead + block[0].shape + (1,) * trail)
        else:
            view = arr.reshape([len(arr) if d == (a if a < lead else a + block[0].ndim - len(block_axes)) else 1
                                for d in range(len(bcast_shape))])
        grids.append(np.broadcast_to(view, bcast_shape))
    for got, want in zip(result, grids):
        np.testing.assert_array_equal(got.to_numpy(), want)


def test_broadcast_advanced_indices_refuses_incompatible_blocks():
    with pytest.raises(ValueError, match=r"^shape1=\(2,\) is not broadcastable to shape2=\[3\]$"):
        impl._broadcast_advanced_indices_torvane([_index([0, 1]), _index([0, 1, 2])], block_axes=[0, 1])


# ---- the gather plan --------------------------------------------------------------------

@pytest.mark.parametrize("ishape, dshape, m, expected", [
    ([2, 3], [5, 6, 7], 2, ([3, 7], [5, 6], [42, 7], 7)),
    ([3, 2], [5, 6, 7], 3, ([2], [5, 6, 7], [42, 7, 1], 1)),
    ([1, 2], [3, 4, 5], 1, ([2, 4, 5], [3], [20], 20)),
    ([2, 15], [3, 5, 8], 2, ([15, 8], [3, 5], [40, 8], 8)),
])
def test_get_indices_for_adv_indexing(ishape, dshape, m, expected):
    assert impl._get_indices_for_adv_indexing(ishape, dshape, m) == expected


# Lists of booleans are masks, as numpy and torch read them, never positions 1/0.
BOOL_LIST_KEYS = [
    [True, False, True, True],
    ([True, False, True, True], 1),
    (slice(None), [False, True, False, True, True]),
    (2, [True, False, True, False, False], [0, 2]),
    [[True, False, True, False, False]] * 4,
    [np.True_, np.False_, np.True_, np.False_],
]


@pytest.mark.parametrize("key", BOOL_LIST_KEYS, ids=repr)
def test_list_of_booleans_reads_and_writes_as_a_mask(key):
    np.testing.assert_array_equal(fresh()[key].to_numpy(), as_read(CUBE[key]))
    target, expected = fresh(), CUBE.copy()
    target[key] = -1.0
    expected[key] = -1.0
    np.testing.assert_array_equal(target.to_numpy(), expected)


@pytest.mark.parametrize("key", [[True, False], ([True, False, True, True, True, True], 0),
                                 (0, [True, False, True])])
def test_list_of_booleans_of_another_length_raises_index_error(key):
    with pytest.raises(IndexError, match=r"size of axis is \d+ but size of corresponding boolean axis is \d+"):
        fresh()[key]
    target = fresh()
    with pytest.raises(IndexError, match="boolean axis"):
        target[key] = 1.0
    np.testing.assert_array_equal(target.to_numpy(), CUBE)
