"""Sorting along one axis, argsort and top-k."""

import numpy as np
import pytest
import torch

from helpers import val

RNG = np.random.default_rng(2)
X = RNG.standard_normal((3, 4, 5))


@pytest.mark.parametrize("dim", [0, 1, 2, -1, -3])
@pytest.mark.parametrize("descending", [False, True])
def test_sort_matches_torch(B, against_torch, dim, descending):
    against_torch(
        lambda t: B.sort(t, dim, descending), lambda t: torch.sort(t, dim, descending).values, X
    )


@pytest.mark.parametrize("dim", [0, 2, -1, -2])
@pytest.mark.parametrize("descending", [False, True])
def test_argsort_matches_a_stable_sort(B, qt, dim, descending):
    out = B.argsort(qt(X), dim, descending)
    expected = torch.sort(torch.tensor(X), stable=True, dim=dim, descending=descending).indices.numpy()
    assert out.shape == list(X.shape)
    np.testing.assert_array_equal(val(out), expected)


def test_argsort_keeps_equal_values_in_input_order(B, qt):
    x = np.array([3.0, 1.0, 3.0, 1.0, 2.0])
    np.testing.assert_array_equal(val(B.argsort(qt(x), 0, True)), [0, 2, 4, 1, 3])
    np.testing.assert_array_equal(val(B.argsort(qt(x), -1, stable=False)) % 2, [1, 1, 0, 0, 0])


def test_argsort_hands_the_core_a_wrapped_axis_and_the_flags(B, qt, monkeypatch):
    from pytorvane.native.autograd import _gradflow_arith

    calls = []
    core_argsort = _gradflow_arith.CoreTensor.argsort

    class Core:
        @staticmethod
        def argsort(data, axis, descending, stable):
            calls.append((axis, descending, stable))
            return core_argsort(data, axis, descending, stable)

    monkeypatch.setattr(_gradflow_arith, "CoreTensor", Core)
    B.argsort(qt(X), -1)
    B.argsort(qt(X), 0, None, stable=False)
    assert calls == [(2, False, True), (0, False, False)]


@pytest.mark.parametrize(
    "k, dim, if_descent",
    [(3, -1, True), (3, -1, False), (1, 0, True), (4, 1, False), (5, 2, True)],
)
def test_topk_and_argtopk_match_torch(B, qt, against_torch, k, dim, if_descent):
    against_torch(
        lambda t: B.topk(t, k, dim, if_descent), lambda t: torch.topk(t, k, dim, if_descent).values, X
    )
    positions = val(B.argtopk(qt(X), k, dim, if_descent))
    np.testing.assert_array_equal(positions, torch.topk(torch.tensor(X), k, dim, if_descent).indices.numpy())


@pytest.mark.parametrize(
    "line, k, if_descent, values, positions",
    [
        ([1.0, 5.0, 2.0, 4.0], 3, True, [5.0, 4.0, 2.0], [1, 3, 2]),
        ([1.0, 5.0, 2.0, 4.0], 3, False, [1.0, 2.0, 4.0], [0, 2, 3]),
        ([3.0, 1.0, 3.0], 2, True, [3.0, 3.0], [0, 2]),  # equal values in input order
        ([3.0, 1.0, 3.0], 3, False, [1.0, 3.0, 3.0], [1, 0, 2]),
    ],
)
def test_topk_examples(B, qt, line, k, if_descent, values, positions):
    np.testing.assert_array_equal(val(B.topk(qt(line), k, if_descent=if_descent)), values)
    np.testing.assert_array_equal(val(B.argtopk(qt(line), k, if_descent=if_descent)), positions)


def test_integer_arguments_are_converted(B, qt):
    t = qt(X)
    np.testing.assert_array_equal(val(B.sort(t, 1.9)), np.sort(X, 1))
    np.testing.assert_array_equal(val(B.sort(t, 0, descending=None)), np.sort(X, 0))
    np.testing.assert_array_equal(val(B.topk(t, 2.7)), val(B.topk(t, 2)))


@pytest.mark.parametrize(
    "call, name, type_name",
    [
        (lambda B, t: B.sort(t, None), "dim", "NoneType"),
        (lambda B, t: B.argsort(t, "0"), "dim", "str"),
        (lambda B, t: B.topk(t, "2"), "k", "str"),
        (lambda B, t: B.argtopk(t, 2, dim=[0]), "dim", "list"),
    ],
)
def test_integer_arguments_refuse_other_types(B, qt, call, name, type_name):
    with pytest.raises(TypeError) as info:
        call(B, qt(X))
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected int, got {type_name})"


@pytest.mark.parametrize("name", ["topk", "argtopk"])
@pytest.mark.parametrize("k", [0, 6])
def test_k_outside_the_axis(B, qt, name, k):
    with pytest.raises(AssertionError):
        getattr(B, name)(qt(X), k)


def test_whole_axis_and_missing_axis(B, qt):
    t = qt(X)
    np.testing.assert_array_equal(val(B.topk(t, 5)), -np.sort(-X, -1))
    with pytest.raises(TypeError):
        B.sort(t)
    for call in (lambda: B.sort(t, 3), lambda: B.argsort(t, 3)):
        with pytest.raises(Exception):
            call()
    np.testing.assert_array_equal(val(t), X)
