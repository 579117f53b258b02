"""Operand preparation and broadcasting: shape arithmetic, the device step
of binary operations and the backend's broadcast."""

import numpy as np
import pytest

from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.native.autograd._gradflow_arith import (
    _broadcast_function_before_binary_op,
    _broadcast_shapes,
    _get_broadcast_shape,
    _move_device_before_binary_op,
)

from helpers import val


@pytest.mark.parametrize(
    "shape1, shape2, expected",
    [
        ((3, 1, 5), (4, 5), (3, 4, 5)),
        ((4, 5), (3, 1, 5), (3, 4, 5)),
        ((), (4,), (4,)),
        ((0,), (1,), (0,)),
        ((1,), (0,), (0,)),
        ([2, 3], (2, 3), (2, 3)),
        ((2, 1, 4), [1, 3, 1], (2, 3, 4)),
    ],
)
def test_get_broadcast_shape_agrees_with_numpy(shape1, shape2, expected):
    got = _get_broadcast_shape(shape1, shape2)
    assert got == expected and type(got) is tuple
    assert got == np.broadcast_shapes(tuple(shape1), tuple(shape2))


def test_equal_shapes_give_the_first_shape_itself():
    shape = (2, 3)
    assert _get_broadcast_shape(shape, (2, 3)) is shape
    listed = [2, 3]
    assert _get_broadcast_shape(listed, [2, 3]) is listed


@pytest.mark.parametrize(
    "shape1, shape2, message",
    [
        ((2, 3), (4, 3), "shape1=(2, 3) is not broadcastable to shape2=(4, 3)"),
        ((0,), (3,), "shape1=(0,) is not broadcastable to shape2=(3,)"),
        ([2, 3], (4, 3), "shape1=[2, 3] is not broadcastable to shape2=(4, 3)"),
    ],
)
def test_get_broadcast_shape_refuses_with_the_shapes_as_given(shape1, shape2, message):
    with pytest.raises(ValueError) as info:
        _get_broadcast_shape(shape1, shape2)
    assert str(info.value) == message


class Shaped:
    def __init__(self, shape):
        self.shape = shape


@pytest.mark.parametrize(
    "shapes, expected",
    [
        ([], ()),
        ([[2, 3]], (2, 3)),
        ([(2, 1), (1, 3), (5, 1, 1)], (5, 2, 3)),
    ],
)
def test_broadcast_shapes_folds_every_shape(shapes, expected):
    got = _broadcast_shapes(Shaped(s) for s in shapes)
    assert got == expected and type(got) is tuple


def test_broadcast_shapes_reports_the_accumulated_shape():
    with pytest.raises(ValueError) as info:
        _broadcast_shapes([Shaped((2, 1)), Shaped([1, 3]), Shaped([4, 3])])
    assert str(info.value) == "shape1=(2, 3) is not broadcastable to shape2=[4, 3]"


class Placed:
    """An operand with a device and a size; toGPU records the move in place."""

    def __init__(self, size, device):
        self.size, self.device, self.moves = size, device, []

    def toGPU(self, device):
        self.moves.append(device)
        self.device = device
        return self


GPU1 = DEV_GPU_0 + 1


@pytest.mark.parametrize(
    "a, b, moved_a, moved_b",
    [
        ((1, DEV_CPU), (1, GPU1), [GPU1], []),  # both scalars: only the first moves
        ((1, GPU1), (1, DEV_CPU), [], [GPU1]),
        ((4, DEV_CPU), (1, GPU1), [], []),  # only one-element operands move
        ((1, GPU1), (4, DEV_CPU), [], []),  # never from a GPU to the CPU
        ((1, DEV_GPU_0), (1, GPU1), [], []),  # nor between GPUs
        ((1, DEV_CPU), (1, DEV_CPU), [], []),
    ],
)
def test_device_step_moves_a_one_element_cpu_operand_to_the_other_gpu(a, b, moved_a, moved_b):
    t1, t2 = Placed(*a), Placed(*b)
    pair = _move_device_before_binary_op(t1, t2)
    assert pair[0] is t1 and pair[1] is t2
    assert t1.moves == moved_a and t2.moves == moved_b


def test_binary_helper_makes_the_second_operand_a_tensor(B, qt):
    t = qt([1.0, 2.0])
    first, second = B._binary_helper(t, 2.0)
    assert first is t
    assert second.shape == [1] and second.device == DEV_CPU
    np.testing.assert_array_equal(val(second), [2.0])
    u = qt([3.0])
    assert B._binary_helper(t, u)[1] is u


def test_broadcast_step_keeps_equal_shapes_and_expands_others(B, qt):
    a, b = qt(np.ones((2, 3))), qt(np.arange(6.0).reshape(2, 3))
    pair = _broadcast_function_before_binary_op(a, b)
    assert pair[0] is a and pair[1] is b

    x, y = np.arange(3.0).reshape(3, 1), np.arange(4.0)
    e1, e2 = _broadcast_function_before_binary_op(qt(x), qt(y))
    assert e1.shape == [3, 4] and e2.shape == [3, 4]
    np.testing.assert_array_equal(val(e1), np.broadcast_to(x, (3, 4)))
    np.testing.assert_array_equal(val(e2), np.broadcast_to(y, (3, 4)))


def test_broadcast_records_gradients_and_refuses_mismatches(B, qt, against_torch):
    import torch

    x, y = np.arange(3.0).reshape(3, 1, 1), np.arange(8.0).reshape(2, 4)
    against_torch(lambda a, b: B.broadcast(a, b)[0], lambda a, b: torch.broadcast_tensors(a, b)[0], x, y)
    against_torch(lambda a, b: B.broadcast(a, b)[1], lambda a, b: torch.broadcast_tensors(a, b)[1], x, y)
    with pytest.raises(Exception):
        B.broadcast(qt(np.ones(2)), qt(np.ones(3)))
