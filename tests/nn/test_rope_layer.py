"""The RoPE layer: its tables against numpy computations of the four
frequency schemes, its rotation against a hand-written torch rotate-half,
and its errors."""

import math

import numpy as np
import pytest
import torch

from helpers import grad_of, qt, rand, val
from pytorvane.dtype import kfloat32
from pytorvane.nn.rope import RoPE


def _ladder(base, d):
    return 1.0 / base ** (2.0 * np.arange(d // 2) / d)


def _yarn(d, base=10000.0, s=4.0, L=2048, beta_fast=32.0, beta_slow=1.0):
    corr = lambda rot: d * math.log(L / (rot * 2 * math.pi)) / (2 * math.log(base))  # noqa: E731
    c_fast, c_slow = corr(beta_fast), corr(beta_slow)
    ramp = np.clip((np.arange(d // 2) - c_fast) / (c_slow - c_fast + 1e-8), 0, 1)
    return ramp * _ladder(base * s ** (d / (d - 2)), d) + (1 - ramp) * _ladder(base, d), c_fast, c_slow, ramp


@pytest.mark.parametrize("args,theta", [
    ((4,), [1.0, 0.01]),
    ((4, 2048, 10000.0, "ntk"), [1.0, 0.0025]),
    ((64,), _ladder(10000.0, 64)),
    ((64, 16, 500.0, "ntk", 3.0), _ladder(500.0 * 3.0 ** (64 / 62), 64)),
    ((64, 2048, 10000.0, "yarn"), _yarn(64)[0]),
    ((128, 64, 10000.0, "yarn", 8.0, 4096, 16.0, 2.0), _yarn(128, s=8.0, L=4096, beta_fast=16.0, beta_slow=2.0)[0]),
    ((4, 2048, 10000.0, "dynamic_ntk"), [1.0, 0.01]),
    ((4, 2048, 10000.0, "Standard"), [1.0, 0.01]),
    ((4, 2048, 10000.0, "linear"), [1.0, 0.01]),
])
def test_tables_follow_the_frequency_scheme(args, theta):
    layer = RoPE(*args)
    n = layer.max_seq_len
    angles = np.arange(n)[:, None] * np.asarray(theta)[None, :]
    for table, ref in ((layer._cos, np.cos(angles)), (layer._sin, np.sin(angles))):
        assert table.shape == [n, layer.half_dim] and table.dtype is kfloat32 and not table.requires_grad
        np.testing.assert_allclose(val(table), ref, rtol=2e-5, atol=2e-4 * max(1, n / 256))
    np.testing.assert_allclose(val(layer._compute_theta()), theta, rtol=1e-6)


def test_yarn_correction_dimensions_and_ramp():
    _, c_fast, c_slow, ramp = _yarn(64)
    assert (round(c_fast, 3), round(c_slow, 3)) == (8.064, 20.105)
    assert np.all(ramp[:9] == 0) and np.all(ramp[21:] == 1)
    assert abs(ramp[9] - 0.078) < 1e-3 and abs(ramp[20] - 0.991) < 1e-3
    assert round(10000.0 * 4.0 ** (64 / 62), 2) == 41829.37


def test_defaults_and_stored_settings():
    layer = RoPE(64.9, original_max_seq_len=0)
    assert (layer.head_dim, layer.half_dim, layer.max_seq_len, layer.original_max_seq_len) == (64, 32, 2048, 2048)
    assert (layer.scale_factor, layer.rope_type, layer.base) == (4.0, "standard", 10000.0)
    assert layer._cos.shape == [2048, 32]


def _rotate_half(x, c, s):
    h = x.shape[-1] // 2
    x1, x2 = x[..., :h], x[..., h:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


@pytest.mark.parametrize("seq_len", [128, 16])
def test_rotation_matches_a_torch_rotate_half(seq_len):
    layer = RoPE(64, max_seq_len=128)
    arrays = [rand((2, 8, seq_len, 64), "float32", seed=0), rand((2, 4, seq_len, 64), "float32", seed=1)]
    ours = [qt(a, requires_grad=True) for a in arrays]
    theirs = [torch.tensor(a, requires_grad=True) for a in arrays]
    c, s = (torch.tensor(val(t)[:seq_len]) for t in (layer._cos, layer._sin))
    out = layer(*ours)
    refs = [_rotate_half(t, c, s) for t in theirs]
    grads = [rand(r.shape, "float32", seed=5 + i) for i, r in enumerate(refs)]
    ((out[0] * qt(grads[0])).sum() + (out[1] * qt(grads[1])).sum()).backward()
    sum((r * torch.tensor(g)).sum() for r, g in zip(refs, grads)).backward()
    for o, r, a, b in zip(out, refs, ours, theirs):
        assert o.shape == list(r.shape)
        np.testing.assert_allclose(val(o), r.detach().numpy(), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(grad_of(a), b.grad.numpy(), rtol=1e-5, atol=1e-5)


def test_dynamic_ntk_rebuilds_tables_beyond_the_original_length():
    layer = RoPE(64, max_seq_len=8, rope_type="dynamic_ntk")
    c8, _ = layer._dynamic_cos_sin(8)
    np.testing.assert_array_equal(val(c8), val(layer._cos))
    c16, s16 = layer._dynamic_cos_sin(16)
    theta = _ladder(10000.0 * 2.0 ** (64 / 62), 64)
    assert round(10000.0 * 2.0 ** (64 / 62), 2) == 20452.23
    angles = np.arange(16)[:, None] * theta[None, :]
    np.testing.assert_allclose(val(c16), np.cos(angles), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(val(s16), np.sin(angles), rtol=1e-5, atol=1e-5)
    differs = val(s16)[1:8] != val(layer._sin)[1:8]  # sines: the cosines of tiny angles round to 1
    assert not differs[:, 0].any() and differs[:, 1:].all()
    q = qt(rand((1, 2, 16, 64), "float32"))
    assert [t.shape for t in layer(q, q)] == [[1, 2, 16, 64]] * 2


def test_errors():
    with pytest.raises(ValueError, match=r"^head_dim must be even, got 63$"):
        RoPE(63)
    for rope_type in ("ntk", "yarn"):
        with pytest.raises(ZeroDivisionError):
            RoPE(2, rope_type=rope_type)
    RoPE(2)
    layer = RoPE(2, max_seq_len=4, rope_type="dynamic_ntk")
    q = qt(rand((1, 1, 4, 2), "float32"))
    layer(q, q)
    with pytest.raises(ZeroDivisionError):
        layer(qt(rand((1, 1, 5, 2), "float32")), qt(rand((1, 1, 5, 2), "float32")))
    q = qt(rand((1, 1, 20, 4), "float32"))
    with pytest.raises(ValueError, match=r"cos 2D shape must be \(seq_len, half\)=\(20,2\), got \[16, 2\]"):
        RoPE(4, max_seq_len=16)(q, q)
    for kwargs, name in (({"rope_type": None}, "rope_type"), ({"head_dim": "64"}, "head_dim"),
                         ({"base": "e"}, "base")):
        with pytest.raises(TypeError, match=name):
            RoPE(**{"head_dim": 64, **kwargs})
