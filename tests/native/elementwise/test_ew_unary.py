"""Logarithm, reciprocal, rounding, sign, complex operations, extrema,
selection and the in-place updates."""

import numpy as np
import pytest
import torch

from helpers import val

RNG = np.random.default_rng(0)
POSITIVE = RNG.uniform(0.5, 3.0, (2, 3))
Z = RNG.standard_normal((2, 3, 4)) + 1j * RNG.standard_normal((2, 3, 4))


@pytest.mark.parametrize("name, torch_fn", [("log", torch.log), ("reciprocal", torch.reciprocal)])
def test_unary_kernels_values_and_gradients(B, against_torch, name, torch_fn):
    against_torch(getattr(B, name), torch_fn, POSITIVE)


@pytest.mark.parametrize("name, torch_fn", [("maximum", torch.maximum), ("minimum", torch.minimum)])
@pytest.mark.parametrize("shapes", [((2, 3), (2, 3)), ((2, 3), (3,))])
def test_extrema_values_and_gradients(B, against_torch, name, torch_fn, shapes):
    a, b = (RNG.standard_normal(s) for s in shapes)
    against_torch(getattr(B, name), torch_fn, a, b)


@pytest.mark.parametrize(
    "name, oracle",
    [
        ("conj", np.conj),
        ("resolve_conj", lambda z: z),
        ("adjoint", lambda z: np.conj(np.swapaxes(z, -1, -2))),
    ],
)
def test_complex_operations(B, qt, name, oracle):
    out = getattr(B, name)(qt(Z))
    np.testing.assert_allclose(val(out), oracle(Z))


def test_resolve_conj_applies_a_pending_conjugation(B, qt):
    pending = B.conj(qt(Z))
    resolved = B.resolve_conj(pending)
    assert not resolved.data.is_conj()
    np.testing.assert_allclose(np.array(resolved.data), np.conj(Z))


def test_adjoint_of_a_vector_is_its_conjugate(B, qt):
    z = Z[0, 0]
    out = B.adjoint(qt(z))
    assert list(out.data.shape) == [4]
    np.testing.assert_allclose(val(out), np.conj(z))


@pytest.mark.parametrize("dtype, expected", [(np.float32, "complex64"), (np.float64, "complex128")])
def test_view_as_complex(B, qt, dtype, expected):
    x = RNG.standard_normal((5, 2)).astype(dtype)
    out = B.view_as_complex(qt(x))
    assert str(out.data.dtype) == expected and list(out.data.shape) == [5]
    np.testing.assert_allclose(val(out), x[:, 0] + 1j * x[:, 1])


@pytest.mark.parametrize(
    "name, x",
    [
        ("round", [0.5, 1.5, 2.5, -0.5, -1.7]),
        ("sign", [-2.0, 0.0, 3.5]),
        ("sign", [3 + 4j, 0j, -1j]),
    ],
)
def test_rounding_and_sign_match_numpy(B, qt, name, x):
    np.testing.assert_allclose(val(getattr(B, name)(qt(x))), getattr(np, name)(np.array(x)))


def test_round_takes_no_decimals(B, qt):
    with pytest.raises(TypeError):
        B.round(qt([1.25]), 1)


def test_where_values_and_gradients(B, qt, against_torch):
    cond_values = np.array([[True, False, True], [False, False, True]])
    cond = qt(cond_values)
    a, b = RNG.standard_normal((2, 3)), RNG.standard_normal((2, 3))
    against_torch(lambda x, y: B.where(cond, x, y), lambda x, y: torch.where(torch.tensor(cond_values), x, y), a, b)


@pytest.mark.parametrize(
    "t1, t2",
    [(1.0, "y"), ("y", [9.0, 8.0, 7.0]), (np.array([5.0, 6.0, 7.0]), 0.5)],
    ids=["number", "list", "ndarray-and-number"],
)
def test_where_converts_numbers_arrays_and_lists(B, qt, t1, t2):
    y = np.array([-1.0, -2.0, -3.0])
    cond = np.array([True, False, True])
    given = [qt(y) if isinstance(v, str) else v for v in (t1, t2)]
    plain = [y if isinstance(v, str) else np.asarray(v) for v in (t1, t2)]
    np.testing.assert_allclose(val(B.where(qt(cond), *given)), np.where(cond, *plain))


@pytest.mark.parametrize("args", [(None, "y"), ("y", None)])
def test_where_refuses_none_operands(B, qt, args):
    y = qt([1.0])
    with pytest.raises(ValueError, match=r"^t1 and t2 should not be None\.$"):
        B.where(qt([True]), *(y if a == "y" else None for a in args))


def test_where_without_condition_fails(B, qt):
    with pytest.raises(AttributeError):
        B.where(None, qt([1.0]), qt([2.0]))


def test_masked_fill_returns_new_tensor_and_differentiates(B, qt, against_torch):
    mask_values = np.array([True, False, True])
    x = qt([1.0, 2.0, 3.0])
    out = B.masked_fill(x, qt(mask_values), 13)
    np.testing.assert_allclose(val(out), [13.0, 2.0, 13.0])
    np.testing.assert_allclose(val(x), [1.0, 2.0, 3.0])
    against_torch(
        lambda t: B.masked_fill(t, qt(mask_values), -0.5),
        lambda t: t.masked_fill(torch.tensor(mask_values), -0.5),
        RNG.standard_normal((2, 3)),
    )


# kind -> (operand values, whether they are passed as a tensor)
OPERANDS = {
    "float": (2.5, False),
    "bool": (True, False),
    "int": (3, False),
    "ndarray": (np.array([1.0, -2.0, 0.5]), False),
    "list": ([1.0, -2.0, 0.5], False),
    "broadcast-tensor": (np.array([1.0, 2.0, 3.0]), True),
    "tensor": (np.full((2, 3), 4.0), True),
}


@pytest.mark.parametrize(
    "name, sign, values, as_tensor",
    [
        pytest.param(name, sign, *operand, id=f"{name}-{kind}")
        for name, sign in (("add_", 1), ("sub_", -1))
        for kind, operand in OPERANDS.items()
        if not (name == "sub_" and kind == "bool")  # the core refuses to subtract a bool
    ],
)
def test_inplace_update(B, qt, name, sign, values, as_tensor):
    start = np.arange(6.0).reshape(2, 3)
    x = qt(start)
    core = x.data
    result = getattr(B, name)(x, qt(values) if as_tensor else values)
    assert result is x and x.data is core
    np.testing.assert_allclose(val(x), start + sign * np.asarray(values, dtype=float))


def test_inplace_complex_scalar(B, qt):
    x = qt(np.array([1 + 0j, 2j]))
    B.add_(x, 1j)
    np.testing.assert_allclose(val(x), [1 + 1j, 3j])


@pytest.mark.parametrize("name", ["add_", "sub_"])
def test_inplace_with_operand_that_does_not_broadcast_leaves_target(B, qt, name):
    x = qt(np.ones((2, 3)))
    with pytest.raises(Exception):
        getattr(B, name)(x, qt([1.0, 2.0]))
    np.testing.assert_allclose(val(x), np.ones((2, 3)))


def test_fill_(B, qt):
    x = qt(np.zeros((2, 2)))
    assert B.fill_(x, 7) is None
    np.testing.assert_allclose(val(x), np.full((2, 2), 7.0))
