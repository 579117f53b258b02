"""The functional layer API: argument refusals, the rotary-embedding checks,
and values against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as TF

import pytorvane.nn._sampling as sampling
import pytorvane.nn.functional as F
from pytorvane import backends
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.tensor import QTensor

from helpers import grad_of, qt, rand, val


@pytest.mark.parametrize("call", [lambda x: F.dropout(x, "0.5"), lambda x: F.dropout(x, None),
                                  lambda x: F.scaled_softmax(x, "a"), lambda x: F.scaled_masked_softmax(x, x, None)])
def test_unconvertible_numbers_are_refused(call):
    with pytest.raises(TypeError):
        call(qt(rand((2, 3), seed=0)))


def test_defaults_and_integer_numbers_give_torch_values():
    x = rand((2, 3, 7, 6), seed=1)
    np.testing.assert_allclose(val(F.scaled_softmax(qt(x), 1)), torch.softmax(torch.tensor(x), -1).numpy(),
                               rtol=1e-12)
    np.testing.assert_allclose(val(F.adaptive_avg_pool2d(qt(x), 3)),
                               TF.adaptive_avg_pool2d(torch.tensor(x), 3).numpy(), rtol=1e-12)
    t = qt(x)
    assert F.dropout(t, 1, 0) is t  # not training, given as an integer


def test_dropout_returns_its_input_when_off_and_scales_survivors():
    x = qt(np.ones((200, 50), np.float32))
    assert F.dropout(x, 0.0) is x and F.dropout(x, 0.3, False) is x
    kept = val(F.dropout(x, 0.25))
    assert set(np.unique(kept)) <= {0.0, np.float32(1 / 0.75)}
    assert abs((kept == 0).mean() - 0.25) < 0.02


def test_linear_conv_softmax_match_torch():
    x, w, b = rand((3, 5), seed=0), rand((4, 5), seed=1), rand((4,), seed=2)
    for bias in (b, None):
        out = F.linear(qt(x), qt(w), None if bias is None else qt(bias))
        ref = TF.linear(torch.tensor(x), torch.tensor(w), None if bias is None else torch.tensor(bias))
        np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-12)
    x, w, b = rand((7, 4, 12, 12), seed=3), rand((5, 4, 2, 2), seed=4), rand((5,), seed=5)
    out = F.functional_conv2d(qt(x), qt(w), qt(b))
    assert out.shape == [7, 5, 11, 11]
    np.testing.assert_allclose(val(out), TF.conv2d(*map(torch.tensor, (x, w, b))).numpy(), rtol=1e-10)
    out = F.functional_conv2d(qt(x), qt(rand((6, 2, 3, 3), seed=6)), None, (2, 1), (1, 1), (1, 2), 2)
    ref = TF.conv2d(torch.tensor(x), torch.tensor(rand((6, 2, 3, 3), seed=6)), None, (2, 1), (1, 1), (1, 2), 2)
    np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-10)
    s = rand((2, 3, 4), seed=7)
    np.testing.assert_allclose(val(F.softmax(qt(s), 1)), torch.softmax(torch.tensor(s), 1).numpy(), rtol=1e-12)
    g, u = rand((3, 4), seed=8), rand((3, 4), seed=9)
    np.testing.assert_allclose(val(F.swiglu(qt(g), qt(u))), (TF.silu(torch.tensor(g)) * torch.tensor(u)).numpy(),
                               rtol=1e-12)


def test_scaled_softmaxes_on_the_cpu():
    x = rand((2, 3, 4, 4), seed=0)
    np.testing.assert_allclose(val(F.scaled_softmax(qt(x), 0.5)), torch.softmax(torch.tensor(x) * 0.5, -1).numpy(),
                               rtol=1e-12)
    masked = val(F.scaled_masked_softmax(qt(x), qt(np.ones((1, 1, 4, 4), np.uint8)), 2.0))
    np.testing.assert_allclose(masked, np.full(x.shape, 0.25), rtol=1e-12)
    causal = val(F.scaled_upper_triang_masked_softmax(qt(rand((3, 4, 5), seed=1)), 1.0))
    np.testing.assert_allclose(causal[:, 0, 0], 1.0)
    assert causal[:, 0, 1:].max() < 1e-4


def test_samplers_are_the_very_functions_of_the_sampling_module():
    for name in ("top_k_top_p_sampling_from_logits", "top_k_top_p_sampling_from_probs", "top_p_sampling_from_probs",
                 "top_k_sampling_from_probs", "min_p_sampling_from_probs"):
        assert getattr(F, name) is getattr(sampling, name)


def test_torch_backend_lacks_the_native_only_operations():
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        x = torch.randn(2, 3, 4, 4)
        with pytest.raises(AttributeError):
            F.adaptive_avg_pool2d(x, 2)
        with pytest.raises(AttributeError):
            F.fused_moe(x, x, x, x, x, 2)
        np.testing.assert_allclose(F.softmax(x, -1).numpy(), torch.softmax(x, -1).numpy(), rtol=1e-6)
    finally:
        backends.set_backend(previous)


# ---- rotary embedding ---------------------------------------------------------------------------------


def _t(*shape, dtype="float32", seed=0):
    return qt(rand(shape, dtype, seed=seed))


def _rope_reference(x, cos, sin):
    """Rotate-half pairing: channel i with i + D/2, one angle per (position, pair)."""
    h = x.shape[-1] // 2
    if cos.dim() == 2:
        cos, sin = cos[None], sin[None]
    c, s = cos[:, None], sin[:, None]  # [b, 1, S, h]
    a, b = x[..., :h], x[..., h:]
    return torch.cat([a * c - b * s, a * s + b * c], -1)


@pytest.mark.parametrize("table", [(16, 8), (1, 16, 8), (2, 16, 8)])
def test_rope_values_and_gradients_match_a_torch_reference(table):
    q, k = rand((2, 4, 16, 16), seed=1), rand((2, 2, 16, 16), seed=2)
    cos, sin = rand(table, "float32", seed=3), rand(table, "float32", seed=4)
    qq, kq = qt(q, requires_grad=True), qt(k, requires_grad=True)
    cq, sq = qt(cos, requires_grad=True), qt(sin, requires_grad=True)
    tq, tk = torch.tensor(q, requires_grad=True), torch.tensor(k, requires_grad=True)
    tc, ts = torch.tensor(cos, dtype=torch.float64, requires_grad=True), torch.tensor(sin, dtype=torch.float64,
                                                                                    requires_grad=True)
    out_q, out_k = F.rope(qq, kq, cq, sq)
    ref_q, ref_k = _rope_reference(tq, tc, ts), _rope_reference(tk, tc, ts)
    np.testing.assert_allclose(val(out_q), ref_q.detach().numpy(), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(val(out_k), ref_k.detach().numpy(), rtol=1e-6, atol=1e-6)
    gq, gk = rand(q.shape, seed=5), rand(k.shape, seed=6)
    ((out_q * qt(gq)).sum() + (out_k * qt(gk)).sum()).backward()
    torch.autograd.backward([ref_q, ref_k], [torch.tensor(gq), torch.tensor(gk)])
    for ours, theirs in [(qq, tq), (kq, tk), (cq, tc), (sq, ts)]:
        assert list(grad_of(ours).shape) == list(theirs.shape)
        np.testing.assert_allclose(grad_of(ours), theirs.grad.numpy(), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("q,k,cos,sin,message", [
    ((8, 16, 64), (0,), (16, 32), (16, 32), "q must be 4D (batch, num_heads, seq_len, head_dim), got shape [8, 16, 64]"),
    ((2, 8, 16, 64), (2, 16, 64), (16, 32), (16, 32),
     "k must be 4D (batch, num_heads, seq_len, head_dim), got shape [2, 16, 64]"),
    ((2, 8, 16, 64), (3, 8, 16, 64), (16, 32), (16, 32), "q and k must have same batch size, got 2 vs 3"),
    ((2, 8, 16, 64), (2, 8, 8, 64), (16, 32), (16, 32), "q and k must have same seq_len, got 16 vs 8"),
    ((2, 8, 16, 64), (2, 8, 16, 32), (16, 32), (16, 32), "q and k must have same head_dim, got 64 vs 32"),
    ((2, 8, 16, 63), (2, 8, 16, 63), (16, 32), (16, 32), "head_dim must be even, got 63"),
    ((2, 8, 16, 64), (2, 2, 16, 64), (17, 32), (17, 32), "cos 2D shape must be (seq_len, half)=(16,32), got [17, 32]"),
    ((2, 8, 16, 64), (2, 2, 16, 64), (3, 16, 32), (3, 16, 32), "cos batch dim must be 1 or match q batch (2), got 3"),
    ((2, 8, 16, 64), (2, 2, 16, 64), (2, 15, 32), (2, 15, 32),
     "cos 3D shape must be (1 or batch, seq_len, half)=(2,16,32), got [2, 15, 32]"),
    ((2, 8, 16, 64), (2, 2, 16, 64), (32,), (32,), "cos must be 2D or 3D, got ndim=1 shape [32]"),
    ((2, 8, 16, 64), (2, 2, 16, 64), (16, 32), (1, 16, 32), "sin shape [1, 16, 32] must match cos shape [16, 32]"),
])
def test_rope_checks_in_order(q, k, cos, sin, message):
    with pytest.raises(ValueError) as raised:
        F.rope(_t(*q), _t(*k), _t(*cos), _t(*sin))
    assert str(raised.value) == message


def test_rope_table_dtype_is_checked_first_and_names_both():
    with pytest.raises(ValueError) as raised:
        F.rope(_t(2, 8, 16, 64), _t(2, 8, 16, 64), _t(5, 32, dtype="float64"), _t(16, 32))
    assert str(raised.value) == f"cos and sin must be float32, got {kfloat64} and {kfloat32}"


def test_rope_checks_before_the_torch_backend_lookup():
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    try:
        q, c = QTensor(torch.zeros(2, 8, 16, 64)), QTensor(torch.zeros(16, 32))
        with pytest.raises(AttributeError):
            F.rope(q, q, c, c)
    finally:
        backends.set_backend(previous)
