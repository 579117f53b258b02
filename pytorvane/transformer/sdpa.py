"""Scaled dot-product attention, softmax(query @ key^T * scale + bias) @ value,
as a function and as the layer ``SDPA``.

The bias is built from a causal flag or a mask: a boolean mask selects the
keys a query row may attend to (false: excluded), a mask of any other dtype
is added to the scores. A query row that may attend to no key at all yields
zeros (and passes zero gradients back) instead of the NaN of a softmax over
nothing but negative infinities.

Calls without dropout on native float32/float64 tensors run on the core's
attention kernel (query rows in blocks: the weights are never held whole;
a boolean mask broadcasting to (L, S) is handed to it as such a mask of bytes);
the others run as the composition of tensor operations below, which the
kernel matches.
"""

import math
import numbers

from pytorvane import _core, nn, tensor
from pytorvane.dtype import kbool, kfloat32, kfloat64
from pytorvane.tensor import QTensor, copy_to_device, dropout, ones, softmax, to_tensor, where, zeros

__all__ = ["scaled_dot_product_attention_pyimpl", "SDPA"]

CoreTensor = _core.Tensor

_NEG_INF = float("-inf")
_attention_kernel = _core.torvane.autograd.attention


def _fits_kernel(query, key, value, dropout_p, scale_factor):
    """Whether the core's attention kernel computes this call: core tensors of
    one float32/float64 dtype with matching shapes, no dropout and a plain
    number as scale. Everything else takes the composition of tensor
    operations below (which reports shapes that do not fit)."""
    if not (type(dropout_p) in (int, float) and dropout_p == 0 and isinstance(scale_factor, numbers.Real)):
        return False
    q, k, v = query.data, key.data, value.data
    if not (type(q) is CoreTensor and type(k) is CoreTensor and type(v) is CoreTensor):
        return False
    dtype = query.dtype
    if dtype not in (kfloat32, kfloat64) or key.dtype != dtype or value.dtype != dtype:
        return False
    qs, ks, vs = q.shape, k.shape, v.shape
    return (len(qs) >= 2 and len(ks) == len(qs) and len(vs) == len(qs) and qs[:-2] == ks[:-2] == vs[:-2]
            and ks[-1] == qs[-1] and vs[-2] == ks[-2])


def _broadcasts_to(shape, target):
    """Whether a tensor of ``shape`` broadcasts to ``target`` without new axes
    in front of it."""
    return len(shape) <= len(target) and all(n in (1, m) for n, m in zip(reversed(shape), reversed(target)))


def _without_dead_rows(attn_bias):
    """(bias, keep): rows of ``attn_bias`` that are -inf throughout are set to 0
    (a finite softmax), and ``keep`` is the 0/1 factor per row that zeroes
    their weights afterwards; keep is None when every row sees some key."""
    if attn_bias.numel() == 0:  # no rows (or no keys): nothing to find, and max refuses empty axes
        return attn_bias, None
    dead = tensor.max(attn_bias, -1, True) == _NEG_INF
    if not tensor.max(dead):  # the common case: one reduction over the bias, nothing else
        return attn_bias, None
    zero = zeros([1], attn_bias.device, attn_bias.dtype)
    return where(dead, zero, attn_bias), where(dead, zero, ones([1], attn_bias.device, attn_bias.dtype))


def scaled_dot_product_attention_pyimpl(query: QTensor, key: QTensor, value: QTensor, attn_mask=None,
                                        dropout_p=0.0, is_causal=False, scale=None):
    """Attention of ``query`` (..., L, E) over ``key`` (..., S, E) and ``value``
    (..., S, Ev); returns (..., L, Ev).

    attn_mask: boolean, broadcastable to (L, S), true where a query may attend
    to a key; or any other dtype, added to the scores (broadcasting). It must
    not be combined with ``is_causal`` (row i sees keys 0..i, the triangle
    anchored at the top-left corner also when L != S). scale: the factor of
    the scores, 1/sqrt(E) when None. dropout_p: dropout of the attention
    weights, applied whenever it is above 0 (the caller decides about
    training)."""
    assert query.device == key.device, "query.device != key.device"
    assert query.device == value.device, "query.device != value.device"
    L, S = query.dim(-2), key.dim(-2)
    scale_factor = 1 / math.sqrt(query.dim(-1)) if scale is None else scale
    fused = _fits_kernel(query, key, value, dropout_p, scale_factor)
    if fused and attn_mask is None:
        return to_tensor(_attention_kernel(query.data, key.data, value.data, CoreTensor(), bool(is_causal),
                                           float(scale_factor)))
    if (fused and attn_mask is not None and not is_causal and attn_mask.dtype == kbool
            and attn_mask.device == query.device and type(attn_mask.data) is CoreTensor
            and _broadcasts_to(attn_mask.shape, [L, S])):
        # the kernel reads the mask itself, a byte per score: no (L, S) bias is built
        if attn_mask.shape != [L, S]:
            attn_mask = tensor.broadcast_to(attn_mask, [L, S])
        return to_tensor(_attention_kernel(query.data, key.data, value.data, attn_mask.data, False,
                                           float(scale_factor)))
    attn_bias = zeros((L, S), device=query.device, dtype=query.dtype)
    if is_causal:
        assert attn_mask is None
        temp_mask = ones((L, S), device=query.device, dtype=kbool).tril(diagonal=0)
        attn_bias.masked_fill_(temp_mask.logical_not(), _NEG_INF)
    keep = None
    if attn_mask is not None:
        if query.device != attn_mask.device:
            attn_mask = copy_to_device(attn_mask, query.device)
        assert query.device == attn_mask.device, "query.device != attn_mask.device"
        if attn_mask.dtype == kbool:
            attn_bias.masked_fill_(attn_mask.logical_not(), _NEG_INF)
        else:
            attn_bias = attn_bias + attn_mask
        if fused and attn_bias.shape == [L, S] and not attn_bias.requires_grad:
            return to_tensor(_attention_kernel(query.data, key.data, value.data, attn_bias.data, False,
                                               float(scale_factor)))
        attn_bias, keep = _without_dead_rows(attn_bias)
    attn_weight = (query @ key.transpose((-2, -1))) * scale_factor
    attn_weight = attn_weight + attn_bias
    attn_weight = softmax(attn_weight, dim=-1)
    if keep is not None:
        attn_weight = attn_weight * keep
    attn_weight = dropout(attn_weight, dropout_p, training=True)
    return attn_weight @ value


class SDPA(nn.Module):
    """Scaled dot-product attention as a layer: the options are stored at
    construction and read at every call; dropout applies only in training
    mode."""

    def __init__(self, attn_mask=None, dropout_p=0.0, scale=None, is_causal=False):
        super().__init__()
        self.attn_mask = attn_mask
        self.dropout_p = dropout_p
        self.scale = scale
        self.is_causal = is_causal

    def forward(self, query: "tensor.QTensor", key: "tensor.QTensor", value: "tensor.QTensor"):
        dropout_p = self.dropout_p if self.train_mode else 0.0
        return scaled_dot_product_attention_pyimpl(query, key, value, self.attn_mask, dropout_p, self.is_causal,
                                                   self.scale)
