"""Triangular parts, diagonals, joining, stacking, flattening, tiling,
broadcasting and the in-place reshape."""

import inspect

import numpy as np
import pytest
import torch

from helpers import val

RNG = np.random.default_rng(2)
M = RNG.standard_normal((2, 4, 5))


@pytest.mark.parametrize("name", ["triu", "tril"])
@pytest.mark.parametrize("diagonal, offset", [(0, 0), (2, 2), (-1, -1), (1.9, 1), (True, 1)])
@pytest.mark.parametrize("shape", [(4, 5), (2, 4, 5)])
def test_triangles_match_numpy(B, qt, name, diagonal, offset, shape):
    x = M.reshape(-1)[: np.prod(shape)].reshape(shape)
    np.testing.assert_array_equal(val(getattr(B, name)(qt(x), diagonal)), getattr(np, name)(x, offset))


@pytest.mark.parametrize("name", ["triu", "tril"])
def test_triangles_differentiate(B, against_torch, name):
    against_torch(lambda t: getattr(B, name)(t, -1), lambda t: getattr(torch, name)(t, -1), M)


@pytest.mark.parametrize("name", ["triu", "tril"])
@pytest.mark.parametrize("x", [[1.0, 2.0, 3.0], 5.0], ids=["1-d", "0-d"])
def test_triangles_refuse_fewer_than_two_axes(B, qt, name, x):
    with pytest.raises(ValueError, match=r"^Only support a matrix \(2-D tensor\) or batch of matrices input$"):
        getattr(B, name)(qt(np.asarray(x)))


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda B, t: B.triu(t, "1"), "diagonal"),
        (lambda B, t: B.diagonal(t, 0, None), "dim1"),
        (lambda B, t: B.concatenate([t, t], "0"), "dim"),
        (lambda B, t: B.flatten(t, 0, [1]), "end"),
        (lambda B, t: B.stack([t, t], dim="1"), "dim"),
    ],
)
def test_integer_parameters_refuse_non_numbers(B, qt, call, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected int, got "):
        call(B, qt(M))


@pytest.mark.parametrize(
    "shape, offset, dim1, dim2",
    [((4, 5), 0, 0, 1), ((4, 5), 1.5, 0, 1), ((2, 5, 4, 2), -1, 1, 2), ((3, 4, 5), 2, -1, 0)],
)
def test_diagonal_matches_numpy(B, qt, shape, offset, dim1, dim2):
    x = RNG.standard_normal(shape)
    expected = np.diagonal(x, int(offset), dim1, dim2)
    out = B.diagonal(qt(x), offset, dim1, dim2)
    assert list(out.data.shape) == list(expected.shape)
    np.testing.assert_array_equal(val(out), expected)


def test_diagonal_differentiates_and_refuses_vectors(B, qt, against_torch):
    against_torch(lambda t: B.diagonal(t, 1, 1, 2), lambda t: torch.diagonal(t, 1, 1, 2), M)
    with pytest.raises(AssertionError, match=r"^input for diagonal should have at least 2 dimensions\.$"):
        B.diagonal(qt([1.0, 2.0]))


@pytest.mark.parametrize("name", ["concatenate", "cat"])
@pytest.mark.parametrize("container", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_concatenate(B, qt, name, container):
    x, y = RNG.standard_normal((2, 3)), RNG.standard_normal((2, 3))
    out = getattr(B, name)(container([qt(x), qt(y)]), 1)
    np.testing.assert_array_equal(val(out), np.concatenate([x, y], 1))


def test_cat_is_concatenate_and_differentiates(B, against_torch):
    assert inspect.getattr_static(B, "cat") is inspect.getattr_static(B, "concatenate")
    against_torch(lambda a, b: B.cat([a, b], -1), lambda a, b: torch.cat([a, b], -1), M, M[:, :, :2])


def test_concatenate_of_nothing_fails_in_the_core(B):
    with pytest.raises(ValueError):
        B.concatenate([])


@pytest.mark.parametrize("count, dim", [(3, 2), (2, 0), (2, -1)])
def test_stack_matches_numpy(B, qt, count, dim):
    arrays = [RNG.standard_normal((3, 4)) for _ in range(count)]
    np.testing.assert_array_equal(val(B.stack([qt(a) for a in arrays], dim)), np.stack(arrays, dim))


def test_stack_of_one_tensor_is_a_new_tensor(B, qt, against_torch):
    a = qt(M[0])
    out = B.stack([a], 1)
    assert list(out.data.shape) == [4, 1, 5]
    np.testing.assert_array_equal(val(out), M[0][:, None, :])
    assert out.data.data_ptr() != a.data.data_ptr()
    against_torch(lambda t: B.stack((t,), 1), lambda t: torch.stack((t,), 1), M[0])


def test_stack_refuses_nothing(B):
    with pytest.raises(ValueError, match=r"^input of stack\(\) should not be empty\.$"):
        B.stack([])


@pytest.mark.parametrize(
    "x, reps",
    [(np.array(2.5), [3]), (np.array(2.5), (2, 3)), (M[0], [2, 1]), (M[0], [3]), (M[0, 0], (2, 2))],
)
def test_tile_matches_numpy(B, qt, x, reps):
    np.testing.assert_array_equal(val(B.tile(qt(x), reps)), np.tile(x, reps))


@pytest.mark.parametrize("x, reps", [(M[0], [2, 3]), (np.array(1.5), [4])], ids=["matrix", "0-d"])
def test_tile_differentiates(B, against_torch, x, reps):
    against_torch(lambda t: B.tile(t, reps), lambda t: t.tile(reps), x)


@pytest.mark.parametrize("args, shape", [((), [40]), ((1,), [2, 20]), ((0, 1), [8, 5]), ((-2, -1), [2, 20])])
def test_flatten(B, qt, args, shape):
    out = B.flatten(qt(M), *args)
    assert list(out.data.shape) == shape
    np.testing.assert_array_equal(val(out), M.reshape(shape))


def test_flatten_differentiates(B, against_torch):
    against_torch(lambda t: B.flatten(t, 1), lambda t: t.flatten(1), M)


@pytest.mark.parametrize("ref", [[2, 3, 4], (2, 3, 4), [3, 1, 4]])
def test_broadcast_to(B, qt, ref):
    x = np.arange(4.0)
    np.testing.assert_array_equal(val(B.broadcast_to(qt(x), ref)), np.broadcast_to(x, ref))


def test_broadcast_to_differentiates(B, against_torch):
    against_torch(lambda t: B.broadcast_to(t, [2, 3, 4]), lambda t: t.expand(2, 3, 4), RNG.standard_normal((3, 1)))


@pytest.mark.parametrize("new_shape", [[3, 2], (6,), [1, 6, 1], (3, 2)])
def test_reshape_in_place(B, qt, new_shape):
    x = qt(np.arange(6.0).reshape(2, 3))
    core = x.data
    assert B.reshape_(x, new_shape) is None
    assert x.data is core and list(core.shape) == list(new_shape)
    np.testing.assert_array_equal(val(x), np.arange(6.0).reshape(new_shape))


@pytest.mark.parametrize("same", [[2, 3], (2, 3)])
def test_reshape_to_the_current_shape_keeps_the_tensor(B, qt, same):
    x = qt(np.arange(6.0).reshape(2, 3))
    assert B.reshape_(x, same) is None
    assert list(x.data.shape) == [2, 3]


def test_reshape_to_zero_sized_shape(B, qt):
    x = qt(np.zeros((0, 3)))
    B.reshape_(x, [3, 0])
    assert list(x.data.shape) == [3, 0]


@pytest.mark.parametrize(
    "new_shape, message",
    [
        ([3, 3], "new size 9 not equal to old size 6"),
        ([-1, 3], "dim should > 0"),
        (6, "second para should be list or tuple"),
    ],
)
def test_reshape_in_place_refusals_leave_the_tensor(B, qt, new_shape, message):
    x = qt(np.arange(6.0).reshape(2, 3))
    with pytest.raises(AssertionError) as info:
        B.reshape_(x, new_shape)
    assert str(info.value) == message
    assert list(x.data.shape) == [2, 3]
