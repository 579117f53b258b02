"""Scaled dot-product attention against torch's F.scaled_dot_product_attention
(values and gradients), through the core kernel and through the composition
of tensor operations; fully masked rows; the layer's training switch; errors."""

import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import grad_of, qt, rand, val
from pytorvane.device import DEV_GPU_0
from pytorvane.transformer import sdpa as sdpa_module
from pytorvane.transformer.sdpa import SDPA, scaled_dot_product_attention_pyimpl as attention


@pytest.fixture(params=["kernel", "composition"])
def path(request, monkeypatch):
    """Runs a test once through the core kernel and once through the composition."""
    if request.param == "composition":
        monkeypatch.setattr(sdpa_module, "_fits_kernel", lambda *args: False)
    else:
        calls = []
        kernel = sdpa_module._attention_kernel
        monkeypatch.setattr(sdpa_module, "_attention_kernel", lambda *a: calls.append(1) or kernel(*a))
        yield calls
        assert calls, "the call did not reach the core kernel"
        return
    yield None


def _mask(kind, L, S, seed=3):
    rng = np.random.default_rng(seed)
    if kind == "bool":
        m = rng.random((L, S)) > 0.4
        m[:, 0] = True
        return m
    if kind == "bool_row":  # broadcast over rows
        m = rng.random((1, S)) > 0.4
        m[0, 0] = True
        return m
    if kind == "float":
        return rng.standard_normal((L, S))
    return None


CASES = [  # (q shape, S, Ev, mask kind, is_causal, scale)
    ((2, 3, 5, 4), 5, 4, None, False, None),
    ((3, 3, 3, 5), 3, 5, None, False, None),
    ((2, 2, 4, 3), 4, 6, None, True, None),
    ((1, 2, 4, 3), 2, 3, None, True, None),   # L = 4 > S = 2: rows from 1 on see both keys
    ((1, 2, 2, 3), 4, 3, None, True, None),   # L = 2 < S = 4: keys 2, 3 seen by no row
    ((2, 2, 70, 8), 90, 5, None, True, None),  # several row blocks
    ((2, 2, 6, 4), 7, 3, "bool", False, None),
    ((2, 2, 6, 4), 7, 3, "bool_row", False, None),
    ((2, 3, 70, 8), 90, 5, "bool", False, None),  # several row blocks
    ((2, 2, 130, 6), 70, 5, "float", False, 0.5),  # several row blocks, a float bias
    ((1, 2, 130, 8), 70, 5, None, False, 2.0),     # scores over tens: the exp over its range
    ((1, 2, 130, 8), 70, 5, None, False, -0.7),
    ((1, 2, 0, 4), 3, 2, "bool", False, None),
    ((2, 2, 6, 4), 7, 3, "float", False, 0.5),
    ((4, 6, 3), 5, 2, None, False, 0.3),      # three axes
    ((2, 3, 5, 4), 5, 4, None, False, 0),
]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("shape,S,Ev,mask,causal,scale", CASES)
def test_values_and_gradients_match_torch(path, dtype, shape, S, Ev, mask, causal, scale):
    *lead, L, E = shape
    arrays = [rand(shape, dtype, seed=0), rand((*lead, S, E), dtype, seed=1), rand((*lead, S, Ev), dtype, seed=2)]
    m = _mask(mask, L, S)
    ours = [qt(a, requires_grad=True) for a in arrays]
    theirs = [torch.tensor(a, requires_grad=True) for a in arrays]
    out = attention(*ours, attn_mask=None if m is None else qt(m.astype(dtype) if mask == "float" else m),
                    is_causal=causal, scale=scale)
    ref = F.scaled_dot_product_attention(
        *theirs, attn_mask=None if m is None else torch.tensor(m.astype(dtype) if mask == "float" else m),
        is_causal=causal, scale=scale)
    tol = dict(rtol=1e-5, atol=1e-5) if dtype == "float32" else dict(rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(val(out), ref.detach().numpy(), **tol)
    seed = rand(tuple(ref.shape), dtype, seed=9)
    (out * qt(seed)).sum().backward()
    ref.backward(torch.tensor(seed))
    for a, b in zip(ours, theirs):
        np.testing.assert_allclose(grad_of(a), b.grad.numpy(), **tol)


@pytest.mark.parametrize("mask_shape", [(6, 7), (1, 7), (6, 1), (1, 1), (7,)])
def test_boolean_masks_broadcasting_to_the_scores_reach_the_kernel_as_bytes(monkeypatch, mask_shape):
    # against torch with the mask broadcast by numpy (torch takes no 1-d mask)
    kernel, biases = sdpa_module._attention_kernel, []
    monkeypatch.setattr(sdpa_module, "_attention_kernel", lambda *a: biases.append(a[3]) or kernel(*a))
    arrays = [rand((2, 3, 6, 4), seed=0), rand((2, 3, 7, 4), seed=1), rand((2, 3, 7, 5), seed=2)]
    m = np.random.default_rng(4).random(mask_shape) > 0.4
    m.flat[0] = True  # every row sees a key
    ours = [qt(a, requires_grad=True) for a in arrays]
    theirs = [torch.tensor(a, requires_grad=True) for a in arrays]
    out = attention(*ours, attn_mask=qt(m))
    ref = F.scaled_dot_product_attention(*theirs, attn_mask=torch.tensor(np.broadcast_to(m, (6, 7)).copy()))
    assert [str(b.dtype) for b in biases] == ["bool"]
    np.testing.assert_allclose(val(out), ref.detach().numpy(), rtol=1e-10, atol=1e-12)
    seed = rand(tuple(ref.shape), seed=9)
    (out * qt(seed)).sum().backward()
    ref.backward(torch.tensor(seed))
    for a, b in zip(ours, theirs):
        np.testing.assert_allclose(grad_of(a), b.grad.numpy(), rtol=1e-10, atol=1e-12)


def test_causal_rows_are_anchored_top_left():
    v = qt(np.eye(4)[None, None])  # output row i = attention weights of row i (S = 4)
    w = val(attention(qt(np.zeros((1, 1, 2, 3))), qt(np.zeros((1, 1, 4, 3))), v, is_causal=True))[0, 0]
    np.testing.assert_allclose(w, [[1, 0, 0, 0], [0.5, 0.5, 0, 0]])
    v = qt(np.eye(2)[None, None])
    w = val(attention(qt(np.zeros((1, 1, 4, 3))), qt(np.zeros((1, 1, 2, 3))), v, is_causal=True))[0, 0]
    np.testing.assert_allclose(w, [[1, 0], [0.5, 0.5], [0.5, 0.5], [0.5, 0.5]])


@pytest.mark.parametrize("dtype,L,dead", [("float64", 4, [2]), ("float32", 130, [2, 100])])
@pytest.mark.parametrize("kind", ["bool", "float"])
def test_fully_masked_row_gives_zeros_and_zero_gradients(path, kind, dtype, L, dead):
    q, k, v = rand((2, 2, L, 3), dtype, seed=0), rand((2, 2, 5, 3), dtype, seed=1), rand((2, 2, 5, 3), dtype, seed=2)
    allowed = _mask("bool", L, 5)
    allowed[dead] = False
    mask = allowed if kind == "bool" else np.where(allowed, 0.0, -np.inf).astype(dtype)
    ours = [qt(a, requires_grad=True) for a in (q, k, v)]
    out = attention(*ours, attn_mask=qt(mask))
    assert np.all(np.isfinite(val(out)))
    np.testing.assert_array_equal(val(out)[:, :, dead], 0.0)
    out.sum().backward()
    for t in ours:
        assert np.all(np.isfinite(grad_of(t)))
    np.testing.assert_array_equal(grad_of(ours[0])[:, :, dead], 0.0)
    # the other rows are those of the same call without the dead rows
    keep = [i for i in range(L) if i not in dead]
    ref = F.scaled_dot_product_attention(torch.tensor(q[:, :, keep]), torch.tensor(k), torch.tensor(v),
                                         attn_mask=torch.tensor(allowed[keep]))
    tol = dict(rtol=1e-5, atol=1e-6) if dtype == "float32" else dict(rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(val(out)[:, :, keep], ref.numpy(), **tol)


@pytest.mark.parametrize("dtype,L", [("float64", 4), ("float32", 130)])
@pytest.mark.parametrize("mask", [None, "bool"])
def test_nan_scores_give_nan_rows(path, dtype, L, mask):
    # a query row of NaN has no largest score: its output is NaN, not the zeros of a row that sees no key;
    # a NaN key that takes part makes every row of its head NaN. The other rows are torch's on clean inputs
    # (torch's float32 kernel is no oracle for NaN: it returns finite rows for a NaN query row).
    q, k, v = rand((1, 2, L, 3), dtype, seed=0), rand((1, 2, 6, 3), dtype, seed=1), rand((1, 2, 6, 3), dtype, seed=2)
    m = _mask(mask, L, 6)
    if m is not None:
        m[:, 4] = True
    ref = F.scaled_dot_product_attention(torch.tensor(q), torch.tensor(k), torch.tensor(v),
                                         attn_mask=None if m is None else torch.tensor(m)).numpy()
    q[0, 1, L - 2] = np.nan
    k[0, 0, 4, 1] = np.nan
    out = val(attention(qt(q), qt(k), qt(v), attn_mask=None if m is None else qt(m)))
    assert np.isnan(out[0, 0]).all() and np.isnan(out[0, 1, L - 2]).all()
    rest = [i for i in range(L) if i != L - 2]
    np.testing.assert_allclose(out[0, 1, rest], ref[0, 1, rest], rtol=1e-5 if dtype == "float32" else 1e-10,
                               atol=1e-6)


def test_layer_options_scale_zero_and_constant_float_mask():
    q, k, v = (qt(rand((3, 3, 3, 5), seed=s)) for s in range(3))
    np.testing.assert_allclose(val(SDPA(scale=0)(q, k, v)), np.broadcast_to(val(v).mean(-2, keepdims=True),
                                                                            (3, 3, 3, 5)), rtol=1e-12)
    np.testing.assert_allclose(val(SDPA(qt([1.0]))(q, k, v)), val(SDPA()(q, k, v)), rtol=1e-12)
    integer_mask = np.array([[0, 1, 0], [1, 0, 0], [0, 0, 1]])  # added to the scores, not selecting
    ref = F.scaled_dot_product_attention(*(torch.tensor(val(t)) for t in (q, k, v)),
                                         attn_mask=torch.tensor(integer_mask, dtype=torch.float64))
    np.testing.assert_allclose(val(SDPA(qt(integer_mask))(q, k, v)), ref.numpy(), rtol=1e-12)


def test_layer_drops_weights_only_in_training():
    q, k, v = (qt(rand((2, 2, 16, 8), seed=s)) for s in range(3))
    layer = SDPA(dropout_p=0.5)
    plain = val(SDPA()(q, k, v))
    assert not np.allclose(val(layer(q, k, v)), plain)
    layer.eval()
    np.testing.assert_allclose(val(layer(q, k, v)), plain, rtol=1e-12)
    assert layer.dropout_p == 0.5
    layer.train()
    assert not np.allclose(val(layer(q, k, v)), plain)
    # the function leaves training to its caller: it drops whenever p > 0
    assert not np.allclose(val(attention(q, k, v, dropout_p=0.5)), plain)


def test_errors_leave_the_layer_unchanged():
    q = qt(rand((1, 2, 3, 4)))
    mask = qt(np.ones((3, 3), bool))
    with pytest.raises(AssertionError) as info:
        SDPA(attn_mask=mask, is_causal=True)(q, q, q)
    assert str(info.value) == ""
    other = types.SimpleNamespace(device=DEV_GPU_0)
    with pytest.raises(AssertionError, match=r"^query.device != key.device$"):
        attention(q, other, q)
    with pytest.raises(AssertionError, match=r"^query.device != value.device$"):
        attention(q, q, other)
    with pytest.raises(ValueError, match="dropout probability"):
        attention(q, q, q, dropout_p=1.5)
    layer = SDPA(attn_mask=qt(np.ones((5, 5), bool)))
    stored = layer.attn_mask
    with pytest.raises(Exception) as info:  # a (5, 5) mask does not fit (3, 3) scores
        layer(q, q, q)
    assert not isinstance(info.value, AssertionError)
    assert layer.attn_mask is stored and np.all(val(stored))
    with pytest.raises(Exception):  # key with another embedding width fails in the product
        attention(q, qt(rand((1, 2, 3, 5))), q)


def test_core_kernel_refuses_operands_it_does_not_serve():
    from helpers import core

    kernel, empty = sdpa_module._attention_kernel, sdpa_module.CoreTensor()
    q = core(rand((2, 3, 4)))
    cases = [
        ((core(rand((4,))), q, q, empty), ValueError, "rank"),
        ((q, core(rand((2, 3, 5))), q, empty), ValueError, "must agree"),
        ((q, core(rand((1, 3, 4))), core(rand((1, 3, 4))), empty), ValueError, "must agree"),
        ((q, core(rand((2, 3, 4), "float32")), q, empty), TypeError, "float32"),
        ((core(rand((2, 3, 4), "int64")),) * 3 + (empty,), TypeError, "float32"),
        ((q, q, q, core(rand((3, 4)))), ValueError, r"bias must be \[L, S\]"),
        ((q, q, q, core(np.ones((3, 3), np.int32))), TypeError, "bias must be floating or bool"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            kernel(*args, False, 1.0)


def test_torch_backend_runs_the_composition():
    from pytorvane import backends
    from pytorvane.tensor import QTensor

    q, k, v = (rand((1, 2, 4, 3), "float32", seed=s) for s in range(3))
    allowed = _mask("bool", 4, 4)
    allowed[1] = False
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        out = SDPA(QTensor(torch.tensor(allowed)))(*(QTensor(torch.tensor(a)) for a in (q, k, v)))
        out = out.data.numpy() if isinstance(out.data, torch.Tensor) else np.asarray(out)
    finally:
        backends.set_backend(previous)
    ref = F.scaled_dot_product_attention(*(torch.tensor(a) for a in (q, k, v)), attn_mask=torch.tensor(allowed))
    np.testing.assert_allclose(out, ref.numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(out[:, :, 1], 0.0)
