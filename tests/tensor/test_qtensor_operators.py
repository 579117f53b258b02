"""QTensor operators, comparisons, truth value and the container protocol."""

import numpy as np
import pytest

import pytorvane.tensor.tensor as T
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.tensor.tensor import QTensor

A = np.array([[1.0, -2.0, 3.0], [0.5, 4.0, -1.5]])
B = np.array([[2.0, 1.0, -1.0], [3.0, 0.25, 2.0]])


def q(a):
    return QTensor(np.array(a))


def check(result, expected):
    assert isinstance(result, QTensor)
    expected = np.asarray(expected)
    if expected.dtype.kind in "biu":
        np.testing.assert_array_equal(result.to_numpy(), expected)
    else:
        np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "op, oracle",
    [
        (lambda a, b: a + 2, lambda a, b: a + 2),
        (lambda a, b: 2 + a, lambda a, b: 2 + a),
        (lambda a, b: a + b, lambda a, b: a + b),
        (lambda a, b: a - 2, lambda a, b: a - 2),
        (lambda a, b: 2 - a, lambda a, b: 2 - a),
        (lambda a, b: a - b, lambda a, b: a - b),
        (lambda a, b: a * 3, lambda a, b: a * 3),
        (lambda a, b: 3.5 * a, lambda a, b: 3.5 * a),
        (lambda a, b: a * b, lambda a, b: a * b),
        (lambda a, b: a * np.float64(2), lambda a, b: a * 2),
        (lambda a, b: a / 4, lambda a, b: a * 0.25),
        (lambda a, b: a / True, lambda a, b: a),
        (lambda a, b: a / b, lambda a, b: a / b),
        (lambda a, b: a / B, lambda a, b: a / b),
        (lambda a, b: a / [2.0, 4.0, 8.0], lambda a, b: a / [2.0, 4.0, 8.0]),
        (lambda a, b: 2 / a, lambda a, b: 2 / a),
        (lambda a, b: a**2, lambda a, b: a**2),
        (lambda a, b: 2**a, lambda a, b: 2.0**a),
        (lambda a, b: (a * a) ** b, lambda a, b: (a * a) ** b),
        (lambda a, b: -a, lambda a, b: -a),
        (lambda a, b: a.__idiv__(2), lambda a, b: a / 2),
        (lambda a, b: a.__idiv__(b), lambda a, b: a / b),
    ],
)
def test_arithmetic(op, oracle):
    a, b = q(A), q(B)
    check(op(a, b), oracle(A, B))
    check(a, A)  # operands are left untouched
    check(b, B)


def test_number_operands_take_scalar_operations(monkeypatch):
    calls = []
    for name in ("add_scalar", "rsub_scalar", "mul_scalar"):
        monkeypatch.setattr(T, name, lambda t, v, _n=name: calls.append((_n, v)))
    a = q(A)
    a - 2
    2 - a
    a * np.float64(2)
    assert calls == [("add_scalar", -2), ("rsub_scalar", 2), ("mul_scalar", 2.0)]


@pytest.mark.parametrize("value, divisor", [(49.0, 49), (1.0, 3.0), (0.7, 0.1), (5.0, -7)])
def test_division_by_a_number_is_a_true_division(value, divisor):
    # Not a product with the rounded reciprocal: 49 / 49 is exactly 1.
    for dtype in (kfloat64, kfloat32):
        t = QTensor([value], dtype=dtype)
        expected = np.array([value], dtype=np.float64 if dtype == kfloat64 else np.float32) / divisor
        assert (t / divisor).to_numpy()[0] == expected[0]
        assert t.div(divisor).to_numpy()[0] == expected[0]


@pytest.mark.parametrize("op", [
    lambda a, o: a + o, lambda a, o: a - o, lambda a, o: a * o, lambda a, o: a / o,
    lambda a, o: o + a, lambda a, o: o - a, lambda a, o: o * a,
])
def test_lists_are_operands_of_every_arithmetic_operator(op):
    other = [1.0, 2.0, 4.0]
    check(op(q(A), other), op(A, np.asarray(other)))


@pytest.mark.parametrize("op", [lambda a, o: a + o, lambda a, o: a - o, lambda a, o: a * o, lambda a, o: a / o])
def test_arrays_are_operands_of_every_arithmetic_operator(op):
    other = np.array([1.0, 2.0, 4.0])
    check(op(q(A), other), op(A, other))


@pytest.mark.parametrize("op", [
    lambda o, a: o + a, lambda o, a: o - a, lambda o, a: o * a, lambda o, a: o / a, lambda o, a: o.T @ a,
    lambda o, a: o[0, 0] * a, lambda o, a: o[0, 0] - a,     # numpy scalars on the left
], ids=["add", "sub", "mul", "div", "matmul", "scalar-mul", "scalar-sub"])
def test_a_numpy_array_on_the_left_keeps_the_tensor_on_the_graph(op):
    import torch
    other = B.astype(np.float32)
    x = QTensor(A.astype(np.float32), requires_grad=True)
    out = op(other, x)
    assert isinstance(out, QTensor) and out.requires_grad
    out.sum().backward()
    ref = torch.tensor(A.astype(np.float32), requires_grad=True)
    want = op(torch.from_numpy(other), ref)
    want.sum().backward()
    np.testing.assert_allclose(out.detach().to_numpy(), want.detach().numpy(), rtol=1e-6)
    np.testing.assert_allclose(x.grad.to_numpy(), ref.grad.numpy(), rtol=1e-6)


def test_numpy_still_converts_a_tensor_and_refuses_an_array_comparison_both_ways():
    a = q(A)
    np.testing.assert_array_equal(np.asarray(a), A)
    np.testing.assert_allclose(np.exp(a), np.exp(A))
    with pytest.raises(RuntimeError, match="__gt__ not implmented"):
        B < a       # the tensor's reflected comparison answers, as for ``a > B``


def test_in_place_forms_rebind_to_new_tensor():
    a = q(A)
    b = a
    a += 1
    assert a is not b
    check(b, A)
    check(a, A + 1)
    for step, oracle in ((lambda t: t.__isub__(1), A - 1), (lambda t: t.__imul__(2), A * 2)):
        t = q(A)
        assert step(t) is not t
        check(step(t), oracle)
    c = q(A)
    d = c
    c /= 2
    c **= 2
    assert c is not d
    check(c, (A / 2) ** 2)
    check(d, A)


@pytest.mark.parametrize("zero", [0, 0.0, False, 0j])
def test_division_by_zero_number(zero):
    with pytest.raises(ZeroDivisionError):
        q(A) / zero


@pytest.mark.parametrize(
    "op, oracle",
    [
        (lambda a, b: a == b, lambda a, b: a == b),
        (lambda a, b: a != b, lambda a, b: a != b),
        (lambda a, b: a < b, lambda a, b: a < b),
        (lambda a, b: a > b, lambda a, b: a > b),
        (lambda a, b: a <= b, lambda a, b: a <= b),
        (lambda a, b: a >= b, lambda a, b: a >= b),
        (lambda a, b: a == 3, lambda a, b: a == 3),
        (lambda a, b: 3 == a, lambda a, b: a == 3),
        (lambda a, b: a != 0.5, lambda a, b: a != 0.5),
        (lambda a, b: 1 < a, lambda a, b: a > 1),
        (lambda a, b: a <= True, lambda a, b: a <= 1),
        (lambda a, b: a >= np.float64(0.5), lambda a, b: a >= 0.5),
        (lambda a, b: a == q(B[0]), lambda a, b: a == b[0]),
    ],
)
def test_comparisons(op, oracle):
    check(op(q(A), q(B)), oracle(A, B))


def test_comparison_with_none():
    a = q(A)
    assert (a == None) is False  # noqa: E711
    assert (a != None) is True  # noqa: E711


@pytest.mark.parametrize(
    "op, text",
    [
        (lambda a: a == "x", "__eq__ not implmented for type x"),
        (lambda a: a == 1j, "__eq__ not implmented for type 1j"),
        (lambda a: a == [1, 2], "__eq__ not implmented for type [1, 2]"),
        (lambda a: a == np.int64(3), "__eq__ not implmented for type 3"),
        (lambda a: a != "y", "__ne__ not implmented for type y"),
        (lambda a: a < None, "__lt__ not implmented for type None"),
        (lambda a: a > "x", "__gt__ not implmented for type x"),
        (lambda a: a <= 1j, "__le__ not implmented for type 1j"),
        (lambda a: a >= [0], "__ge__ not implmented for type [0]"),
        (lambda a: a & 1.0, "__and__ not implmented for type 1.0"),
    ],
)
def test_comparison_refuses_other_operands(op, text):
    with pytest.raises(RuntimeError) as info:
        op(q(A))
    assert str(info.value) == text


@pytest.mark.parametrize(
    "data, other, expected",
    [
        (np.array([1, 2, 3, 6]), 2, np.array([0, 2, 2, 2])),
        (np.array([1, 2, 3, 6]), np.array([3, 3, 1, 4]), np.array([1, 2, 1, 4])),
        (np.array([True, False, True]), True, np.array([True, False, True])),
        (np.array([True, False, True]), np.array([False, False, True]), np.array([False, False, True])),
    ],
)
def test_bitwise_and(data, other, expected):
    t = q(data)
    result = t & (q(other) if isinstance(other, np.ndarray) else other)
    assert result.dtype == t.dtype
    check(result, expected)


def test_number_on_the_left_of_and():
    with pytest.raises(TypeError):
        1 & q(np.array([1, 2]))


@pytest.mark.parametrize("shape", [[], [1], [1, 1]])
@pytest.mark.parametrize("value", [0.0, 2.5])
def test_truth_value_of_one_element(shape, value):
    assert bool(q(np.full(shape, value))) is (value != 0.0)


def test_truth_value_of_several_elements():
    with pytest.raises(AssertionError):
        if q(A) == q(A):
            pass


def test_len():
    assert len(q(A)) == 2
    assert len(q(np.zeros((0, 2)))) == 0


def test_iteration():
    t = q(A)
    rows = list(t)
    assert [r.shape for r in rows] == [[3], [3]]
    for row, unbound, oracle in zip(rows, t.unbind(), A):
        check(row, oracle)
        check(unbound, oracle)
    columns = t.unbind(1)
    assert len(columns) == 3
    check(columns[2], A[:, 2])
    assert list(q(np.zeros((0, 2)))) == []


def test_len_and_iteration_of_0d_tensor():
    t = q(np.array(1.0))
    for op in (len, iter):
        with pytest.raises(TypeError, match="^iteration over a 0-d tensor$"):
            op(t)


def test_item_access():
    t = q(A)
    check(t[1], A[1])
    check(t[:, 1:], A[:, 1:])
    check(t[t > 0.0], A[A > 0.0])
    ident = id(t)
    assert t.__setitem__((0, 1), 9.0) is None
    t[1] = q([7.0, 8.0, 9.0])
    expected = A.copy()
    expected[0, 1] = 9.0
    expected[1] = [7.0, 8.0, 9.0]
    assert id(t) == ident
    check(t, expected)
