"""Tensor contraction over paired axes."""

import numpy as np
import pytest
import torch

from helpers import rand, val

@pytest.mark.parametrize(
    "x, y, dim1, dim2",
    [
        (rand((2, 3, 4)), rand((4, 3, 5)), [1, 2], [1, 0]),
        (rand((3, 4)), rand((4, 5)), [-1], [0]),
        (rand((2, 3)), rand((4, 5)), [], []),  # the outer product
        (rand((2, 3)), rand((3, 2)), [0, 1], [1, 0]),  # every axis: a 0-D result
        (rand((3, 4, 2)), rand((2, 5, 3)), (2, 0), (0, 2)),
        (rand((2, 3, 4)), rand((3, 4, 2)), iter([1, 2]), iter([0, 1])),  # any iterable
    ],
)
def test_matches_torch(B, against_torch, x, y, dim1, dim2):
    a1, a2 = list(dim1), list(dim2)
    against_torch(lambda a, b: B.tensordot(a, b, a1, a2), lambda a, b: torch.tensordot(a, b, (a1, a2)), x, y)


@pytest.mark.parametrize(
    "x, y, dim1, dim2, oracle",
    [
        (rand((2, 1)), rand((3, 4)), [1], [0], lambda a, b: a[:, 0:1] * b.sum(0)),  # y summed over its axis 0
        (rand((4, 3)), rand((1, 2)), [0], [0], lambda a, b: a.sum(0)[:, None] * b[0]),  # x summed over its axis 0
        (rand((1, 3)), rand((1, 2)), [0], [0], lambda a, b: a[0][:, None] * b[0]),  # both size 1: y is summed
    ],
)
def test_a_size_one_axis_meets_the_sum_of_its_partner(B, against_torch, x, y, dim1, dim2, oracle):
    against_torch(lambda a, b: B.tensordot(a, b, dim1, dim2), oracle, x, y)


def test_float_and_complex_operands(B, qt):
    x = rand((2, 3)).astype(np.float32)
    y = (rand((3, 2)) + 1j * rand((3, 2))).astype(np.complex64)
    out = B.tensordot(qt(x), qt(y), [1], [0])
    assert str(out.dtype).endswith("complex64")
    np.testing.assert_allclose(val(out), x @ y, rtol=1e-5)


def test_axis_lists_of_different_lengths_are_refused(B, qt):
    # Padding the shorter list with the other operand's axes would contract
    # axes that were never named.
    with pytest.raises(ValueError, match="same number of axes"):
        B.tensordot(qt(rand((3, 3))), qt(rand((3, 3))), [0, 1], [1])


def test_unequal_contracted_sizes(B, qt):
    with pytest.raises(AssertionError) as info:
        B.tensordot(qt(rand((2, 3))), qt(rand((4, 5))), [1], [0])
    assert str(info.value) == (
        "The dimensional size for 'x' and 'y' in  should match each other, "
        "but 'x' has size 3 in dim 1 while 'y' has size 4 in dim 0."
    )


@pytest.mark.parametrize("dim1, dim2, error", [(1, [0], TypeError), ([2], [0], IndexError)])
def test_bad_axes(B, qt, dim1, dim2, error):
    with pytest.raises(error):
        B.tensordot(qt(rand((2, 3))), qt(rand((3, 2))), dim1, dim2)


def test_operands_are_left_alone(B, qt):
    x, y = rand((2, 1)), rand((3, 4))
    tx, ty = qt(x), qt(y)
    B.tensordot(tx, ty, [1], [0])
    np.testing.assert_array_equal(val(tx), x)
    np.testing.assert_array_equal(val(ty), y)
