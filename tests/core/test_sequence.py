"""Packed sequences and the LSTM cell against torch, rotary embedding against
a numpy reference (rotate-half pairing: i with i + D/2), mixture of experts
against a torch composition."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch.nn.utils import rnn

from helpers import _core, ad, check_grads, core, rand, tt, tval, val

# ---- pack / pad ------------------------------------------------------------------------

PACK_CASES = [([4, 2, 1], (3,)), ([3, 3], ()), ([5], (2, 2)), ([2, 2, 1, 1], (4,))]


@pytest.mark.parametrize("lengths,feat", PACK_CASES, ids=str)
@pytest.mark.parametrize("batch_first", [False, True])
def test_pack_padded_sequence(lengths, feat, batch_first):
    T, B = max(lengths) + 1, len(lengths)
    shape = (B, T) + feat if batch_first else (T, B) + feat
    ref = rnn.pack_padded_sequence(tt(rand(shape, "float64", 1)), lengths, batch_first)
    packed, batch_sizes = ad.pack_padded_sequence(core(rand(shape, "float64", 1)), lengths, batch_first)
    assert batch_sizes == ref.batch_sizes.tolist() and all(type(b) is int for b in batch_sizes)
    np.testing.assert_array_equal(val(packed), tval(ref.data))
    check_grads(
        lambda x: ad.pack_padded_sequence(x, lengths, batch_first)[0],
        lambda x: rnn.pack_padded_sequence(x, lengths, batch_first).data,
        [rand(shape, "float64", 2)],
        ["float64"],
    )


@pytest.mark.parametrize("lengths,feat", PACK_CASES, ids=str)
@pytest.mark.parametrize("batch_first", [False, True])
@pytest.mark.parametrize("total_length", [None, 7])
def test_pad_packed_sequence(lengths, feat, batch_first, total_length):
    bs = [sum(1 for n in lengths if n > t) for t in range(max(lengths))]
    data = rand((sum(lengths),) + feat, "float64", 3)
    ref, ref_len = rnn.pad_packed_sequence(
        rnn.PackedSequence(tt(data), torch.tensor(bs)), batch_first, -1.5, total_length
    )
    padded, out_len = ad.pad_packed_sequence(core(data), bs, batch_first, -1.5, total_length)
    np.testing.assert_array_equal(val(padded), tval(ref))
    np.testing.assert_array_equal(np.array(out_len), ref_len.numpy())
    assert list(out_len[[0, -1]]) == [lengths[0], lengths[-1]]  # indexable by a list
    check_grads(
        lambda d: ad.pad_packed_sequence(d, bs, batch_first, 0.0, total_length)[0],
        lambda d: rnn.pad_packed_sequence(rnn.PackedSequence(d, torch.tensor(bs)), batch_first, 0.0, total_length)[0],
        [data],
        ["float64"],
    )


def test_pack_round_trip_with_numpy_lengths_and_integer_data():
    x = np.arange(24, dtype=np.int32).reshape(4, 3, 2)
    lengths = list(np.array([4, 3, 1]))  # numpy integers, as after a numpy sort
    packed, bs = ad.pack_padded_sequence(core(x), lengths, False)
    assert str(packed.dtype) == "int32"
    padded, out_len = ad.pad_packed_sequence(packed, bs, False, 0, None)
    mask = np.arange(4)[:, None] < np.array([4, 3, 1])[None, :]
    np.testing.assert_array_equal(val(padded), np.where(mask[..., None], x, 0))


def test_pack_gradient_is_differentiable_again():
    # the backward of pack is pad (and vice versa), so create_graph works
    x = core(rand((3, 2), "float64", 1), requires_grad=True)
    packed, _ = ad.pack_padded_sequence(x, [3, 1], False)
    ad.backward([packed], [core(np.ones(4))], False, True, [])
    np.testing.assert_array_equal(val(x.grad()), [[1, 1], [1, 0], [1, 0]])


@pytest.mark.parametrize(
    "call,match",
    [
        (lambda: ad.pack_padded_sequence(core(np.zeros((3, 2))), [1, 2], False), "decreasing"),
        (lambda: ad.pack_padded_sequence(core(np.zeros((3, 2))), [4, 2], False), "outside"),
        (lambda: ad.pack_padded_sequence(core(np.zeros((3, 2))), [2, 0], False), "outside"),
        (lambda: ad.pack_padded_sequence(core(np.zeros((3, 2))), [2], False), "lengths for a batch"),
        (lambda: ad.pad_packed_sequence(core(np.zeros(4)), [2, 1], False, 0.0, None), "sum to"),
        (lambda: ad.pad_packed_sequence(core(np.zeros(3)), [1, 2], False, 0.0, None), "non-increasing"),
        (lambda: ad.pad_packed_sequence(core(np.zeros(3)), [2, 1], False, 0.0, 1), "total_length"),
    ],
)
def test_sequence_errors(call, match):
    with pytest.raises(ValueError, match=match):
        call()


# ---- LSTM cell -----------------------------------------------------------------------------


def torch_lstm_cell(ig, hg, c, bi=None, bh=None):
    gates = ig + hg
    if bi is not None:
        gates = gates + bi
    if bh is not None:
        gates = gates + bh
    i, f, g, o = gates.chunk(4, 1)
    c_new = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
    return torch.sigmoid(o) * torch.tanh(c_new), c_new


@pytest.mark.parametrize("B,H", [(3, 5), (1, 4), (32, 256)], ids=str)
@pytest.mark.parametrize("biases", [0, 1, 2])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_fused_lstm_cell(B, H, biases, dtype):
    arrays = [rand((B, 4 * H), dtype, 1), rand((B, 4 * H), dtype, 2), rand((B, H), dtype, 3)]
    arrays += [rand((4 * H,), dtype, 4 + k) for k in range(biases)]

    def pad(xs, empty):
        return list(xs) + [empty] * (5 - len(xs))

    # both outputs are checked: h through the first call, c through a sum with h
    for pick in (0, 1):
        check_grads(
            lambda *xs: ad.fused_lstm_cell_forward(*pad(xs, _core.Tensor()))[pick],
            lambda *xs: torch_lstm_cell(*pad(xs, None))[pick],
            arrays,
            [dtype] * len(arrays),
        )
    # gradients reaching both outputs at once
    cs = [core(a, requires_grad=True) for a in arrays]
    ts = [tt(a, requires_grad=True) for a in arrays]
    h, c = ad.fused_lstm_cell_forward(*pad(cs, _core.Tensor()))
    th, tc = torch_lstm_cell(*pad(ts, None))
    gh, gc = rand((B, H), dtype, 20), rand((B, H), dtype, 21)
    ad.backward([h, c], [core(gh), core(gc)], False, False, [])
    torch.autograd.backward([th, tc], [tt(gh), tt(gc)])
    rt = 1e-4 if dtype == "float32" else 1e-10
    for a, b in zip(cs, ts):
        np.testing.assert_allclose(val(a.grad()), tval(b.grad), rtol=rt, atol=rt)


def test_fused_lstm_cell_errors():
    with pytest.raises(ValueError):
        ad.fused_lstm_cell_forward(core(np.zeros((2, 8))), core(np.zeros((2, 8))), core(np.zeros((2, 3))),
                                   _core.Tensor(), _core.Tensor())
    with pytest.raises(ValueError, match="b_ih"):
        ad.fused_lstm_cell_forward(core(np.zeros((2, 8))), core(np.zeros((2, 8))), core(np.zeros((2, 2))),
                                   core(np.zeros(7)), _core.Tensor())
    with pytest.raises(TypeError):
        ad.fused_lstm_cell_forward(core(np.zeros((2, 8), np.int64)), core(np.zeros((2, 8))), core(np.zeros((2, 2))),
                                   _core.Tensor(), _core.Tensor())


# ---- rotary embedding -------------------------------------------------------------------------


def np_rope(x, cos, sin):
    """Rotate-half pairing: (x[i], x[i + D/2]) rotated by angle column i."""
    h = x.shape[-1] // 2
    if cos.ndim == 3:  # [B, S, h] -> [B, 1, S, h]
        cos, sin = cos[:, None], sin[:, None]
    x1, x2 = x[..., :h], x[..., h:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)


def torch_rope(q, k, cos, sin):
    def rot(x):
        h = x.shape[-1] // 2
        c, s = (cos[:, None], sin[:, None]) if cos.dim() == 3 else (cos, sin)
        x1, x2 = x[..., :h], x[..., h:]
        return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)

    return rot(q), rot(k)


@pytest.mark.parametrize("batched_angles", [False, True])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_rope_against_numpy_and_torch(batched_angles, dtype):
    B, Nq, Nk, S, D = 2, 3, 1, 5, 8
    q, k = rand((B, Nq, S, D), dtype, 1), rand((B, Nk, S, D), dtype, 2)
    ashape = (B, S, D // 2) if batched_angles else (S, D // 2)
    theta = rand(ashape, "float64", 3)
    cos, sin = np.cos(theta).astype(np.float32), np.sin(theta).astype(np.float32)
    oq, ok = ad.rope(core(q), core(k), core(cos), core(sin))
    rt = 1e-6 if dtype == "float32" else 1e-7
    np.testing.assert_allclose(val(oq), np_rope(q, cos, sin), rtol=rt, atol=rt)
    np.testing.assert_allclose(val(ok), np_rope(k, cos, sin), rtol=rt, atol=rt)
    # gradients w.r.t. q, k and the angle tables, both outputs seeded
    arrays = [q, k, cos.astype(dtype), sin.astype(dtype)]
    cs = [core(a, requires_grad=True) for a in arrays]
    ts = [tt(a, requires_grad=True) for a in arrays]
    gq, gk = rand(q.shape, dtype, 4), rand(k.shape, dtype, 5)
    ad.backward(list(ad.rope(*cs)), [core(gq), core(gk)], False, False, [])
    torch.autograd.backward(list(torch_rope(*ts)), [tt(gq), tt(gk)])
    for a, b in zip(cs, ts):
        np.testing.assert_allclose(val(a.grad()), tval(b.grad), rtol=rt * 10, atol=rt * 10)


def test_rope_errors():
    q = core(rand((1, 2, 3, 4), "float32"))
    with pytest.raises(ValueError, match="cos and sin"):
        ad.rope(q, q, core(np.ones((3, 4), np.float32)), core(np.ones((3, 4), np.float32)))
    with pytest.raises(ValueError):
        ad.rope(q, core(rand((1, 2, 3, 6), "float32")), core(np.ones((3, 2), np.float32)),
                core(np.ones((3, 2), np.float32)))


# ---- mixture of experts --------------------------------------------------------------------------


def torch_moe(x, fc1, fc2, probs, indices):
    out = torch.zeros_like(x)
    for t in range(x.shape[0]):
        for k in range(indices.shape[1]):
            e = int(indices[t, k])
            a, b = (x[t] @ fc1[e]).chunk(2)
            p = probs[t] if probs.dim() == 1 else probs[t, k]
            out = out.index_add(0, torch.tensor([t]), ((F.silu(a) * b * p) @ fc2[e])[None])
    return out


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("per_choice", [False, True])
def test_fused_moe(n, per_choice):
    T, H, F_, E = 6, 4, 3, 3
    rng = np.random.default_rng(1)
    indices = np.stack([rng.permutation(E)[:n] for _ in range(T)]).astype(np.int32)
    indices[0] = indices[1]  # some experts get several tokens, maybe one gets none
    probs = rng.random((T, n) if per_choice else (T,)).astype(np.float64)
    ic, it = core(indices), torch.tensor(indices)
    check_grads(
        lambda x, w1, w2, p: ad.fused_moe(x, w1, w2, p, ic, E),
        lambda x, w1, w2, p: torch_moe(x, w1, w2, p, it),
        [rand((T, H), "float64", 2), rand((E, H, 2 * F_), "float64", 3), rand((E, F_, H), "float64", 4), probs],
        ["float64"] * 4,
    )


def test_fused_moe_float32_and_errors():
    T, H, F_, E = 4, 3, 2, 2
    x, w1, w2 = rand((T, H), "float32", 1), rand((E, H, 2 * F_), "float32", 2), rand((E, F_, H), "float32", 3)
    p, idx = np.ones(T, np.float32), np.array([[0], [1], [1], [0]], np.int32)
    out = ad.fused_moe(core(x), core(w1), core(w2), core(p), core(idx), E)
    ref = torch_moe(tt(x), tt(w1), tt(w2), tt(p), torch.tensor(idx))
    np.testing.assert_allclose(val(out), tval(ref), rtol=1e-5, atol=1e-5)
    with pytest.raises(IndexError):
        ad.fused_moe(core(x), core(w1), core(w2), core(p), core(idx + 1), E)
    with pytest.raises(ValueError):
        ad.fused_moe(core(x), core(w1), core(w2), core(p), core(idx), 3)
