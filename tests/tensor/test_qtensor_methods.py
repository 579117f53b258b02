"""QTensor methods that forward to the tensor functions and the backend:
reductions, fills, shape methods, element-wise, arithmetic and masked fill."""

import numpy as np
import pytest

import pytorvane.tensor.tensor as T
from pytorvane.dtype import (
    kbfloat16,
    kbool,
    kcomplex64,
    kcomplex128,
    kfloat32,
    kfloat64,
    kint8,
    kint16,
    kint32,
    kint64,
    kuint8,
)
from pytorvane.tensor.tensor import QTensor

RNG = np.random.default_rng(7)
A = RNG.standard_normal((2, 3, 4))
C = A[0] + 1j * A[1]


def q(a):
    return QTensor(np.array(a))


def check(result, expected):
    if isinstance(result, QTensor):
        result = result.to_numpy()
    expected = np.asarray(expected)
    if expected.dtype.kind in "biu":
        np.testing.assert_array_equal(result, expected)
    else:
        np.testing.assert_allclose(result, expected, rtol=1e-6, atol=1e-12)


@pytest.mark.parametrize(
    "call, oracle",
    [
        (lambda t: t.mean(), lambda a: a.mean()),
        (lambda t: t.mean(1, "yes"), lambda a: a.mean(1, keepdims=True)),
        (lambda t: t.mean(0, []), lambda a: a.mean(0)),
        (lambda t: t.median(1), lambda a: np.median(a, 1)),
        (lambda t: t.max(1), lambda a: a.max(1)),
        (lambda t: t.min(dim=0, keepdim=1), lambda a: a.min(0, keepdims=True)),
        (lambda t: t.sum(dim=1, keepdim=1), lambda a: a.sum(1, keepdims=True)),
        (lambda t: t.sum(), lambda a: a.sum()),
        (lambda t: t.argmax(), lambda a: a.argmax()),
        (lambda t: t.argmin(2), lambda a: a.argmin(2)),
        (lambda t: t.argmax(1, True), lambda a: a.argmax(1)[:, None, :]),
        (lambda t: t.neg(), lambda a: -a),
        (lambda t: t.exp(), np.exp),
        (lambda t: t.square(), np.square),
        (lambda t: t.l2_norm(), np.linalg.norm),
        (lambda t: t.norm(), np.linalg.norm),
        (lambda t: t.norm(2), lambda a: np.linalg.norm(a, axis=2)),
        (lambda t: t.clamp(-0.5, 0.5), lambda a: np.clip(a, -0.5, 0.5)),
        (lambda t: t.clamp(max=0.1), lambda a: np.minimum(a, 0.1)),
        (lambda t: t.transpose(), lambda a: a.transpose()),
        (lambda t: t.transpose([1, 0, 2]), lambda a: a.transpose(1, 0, 2)),
        (lambda t: t.unsqueeze(dim=0), lambda a: a[None]),
        (lambda t: t.unsqueeze(-1).squeeze(), lambda a: a),
        (lambda t: t.permute([2, 0, 1]), lambda a: a.transpose(2, 0, 1)),
        (lambda t: t.moveaxis(0, 2), lambda a: np.moveaxis(a, 0, 2)),
        (lambda t: t.reshape([4, 6]), lambda a: a.reshape(4, 6)),
        (lambda t: t.reshape_as(np.zeros((6, 4))), lambda a: a.reshape(6, 4)),
        (lambda t: t.view([24]), lambda a: a.reshape(24)),
        (lambda t: t.tile([1, 2, 1]), lambda a: np.tile(a, (1, 2, 1))),
        (lambda t: t.flatten(1.9), lambda a: a.reshape(2, 12)),
        (lambda t: t.flatten(True), lambda a: a.reshape(2, 12)),
        (lambda t: t.flatten(0, 1), lambda a: a.reshape(6, 4)),
        (lambda t: t.narrow(2, 1.0, 2), lambda a: a[:, :, 1:3]),
        (lambda t: t.broadcast_to([3, 2, 3, 4]), lambda a: np.broadcast_to(a, (3, 2, 3, 4))),
        (lambda t: t.isinf(), np.isinf),
        (lambda t: t.isnan(), np.isnan),
        (lambda t: (t > 0).logical_or(t < -1), lambda a: (a > 0) | (a < -1)),
        (lambda t: (t > 0).logical_not(), lambda a: a <= 0),
        (lambda t: t.all(), lambda a: a.all()),
        (lambda t: (t > 5).any(), lambda a: (a > 5).any()),
        (lambda t: t.sin(), np.sin),
        (lambda t: t.cos(), np.cos),
        (lambda t: t.tan(), np.tan),
        (lambda t: t.sinh(), np.sinh),
        (lambda t: t.cosh(), np.cosh),
        (lambda t: t.tanh(), np.tanh),
        (lambda t: (t * 0.3).asin(), lambda a: np.arcsin(a * 0.3)),
        (lambda t: (t * 0.3).acos(), lambda a: np.arccos(a * 0.3)),
        (lambda t: t.atan(), np.arctan),
        (lambda t: t.tril(), np.tril),
        (lambda t: t.tril(diagonal=-1), lambda a: np.tril(a, -1)),
        (lambda t: t.triu(1), lambda a: np.triu(a, 1)),
        (lambda t: t.clone(), lambda a: a),
        (lambda t: t.astype(kfloat32), lambda a: a.astype(np.float32)),
        (lambda t: t.type(kint64), lambda a: a.astype(np.int64)),
    ],
)
def test_real_methods(call, oracle):
    t = q(A)
    check(call(t), oracle(A))
    np.testing.assert_array_equal(t.to_numpy(), A)  # unchanged


@pytest.mark.parametrize(
    "call, oracle",
    [
        (QTensor.conj, np.conj),
        (QTensor.real, np.real),
        (QTensor.imag, np.imag),
        (QTensor.adjoint, lambda c: c.conj().T),
        (lambda t: t.conj().resolve_conj(), np.conj),
        (lambda t: t.matmul(t), lambda c: c @ c),
    ],
)
def test_complex_methods(call, oracle):
    t = q(C[:, :3])
    check(call(t), oracle(C[:, :3]))
    check(t, C[:, :3])


def test_split_and_chunk():
    t = q(A)
    for pieces, expected in (
        (t.chunk(2.0, 2), np.split(A, 2, axis=2)),
        (t.chunk(2), np.split(A, 2, axis=0)),
        (t.split([1, 2], 1), np.split(A, [1], axis=1)),
        (t.split(3, dim=2), [A[:, :, :3], A[:, :, 3:]]),
    ):
        assert isinstance(pieces, tuple) and len(pieces) == len(expected)
        for piece, oracle in zip(pieces, expected):
            check(piece, oracle)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.flatten("1"), "Argument 'start' has incorrect type (expected int, got str)"),
        (lambda t: t.flatten(0, None), "Argument 'end' has incorrect type (expected int, got NoneType)"),
        (lambda t: t.narrow(0, 0, None), "Argument 'length' has incorrect type (expected int, got NoneType)"),
        (lambda t: t.chunk(2, "0"), "Argument 'dim' has incorrect type (expected int, got str)"),
        (lambda t: t.unsqueeze(), None),
        (lambda t: t.fill_(), None),
        (lambda t: t.clamp_(0.0), None),
        (lambda t: t.astype(), None),
        (lambda t: t.mean(0, False, 1), None),
    ],
)
def test_argument_errors(call, message):
    t = q(A)
    with pytest.raises(TypeError) as info:
        call(t)
    if message is not None:
        assert str(info.value) == message


def test_errors_of_targets_pass_through():
    t = q(A)
    with pytest.raises(ValueError, match=r"^Not valid parameters, use argmax\(\) or argmax\(dim,keepdim\)\.$"):
        t.argmax(keepdim=True)
    with pytest.raises(AssertionError):
        q(np.zeros(3)).split([1, 1])
    with pytest.raises(AttributeError):
        q(np.eye(2)).matmul([[1.0], [2.0]])  # only the operator form converts


def test_matmul_operators_convert_the_other_operand():
    m = np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32)  # lists of floats become float32
    check(q(m) @ [[1.0], [2.0]], m @ [[1.0], [2.0]])
    check([[1.0, 2.0]] @ q(m), [[1.0, 2.0]] @ m)  # the list stays the left factor
    check(q(m).__rmatmul__(np.array([[0.0, 1.0], [1.0, 0.0]], dtype=np.float32)), m[::-1])


def test_fills_return_none():
    t = q(np.zeros((200, 5)))
    assert t.fill_(7) is None
    check(t, np.full((200, 5), 7.0))
    assert t.fill_rand_binary_() is None
    assert set(np.unique(t.to_numpy())) <= {0.0, 1.0}
    assert t.fill_rand_uniform_with_bound_(-2.0, -1.0) is None
    assert ((t.to_numpy() >= -2.0) & (t.to_numpy() <= -1.0)).all()
    assert t.fill_rand_uniform_() is None
    assert ((t.to_numpy() >= 0.0) & (t.to_numpy() <= 1.0)).all()
    assert t.fill_rand_signed_uniform_(3) is None
    assert (np.abs(t.to_numpy()) <= 3.0).all() and (t.to_numpy() < 0).any()
    assert t.fill_rand_normal_(10.0, 0.1) is None
    assert abs(t.to_numpy().mean() - 10.0) < 0.1


def test_fill_defaults_reach_backend(monkeypatch):
    calls = []
    for name in ("fill_rand_uniform_", "fill_rand_signed_uniform_", "fill_rand_normal_", "fill_rand_binary_"):
        monkeypatch.setattr(T.global_backend, name, lambda *a, _n=name: calls.append((_n,) + a[1:]) or "ignored")
    t = q(np.zeros(2))
    assert t.fill_rand_uniform_() is None
    t.fill_rand_signed_uniform_()
    t.fill_rand_normal_(fast_math=0)
    t.fill_rand_binary_()
    assert calls == [
        ("fill_rand_uniform_", 1),
        ("fill_rand_signed_uniform_", 1),
        ("fill_rand_normal_", 0, 1, False),
        ("fill_rand_binary_", 0.5),
    ]


def test_transpose_defaults_to_reversed_axes(monkeypatch):
    seen = []
    monkeypatch.setattr(T, "transpose", lambda t, dims: seen.append(dims))
    q(A).transpose()
    q(np.array(1.0)).transpose()
    assert seen == [[2, 1, 0], []]


def test_reshape_in_place():
    t = q(A)
    assert t.reshape_(t.shape) is None and t.shape == [2, 3, 4]
    assert t.reshape_([6, 4]) is None and t.shape == [6, 4]
    check(t, A.reshape(6, 4))


_ALL_DTYPES = [kbool, kuint8, kint8, kint16, kint32, kint64, kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16]


@pytest.mark.parametrize("dtype", _ALL_DTYPES)
def test_dtype_predicates(dtype):
    t = QTensor([1], dtype=dtype)
    is_float = dtype in (kfloat32, kfloat64, kbfloat16)
    is_complex = dtype in (kcomplex64, kcomplex128)
    assert t.is_float() is is_float and t.is_floating_point() is is_float
    assert t.is_complex() is is_complex
    assert t.is_floating_point_or_complex() is (is_float or is_complex)
    assert t.is_bool is (dtype == kbool)


def test_is_bool_is_a_property():
    with pytest.raises(TypeError):
        QTensor([True]).is_bool()


def test_backend_switch_takes_effect_on_next_call(monkeypatch):
    class Other:
        @staticmethod
        def exp(t):
            return "other exp"

    t = q(A)
    monkeypatch.setattr(T, "global_backend", Other())
    assert t.exp() == "other exp"


# ------------------------------------------------------------ arithmetic

B = RNG.standard_normal((2, 3))


@pytest.mark.parametrize(
    "call, oracle",
    [
        (lambda t: t.add(2), lambda a: a + 2),
        (lambda t: t.add(q(B[0])), lambda a: a + B[0]),
        (lambda t: t.add([1.0, 2.0, 3.0]), lambda a: a + [1.0, 2.0, 3.0]),
        (lambda t: t.sub(q(B)), lambda a: a - B),
        (lambda t: t.sub(1.5), lambda a: a - 1.5),
        (lambda t: t.mul(q(B)), lambda a: a * B),
        (lambda t: t.mult(3), lambda a: a * 3),
        (lambda t: t.div(4), lambda a: a * 0.25),
        (lambda t: t.div(True), lambda a: a * 1.0),
        (lambda t: t.div(q(B)), lambda a: a / B),
        (lambda t: t.div(B), lambda a: a / B),
        (lambda t: t.div([2.0, 4.0, 8.0]), lambda a: a / [2.0, 4.0, 8.0]),
    ],
)
def test_new_tensor_arithmetic(call, oracle):
    t = q(B)
    check(call(t), oracle(B))
    check(t, B)


def test_div_by_complex_scalar():
    check(q(C).div(2j), C * -0.5j)


@pytest.mark.parametrize("zero", [0, 0.0, False, 0j])
def test_div_by_zero_scalar(zero):
    with pytest.raises(ZeroDivisionError):
        q(B).div(zero)


@pytest.mark.parametrize(
    "call, oracle",
    [
        (lambda t: t.add_(5), lambda a: a + 5),
        (lambda t: t.add_(q(B[0:1])), lambda a: a + B[0:1]),
        (lambda t: t.sub_(q(B)), lambda a: a - B),
        (lambda t: t.mul_(2.0), lambda a: a * 2.0),
        (lambda t: t.mult_(q(B)), lambda a: a * B),
        (lambda t: t.div_(2), lambda a: a / 2),
        (lambda t: t.clamp_(min=-0.2, max=0.2), lambda a: np.clip(a, -0.2, 0.2)),
        (lambda t: t.add_(1).mul_(2), lambda a: (a + 1) * 2),
    ],
)
def test_in_place_arithmetic_returns_self(call, oracle):
    t = q(B)
    assert call(t) is t
    check(t, oracle(B))


def test_masked_fill():
    t = q(B)
    mask = t > 0
    filled = t.masked_fill(mask, 0.0)
    check(filled, np.where(B > 0, 0.0, B))
    check(t, B)
    assert t.masked_fill_(mask, -1.0) is t
    check(t, np.where(B > 0, -1.0, B))


def test_binary_helpers():
    t = q(B)
    assert t._inplace_binary_helper(3.5) == 3.5
    raw = t._inplace_binary_helper(q(B[0:1]))
    assert list(raw.shape) == [2, 3]
    check(QTensor(raw), np.broadcast_to(B[0:1], (2, 3)))
    pair = t._binary_helper(2.0)
    assert isinstance(pair, tuple) and len(pair) == 2 and pair[0] is t
