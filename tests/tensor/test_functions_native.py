"""The tensor functions on the native backend, checked against numpy (and torch
for gradients): creation, random, elementwise, comparison, complex, device,
selection, reduction and linear-algebra functions."""

import numpy as np
import pytest
import torch

import pytorvane.tensor as P
from helpers import qt
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, set_default_dtype

RNG = np.random.default_rng(7)


def npv(t):
    return t.to_numpy()



# ---------------------------------------------------------------------------
# Creation and conversion


@pytest.mark.parametrize("make, values", [
    (lambda: P.zeros([2, 3]), np.zeros((2, 3))),
    (lambda: P.ones([2, 3], None, None), np.ones((2, 3))),
    (lambda: P.full([2, 3], 42), np.full((2, 3), 42.0)),
    (lambda: P.empty([2, 3], None), None),
    (lambda: P.arange(1, 7, 2), np.arange(1, 7, 2)),
    (lambda: P.linspace(-2.5, 10, 10.9), np.linspace(-2.5, 10, 10)),
    (lambda: P.logspace(0, 2, 3, 10), np.logspace(0, 2, 3)),
    (lambda: P.logspace(1, 3, 3, 2), np.logspace(1, 3, 3, base=2)),
    (lambda: P.eye(3.0), np.eye(3)),
    (lambda: P.eye(4, 1.7), np.eye(4, k=1)),
    (lambda: P.eye(4, -2), np.eye(4, k=-2)),
])
@pytest.mark.parametrize("default", [kfloat32, kfloat64])
def test_creation_values_on_the_cpu_in_the_default_dtype(make, values, default):
    set_default_dtype(default)
    try:
        t = make()
    finally:
        set_default_dtype(kfloat32)
    assert t.dtype == default and t.device == DEV_CPU
    if values is None:
        assert t.shape == [2, 3]
    else:
        np.testing.assert_allclose(npv(t), values, rtol=1e-6)


def test_range_functions_and_eye_take_requires_grad():
    for t in (P.arange(0, 5, 1, 0, None, 2), P.linspace(0, 1, 3, requires_grad=True),
              P.logspace(0, 1, 3, 10, requires_grad=True), P.eye(2, requires_grad=True)):
        assert t.requires_grad is True
    assert P.arange(0, 5).requires_grad is False


def test_like_functions_take_shape_device_dtype_and_grad_flag_of_the_model():
    x = P.QTensor(np.ones((2, 3)), requires_grad=True)
    for t in (P.zeros_like(x), P.empty_like(x), P.full_like(x, 1), P.ones_like(x)):
        assert (t.shape, t.dtype, t.device) == ([2, 3], kfloat64, DEV_CPU)
    # ones_like is made through ones and does not take over the flag
    assert P.ones_like(x).requires_grad is False
    assert P.zeros_like(x).requires_grad and P.empty_like(x).requires_grad and P.full_like(x, 1).requires_grad
    np.testing.assert_array_equal(npv(P.full_like(x, 2.5, dtype=kfloat32)), np.full((2, 3), 2.5))
    assert P.zeros_like(x, dtype=kfloat32).dtype == kfloat32


def test_to_tensor_and_is_tensor():
    q = qt([1.0, 2.0])
    assert P.to_tensor(None) is None
    assert P.to_tensor(q) is q
    for scalar in (10.0, True, 3):
        t = P.to_tensor(scalar)
        assert P.is_tensor(t) and t.shape == [1] and t.device == DEV_CPU
    np.testing.assert_array_equal(npv(P.to_tensor([[1, 2]])), [[1, 2]])
    assert P.is_tensor(q) and not P.is_tensor(q.data) and not P.is_tensor(np.ones(2)) and not P.is_tensor(1)
    wrapped = P.to_tensor(q.data)
    assert P.is_tensor(wrapped) and wrapped.dtype == q.dtype
    np.testing.assert_array_equal(npv(wrapped), [1.0, 2.0])
    lst = [1, 2]
    assert P.as_qtensor(lst) is lst


# ---------------------------------------------------------------------------
# Random


@pytest.mark.parametrize("draw, check", [
    (lambda: P.randu([200, 50]), lambda v: v.min() >= 0 and v.max() <= 1 and abs(v.mean() - 0.5) < 0.02),
    (lambda: P.randu([200, 50], -3, -1), lambda v: v.min() >= -3 and v.max() <= -1),
    (lambda: P.randn([200, 50], device=None, dtype=None), lambda v: abs(v.mean()) < 0.06 and abs(v.std() - 1) < 0.05),
    (lambda: P.randn([200, 50], 5, 0.5), lambda v: abs(v.mean() - 5) < 0.03 and abs(v.std() - 0.5) < 0.03),
])
def test_random_distributions(draw, check):
    t = draw()
    assert t.shape == [200, 50] and t.dtype == get_default_dtype() and t.requires_grad is False
    assert check(npv(t))


def test_random_like_follows_the_model():
    x = P.QTensor(np.zeros((30, 40)), requires_grad=True)
    n, u = P.randn_like(x, 5), P.randu_like(x, max=2)
    for t in (n, u):
        assert (t.shape, t.dtype, t.device, t.requires_grad) == ([30, 40], kfloat64, DEV_CPU, True)
    assert abs(npv(n).mean() - 5) < 0.2
    assert 0 <= npv(u).min() and npv(u).max() <= 2


def test_binomial_counts():
    probs = P.full([3, 4], 0.5)
    counts = npv(P.binomial(1000, probs))
    assert counts.shape == (3, 4) and np.all((counts > 400) & (counts < 600))
    totals = npv(P.binomial(qt([0.0, 1.0, 10.0, 100.0]), probs))  # broadcast over the rows
    assert totals.shape == (3, 4) and np.all(totals[:, 0] == 0) and np.all(totals <= [0, 1, 10, 100])
    assert np.all(npv(P.binomial(7, P.full([5], 1.0))) == 7)


# ---------------------------------------------------------------------------
# Elementwise arithmetic and mathematics

X = RNG.uniform(0.2, 0.9, (3, 4))
Y = RNG.uniform(-2, 2, (3, 4))
Y[0, 0] = 2.5  # a half-way value for round

UNARY = [
    ("exp", np.exp, X), ("log", np.log, X), ("sqrt", np.sqrt, X), ("rsqrt", lambda v: 1 / np.sqrt(v), X),
    ("square", np.square, Y), ("abs", np.abs, Y), ("neg", np.negative, Y), ("reciprocal", np.reciprocal, Y),
    ("sign", np.sign, Y), ("round", np.round, Y), ("floor", np.floor, Y), ("ceil", np.ceil, Y),
    ("sin", np.sin, Y), ("cos", np.cos, Y), ("tan", np.tan, X), ("asin", np.arcsin, X), ("acos", np.arccos, X),
    ("atan", np.arctan, Y), ("sinh", np.sinh, Y), ("cosh", np.cosh, Y), ("tanh", np.tanh, Y),
]


@pytest.mark.parametrize("name, oracle, values", UNARY, ids=[u[0] for u in UNARY])
def test_unary_functions(name, oracle, values):
    np.testing.assert_allclose(npv(getattr(P, name)(qt(values))), oracle(values), rtol=1e-12)


BINARY = [
    ("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("divide", np.divide),
    ("rdivide", lambda x, y: y / x), ("power", np.power), ("atan2", np.arctan2),
]


@pytest.mark.parametrize("name, oracle", BINARY, ids=[b[0] for b in BINARY])
def test_binary_functions(name, oracle):
    np.testing.assert_allclose(npv(getattr(P, name)(qt(X), qt(Y))), oracle(X, Y), rtol=1e-12)


@pytest.mark.parametrize("call, oracle", [
    (lambda t: P.add_scalar(t, 3), lambda v: v + 3),
    (lambda t: P.mul_scalar(t, -2.5), lambda v: v * -2.5),
    (lambda t: P.rsub_scalar(t, 2), lambda v: 2 - v),
    (lambda t: P.power(t, 2), np.square),
    (lambda t: P.clip(t, -0.5), lambda v: np.clip(v, -0.5, None)),
    (lambda t: P.clamp(t, max_val=1.0), lambda v: np.clip(v, None, 1.0)),
    (lambda t: P.clip(t, -1, 1), lambda v: np.clip(v, -1, 1)),
])
def test_scalar_and_clipping_functions(call, oracle):
    np.testing.assert_allclose(npv(call(qt(Y))), oracle(Y), rtol=1e-12)


def test_clip_needs_a_bound():
    with pytest.raises(AssertionError, match="one of min, max for clamp should not be None."):
        P.clip(qt(Y))


def test_broadcast_gives_the_pair_in_the_common_shape():
    pair = P.broadcast(qt(np.arange(2.0).reshape(2, 1)), qt(np.arange(3.0)))
    assert type(pair) is tuple and len(pair) == 2
    np.testing.assert_array_equal(npv(pair[0]), np.broadcast_to([[0.0], [1.0]], (2, 3)))
    np.testing.assert_array_equal(npv(pair[1]), np.broadcast_to([0.0, 1.0, 2.0], (2, 3)))


def test_activation_functions():
    sig = 1 / (1 + np.exp(-Y))
    np.testing.assert_allclose(npv(P.relu(qt(Y))), np.maximum(Y, 0))
    np.testing.assert_allclose(npv(P.sigmoid(qt(Y))), sig, rtol=1e-12)
    np.testing.assert_allclose(npv(P.silu(qt(Y))), Y * sig, rtol=1e-12)
    np.testing.assert_allclose(npv(P.swiglu(qt(Y), qt(X))), Y * sig * X, rtol=1e-12)


def test_gradients_flow_through_the_functions():
    x = qt(X, requires_grad=True)
    out = P.sums(P.mul(P.rsqrt(x), P.sin(x)) + P.power(x, 3))
    out.backward()
    tx = torch.tensor(X, requires_grad=True)
    (torch.rsqrt(tx) * torch.sin(tx) + tx ** 3).sum().backward()
    np.testing.assert_allclose(npv(x.grad), tx.grad.numpy(), rtol=1e-10)


# ---------------------------------------------------------------------------
# Comparison, logical operations and predicates

SPECIAL = np.array([1, np.inf, 2, -np.inf, np.nan])
A = np.array([0.0, 1, 10, 0])
B = np.array([4.0, 0, 1, 0])


@pytest.mark.parametrize("call, expected", [
    (lambda: P.isfinite(qt(SPECIAL)), np.isfinite(SPECIAL)),
    (lambda: P.isinf(qt(SPECIAL)), np.isinf(SPECIAL)),
    (lambda: P.isnan(qt(SPECIAL)), np.isnan(SPECIAL)),
    (lambda: P.isneginf(qt(SPECIAL)), np.isneginf(SPECIAL)),
    (lambda: P.isposinf(qt(SPECIAL)), np.isposinf(SPECIAL)),
    (lambda: P.logical_and(qt(A), qt(B)), np.logical_and(A, B)),
    (lambda: P.logical_or(qt(A), qt(B)), np.logical_or(A, B)),
    (lambda: P.logical_xor(qt(A), qt(B)), np.logical_xor(A, B)),
    (lambda: P.logical_not(qt(A)), np.logical_not(A)),
    (lambda: P.bitwise_and(qt([12, 10, 7]), qt([10, 6, 0])), np.array([8, 2, 0])),
    (lambda: P.greater(t2=qt(B), t1=qt(A)), A > B),
    (lambda: P.greater_equal(qt(A), qt(B)), A >= B),
    (lambda: P.less(qt(A), qt(B)), A < B),
    (lambda: P.less_equal(qt(A), qt(B)), A <= B),
    (lambda: P.equal(qt(A), qt(B)), A == B),
    (lambda: P.not_equal(qt(A), qt(B)), A != B),
    (lambda: P.greater(qt([[1.0], [5.0]]), qt([[0.0, 2.0, 9.0]])), np.array([[1.0], [5.0]]) > [0.0, 2.0, 9.0]),
])
def test_comparisons_logic_and_predicates(call, expected):
    got = npv(call())
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_nonzero_and_is_nonzero():
    np.testing.assert_array_equal(npv(P.nonzero(qt([0, 1, 0, 2]))).ravel(), [1, 3])
    assert P.is_nonzero(qt([0.0])) is False and P.is_nonzero(qt([[5.0]])) is True
    with pytest.raises(AssertionError):
        P.is_nonzero(qt([1.0, 2.0]))


def test_a_plain_number_is_not_compared():
    with pytest.raises(AttributeError):
        P.greater(qt(A), 1.0)


# ---------------------------------------------------------------------------
# Complex numbers and devices

Z = np.array([[0, 1 + 1j], [2 + 2j, 3 - 3j]])


@pytest.mark.parametrize("call, expected", [
    (lambda: P.adjoint(qt(Z)), np.array([[0, 2 - 2j], [1 - 1j, 3 + 3j]])),
    (lambda: P.adjoint(qt(Z[1])), np.conj(Z[1])),
    (lambda: P.conj(qt(Z)), np.conj(Z)),
    (lambda: P.conjugate(qt(Z)), np.conj(Z)),
    (lambda: P.resolve_conj(P.conj(qt(Z))), np.conj(Z)),
    (lambda: P.real(qt(Z)), Z.real),
    (lambda: P.imag(qt(Z)), Z.imag),
    (lambda: P.view_as_real(qt(Z)), np.stack([Z.real, Z.imag], -1)),
    (lambda: P.view_as_complex(P.view_as_real(qt(Z))), Z),
])
def test_complex_functions(call, expected):
    got = npv(call())
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected)


def test_device_functions():
    a = qt([1.0, 2.0], requires_grad=True)
    assert P.move_to_device(a, DEV_CPU) is a and a.device == DEV_CPU
    b = P.copy_to_device(a, DEV_CPU)
    assert b is not a and b.device == DEV_CPU and b.requires_grad
    np.testing.assert_array_equal(npv(b), [1.0, 2.0])
    with pytest.raises(NotImplementedError):
        P.copy_to_device(a, -5)


# ---------------------------------------------------------------------------
# Selection and sorting


def test_where_maximum_minimum():
    c = P.QTensor(np.array([True, False, False]))
    np.testing.assert_array_equal(npv(P.where(c, qt([1.0, 2, 3]), qt([4.0, 5, 6]))), [1, 5, 6])
    with pytest.raises(ValueError, match="t1 and t2 should not be None."):
        P.where(c, None, qt([4.0, 5, 6]))
    np.testing.assert_array_equal(npv(P.maximum(qt([6.0, 4, 3]), qt([2.0, 5, 7]))), [6, 5, 7])
    np.testing.assert_array_equal(npv(P.minimum(qt([6.0, 4, 3]), qt([2.0, 5, 7]))), [2, 4, 3])


S = np.array([[3.0, 1, 2, 1], [0, 5, 5, -1], [2, 2, 2, 2]])


@pytest.mark.parametrize("dim", [0, 1, -1, 1.7])
@pytest.mark.parametrize("descending", [False, True])
def test_sort_and_argsort_match_a_stable_numpy_sort(dim, descending):
    axis = int(dim)
    key = -S if descending else S
    order = np.argsort(key, axis=axis, kind="stable")
    np.testing.assert_array_equal(npv(P.argsort(qt(S), dim, descending)), order)
    np.testing.assert_array_equal(npv(P.sort(qt(S), dim, descending)), np.take_along_axis(S, order, axis))


# ---------------------------------------------------------------------------
# Reductions and statistics

R = RNG.standard_normal((3, 4, 5))


@pytest.mark.parametrize("name, oracle", [
    ("sums", np.sum), ("mean", np.mean), ("max", np.max), ("min", np.min),
    ("std", lambda v, axis=None, keepdims=False: np.std(v, axis=axis, keepdims=keepdims, ddof=1)),
    ("var", lambda v, axis=None, keepdims=False: np.var(v, axis=axis, keepdims=keepdims, ddof=1)),
])
@pytest.mark.parametrize("dim, keepdim", [(None, False), (1, False), (-1, True), ([0, 2], False), ((0, 1), True)])
def test_reductions(name, oracle, dim, keepdim):
    got = getattr(P, name)(qt(R), dim, keepdim)
    axis = tuple(dim) if isinstance(dim, list) else dim
    expected = oracle(R, axis=axis, keepdims=keepdim and dim is not None)
    np.testing.assert_allclose(np.squeeze(npv(got)) if dim is None else npv(got), expected, rtol=1e-12)


def test_median_std_var_and_norms():
    odd = R[:, :, :3]
    np.testing.assert_allclose(npv(P.median(qt(odd), 2)), np.median(odd, axis=2))
    np.testing.assert_allclose(npv(P.median(qt(odd), -1, True)), np.median(odd, axis=-1, keepdims=True))
    np.testing.assert_allclose(np.squeeze(npv(P.median(qt(R[0, 0, :3])))), np.median(R[0, 0, :3]))
    np.testing.assert_allclose(npv(P.var(qt(R), 0, unbiased=0)), np.var(R, axis=0), rtol=1e-12)
    np.testing.assert_allclose(npv(P.mean(qt(R), None, True)), npv(P.mean(qt(R))))
    norm = np.sqrt((np.abs(R) ** 2).sum(axis=1))
    np.testing.assert_allclose(npv(P.frobenius_norm(qt(R), 1.9)), norm, rtol=1e-12)
    np.testing.assert_allclose(npv(P.l2_norm(qt(R), 1, True)), norm[:, None, :], rtol=1e-12)
    np.testing.assert_allclose(np.squeeze(npv(P.norm(qt(R)))), np.linalg.norm(R.ravel()), rtol=1e-12)


def test_argmax_and_argmin():
    np.testing.assert_array_equal(np.squeeze(npv(P.argmax(qt(R)))), np.argmax(R))
    np.testing.assert_array_equal(npv(P.argmax(qt(R), 1.0)), np.argmax(R, axis=1))
    np.testing.assert_array_equal(npv(P.argmin(qt(R), -1)), np.argmin(R, axis=-1))
    assert P.argmin(qt(R), 0, True).shape == [1, 4, 5]
    with pytest.raises(ValueError, match=r"Not valid parameters, use argmax\(\) or argmax\(dim,keepdim\)\."):
        P.argmax(qt(R), None, True)
    with pytest.raises(ValueError, match=r"Not valid parameters, use argmin\(\) or argmin\(dim,keepdim\)\."):
        P.argmin(qt(R), None, True)


def test_accumulate():
    a, b, c = qt(R[0]), qt(R[1]), qt(R[2])
    assert P.accumulate([]) == 0 and type(P.accumulate([])) is int
    single = P.accumulate([a])
    assert single is not a
    np.testing.assert_array_equal(npv(single), R[0])
    np.testing.assert_allclose(npv(P.accumulate([a, b, c])), R.sum(axis=0), rtol=1e-12)
    np.testing.assert_array_equal(npv(a), R[0])  # inputs unchanged
    with pytest.raises(TypeError, match="All tensors must be of the same type"):
        P.accumulate([a, 1.0])
    with pytest.raises(NotImplementedError):  # tensors of another library
        P.accumulate([torch.ones(2), torch.ones(2)])


def test_functions_reach_the_backend_that_set_backend_selects():
    import pytorvane.backends as registry
    import pytorvane.tensor._functions as functions
    import pytorvane.tensor._shape_functions as shape_functions

    before = registry.global_backend
    registry.set_backend("pytorvane")
    try:
        assert registry.global_backend is not before
        assert functions.global_backend is shape_functions.global_backend is registry.global_backend
        np.testing.assert_allclose(npv(P.exp(P.reshape(qt(X), [12]))), np.exp(X).ravel())
    finally:
        registry.set_backend("pytorvane-ad")


# ---------------------------------------------------------------------------
# Linear algebra


@pytest.mark.parametrize("s1, s2", [
    ((2, 3), (3, 4)), ((5, 2, 3), (5, 3, 4)), ((2, 5, 2, 3), (2, 5, 3, 4)),
    ((2, 3, 4, 5, 6), (2, 3, 4, 6, 7)), ((2, 3, 4, 5, 6), (24, 6, 7)), ((24, 5, 6), (2, 3, 4, 6, 7)),
    ((2, 1, 2, 3, 5, 6), (2, 1, 2, 3, 6, 2)),
])
def test_matmul(s1, s2):
    x, y = RNG.standard_normal(s1), RNG.standard_normal(s2)
    expected = np.matmul(x.reshape((-1,) + s1[-2:]) if len(s1) > 4 else x,
                         y.reshape((-1,) + s2[-2:]) if len(s2) > 4 else y)
    folded = s1 if len(s1) > 4 else s2
    if len(folded) > 4:  # the product gets the batch axes of the folded operand back
        expected = expected.reshape(folded[:-2] + expected.shape[-2:])
    got = P.matmul(qt(x), qt(y))
    assert got.shape == list(expected.shape)
    np.testing.assert_allclose(npv(got), expected, rtol=1e-10)


@pytest.mark.parametrize("s1, s2", [
    ((1, 1, 1, 2, 3), (2, 2, 1, 3, 4)),
    ((2, 1, 1, 2, 3), (1, 2, 1, 3, 4)),
    ((2, 3, 1, 4, 2, 3), (1, 3, 5, 1, 3, 2)),
    ((0, 1, 1, 2, 3), (1, 2, 1, 3, 4)),    # an empty batch
    ((1, 2, 1, 2, 0), (2, 1, 1, 0, 4)),    # an empty sum: zeros
    ((2, 1, 1, 0, 3), (1, 2, 1, 3, 4)),    # no rows
])
def test_matmul_broadcasts_the_batch_axes_of_equal_ranks_as_numpy(any_backend, s1, s2):
    x, y = RNG.standard_normal(s1), RNG.standard_normal(s2)
    xq, yq = P.QTensor(x, requires_grad=True), P.QTensor(y, requires_grad=True)
    xt, yt = torch.tensor(x, requires_grad=True), torch.tensor(y, requires_grad=True)
    got, want = P.matmul(xq, yq), torch.matmul(xt, yt)
    assert list(got.shape) == list(np.matmul(x, y).shape) == list(want.shape)
    np.testing.assert_allclose(np.asarray(got.detach()), want.detach().numpy(), rtol=1e-10, atol=1e-12)
    seed = RNG.standard_normal(tuple(want.shape))
    (got * P.QTensor(seed)).sum().backward()
    (want * torch.tensor(seed)).sum().backward()
    for ours, theirs in ((xq, xt), (yq, yt)):
        np.testing.assert_allclose(np.asarray(ours.grad), theirs.grad.numpy(), rtol=1e-10, atol=1e-12)


def test_matmul_refuses_batch_axes_that_do_not_broadcast(any_backend):
    with pytest.raises(ValueError, match="not broadcastable"):
        P.matmul(qt(np.ones((2, 1, 1, 2, 3))), qt(np.ones((3, 1, 1, 3, 4))))


def test_matmul_leaves_its_operands_alone():
    x = qt(RNG.standard_normal((2, 3, 4, 5, 6)))
    P.matmul(x, qt(RNG.standard_normal((2, 3, 4, 6, 7))))
    assert x.shape == [2, 3, 4, 5, 6]


@pytest.mark.parametrize("name, s1, s2, oracle", [
    ("mv", (3, 4), (4,), np.matmul),
    ("bmm", (2, 3, 4), (2, 4, 5), np.matmul),
    ("default_matmul2d", (3, 4), (4, 2), np.matmul),
    ("outer", (3,), (2, 2), lambda x, y: np.outer(x, y)),
    ("kron", (2, 3), (3, 2), np.kron),
    ("kron", (3,), (2, 2), np.kron),
])
def test_products(name, s1, s2, oracle):
    x, y = RNG.standard_normal(s1), RNG.standard_normal(s2)
    np.testing.assert_allclose(npv(getattr(P, name)(qt(x), qt(y))), oracle(x, y), rtol=1e-10)


@pytest.mark.parametrize("matrix", [
    (lambda m: m + m.T)(RNG.standard_normal((4, 4))),
    (lambda m: m + m.conj().T)(RNG.standard_normal((3, 3)) + 1j * RNG.standard_normal((3, 3))),
])
def test_eigh_and_eigvalsh(matrix):
    pair = P.eigh(qt(matrix))
    assert type(pair) is tuple and len(pair) == 2
    values, vectors = npv(pair[0]), npv(pair[1])
    n = matrix.shape[0]
    assert values.shape == (n,) and vectors.shape == (n, n)
    np.testing.assert_allclose(np.sort(values), np.linalg.eigvalsh(matrix), atol=1e-10)
    np.testing.assert_allclose(matrix @ vectors, vectors * values, atol=1e-10)
    np.testing.assert_allclose(np.sort(npv(P.eigvalsh(qt(matrix)))), np.linalg.eigvalsh(matrix), atol=1e-10)


M = RNG.standard_normal((6, 5))
D = RNG.standard_normal((2, 5, 4, 2))


@pytest.mark.parametrize("call, expected", [
    (lambda: P.diag(qt(M[0])), np.diag(M[0])),
    (lambda: P.diag(qt(M[0]), 1.7), np.diag(M[0], 1)),
    (lambda: P.diag(qt(M[0]), -2), np.diag(M[0], -2)),
    (lambda: P.diag(qt(M[:5])), np.diag(np.diag(M[:5]))),
    (lambda: P.diag(qt(M[:5]), 1), np.diag(np.diag(M[:5], 1), 1)),
    (lambda: P.diagonal(qt(D), offset=-1, dim1=1, dim2=2), np.diagonal(D, -1, 1, 2)),
    (lambda: P.diagonal(qt(M)), np.diagonal(M)),
    (lambda: P.triu(qt(M), 1), np.triu(M, 1)),
    (lambda: P.tril(qt(M), -1), np.tril(M, -1)),
    (lambda: P.triu(qt(D[..., 0])), np.triu(D[..., 0])),
    (lambda: P.trace(qt(M[:4, :4]), k=1), np.array(np.trace(M[:4, :4], 1))),
    (lambda: P.trace(qt(M)), np.array(np.trace(M))),
])
def test_diagonal_and_triangular_functions(call, expected):
    got = npv(call())
    if expected.ndim == 0:
        got = np.squeeze(got)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_diagonal_and_triangles_refuse_vectors():
    v = qt(M[0])
    for fn in (P.triu, P.tril):
        with pytest.raises(ValueError, match=r"Only support a matrix \(2-D tensor\) or batch of matrices input"):
            fn(v)
    with pytest.raises(AssertionError, match="input for diagonal should have at least 2 dimensions."):
        P.diagonal(v)
