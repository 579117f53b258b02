"""Comparisons, logic, element predicates, nonzero and is_nonzero."""

import numpy as np
import pytest

from helpers import val

A = [[1, 2], [3, 4]]
C = [[1, 1], [4, 4]]

COMPARISONS = [
    ("less", np.less),
    ("less_equal", np.less_equal),
    ("greater", np.greater),
    ("greater_equal", np.greater_equal),
    ("equal", np.equal),
]
LOGIC = [
    ("logical_and", np.logical_and),
    ("logical_or", np.logical_or),
    ("logical_xor", np.logical_xor),
    ("bitwise_and", np.bitwise_and),
]


@pytest.mark.parametrize("name, oracle", COMPARISONS + LOGIC)
@pytest.mark.parametrize(
    "left, right",
    [
        (A, C),
        ([0, 1, 10, 0], [4, 0, 1, 0]),
        (np.arange(6).reshape(2, 3), [2, 0, 5]),  # broadcast [2, 3] with [3]
        ([[1], [5]], [0, 5, 9]),  # both operands broadcast
    ],
)
def test_two_operand_ops_match_numpy(B, qt, name, oracle, left, right):
    out = getattr(B, name)(qt(left), qt(right))
    expected = oracle(np.asarray(left), np.asarray(right))
    assert out.data.shape == expected.shape
    np.testing.assert_array_equal(val(out), expected)
    if name != "bitwise_and":
        assert str(out.data.dtype) == "bool"


def test_logical_not(B, qt):
    np.testing.assert_array_equal(val(B.logical_not(qt([0, 1, 10, 0]))), [True, False, False, True])


@pytest.mark.parametrize("name", ["isfinite", "isinf", "isnan", "isneginf", "isposinf"])
def test_predicates_match_numpy(B, qt, name):
    x = np.array([1, np.inf, 2, -np.inf, np.nan])
    np.testing.assert_array_equal(val(getattr(B, name)(qt(x))).astype(bool), getattr(np, name)(x))


def test_nonzero_lists_indices_of_nonzero_elements(B, qt):
    x = np.array([[0, 3, 0], [1, 0, 2]])
    np.testing.assert_array_equal(val(B.nonzero(qt(x))), np.argwhere(x))


@pytest.mark.parametrize("value, expected", [(0.0, False), (3.5, True), ([[0]], False), ([7], True)])
def test_is_nonzero(B, qt, value, expected):
    result = B.is_nonzero(qt(value))
    assert type(result) is bool and result is expected


def test_is_nonzero_refuses_several_elements(B, qt):
    with pytest.raises(AssertionError):
        B.is_nonzero(qt([[1.0, 2.0], [3.0, 4.0]]))


@pytest.mark.parametrize("name", [n for n, _ in COMPARISONS])
def test_comparison_with_a_python_number_is_refused(B, qt, name):
    with pytest.raises(AttributeError):
        getattr(B, name)(qt([1.0, 2.0]), 2.0)


def test_shapes_that_do_not_broadcast_fail(B, qt):
    with pytest.raises(Exception):
        B.less(qt(np.zeros((2, 3))), qt(np.zeros(4)))


@pytest.mark.parametrize(
    "name, arity",
    [(n, 2) for n, _ in COMPARISONS + LOGIC[:3]] + [(n, 1) for n in ("logical_not", "isnan", "isfinite", "nonzero")],
)
def test_results_carry_no_gradient_history(B, qt, name, arity):
    x = qt([1.0, 0.0, -2.0], requires_grad=True)
    out = getattr(B, name)(*[x] * arity)
    assert not out.data.requires_grad
