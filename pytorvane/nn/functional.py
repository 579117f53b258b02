"""Functional forms of layer computations: each function hands its operands
to one operation of the active backend (looked up at every call, so a
backend switch takes effect at once). Also re-exports the token samplers."""

from pytorvane.backends import check_not_default_backend, get_backend, global_backend  # noqa: F401
from pytorvane.tensor import mul, randu, to_tensor, where, zeros  # noqa: F401
from pytorvane.dtype import kfloat32
from pytorvane.nn._sampling import (  # noqa: F401
    top_k_top_p_sampling_from_logits,
    top_k_top_p_sampling_from_probs,
    top_p_sampling_from_probs,
    top_k_sampling_from_probs,
    min_p_sampling_from_probs,
)
from pytorvane.utils._args import as_float


def adaptive_avg_pool2d(x, size):
    """Average pooling of the last two axes of (batch, channels, height,
    width) to exactly ``size`` (an integer n: n x n, or a pair)."""
    return global_backend.adaptive_avg_pool2d(x, size)


def linear(x, w, b):
    """x @ w^T + b over the last axis of ``x``; ``w`` is (out, in), ``b``
    (out,) or None."""
    return global_backend.functional_linear(x, w, b)


def softmax(x, dim):
    """Softmax of ``x`` along axis ``dim``."""
    return global_backend.softmax(x, dim)


def dropout(x, p: float = 0.5, training: bool = True):
    p = as_float(p, "p")
    training = bool(training)
    return global_backend.dropout(x, p, training)


def functional_conv2d(x, weight, bias, stride=(1, 1), padding=(0, 0), dilation=(1, 1), groups=1):
    """Applies a 2D convolution over an input image composed of several input planes.

    x: (batch, in_channels, height, width); weight: (out_channels,
    in_channels / group, kh, kw); bias: (out_channels,) or None; stride,
    dilation_rate: pairs; padding: a pair of integers or "valid" / "same";
    group: the number of channel groups (``groups``)."""
    return global_backend.functional_conv2d(x, weight, bias, stride, padding, dilation, groups)


def rope(q, k, cos, sin):
    """Apply Rotary Position Embedding (RoPE) to query and key tensors.

    q: (batch, num_q_heads, seq_len, head_dim); k: (batch, num_kv_heads,
    seq_len, head_dim), head_dim even; cos, sin: (seq_len, head_dim//2) or
    (batch or 1, seq_len, head_dim//2), float32; a leading extent of 1 serves
    every batch entry. Channel i of the head dimension is paired with channel
    i + head_dim//2 (rotate-half pairing): at position s and pair j,
    (a, b) -> (a cos - b sin, a sin + b cos). Every head uses the same angles.
    Returns (out_q, out_k) of the input shapes; gradients reach q, k and
    the tables.

    Example (runs on the CPU)::

        q = randn([2, 8, 16, 64]); k = randn([2, 8, 16, 64])
        cos = randn([16, 32]); sin = randn([16, 32])
        out_q, out_k = rope(q, k, cos, sin)
    """
    if q.ndim != 4:
        raise ValueError("q must be 4D (batch, num_heads, seq_len, head_dim), got shape " + str(q.shape))
    if k.ndim != 4:
        raise ValueError("k must be 4D (batch, num_heads, seq_len, head_dim), got shape " + str(k.shape))
    if q.shape[0] != k.shape[0]:
        raise ValueError("q and k must have same batch size, got " + str(q.shape[0]) + " vs " + str(k.shape[0]))
    if q.shape[2] != k.shape[2]:
        raise ValueError("q and k must have same seq_len, got " + str(q.shape[2]) + " vs " + str(k.shape[2]))
    if q.shape[3] != k.shape[3]:
        raise ValueError("q and k must have same head_dim, got " + str(q.shape[3]) + " vs " + str(k.shape[3]))
    head_dim = q.shape[3]
    if head_dim % 2 != 0:
        raise ValueError("head_dim must be even, got " + str(head_dim))
    half = head_dim // 2
    if cos.dtype is not kfloat32 or sin.dtype is not kfloat32:
        raise ValueError("cos and sin must be float32, got " + str(cos.dtype) + " and " + str(sin.dtype))
    seq_len = q.shape[2]
    if cos.ndim == 2:
        if cos.shape != [seq_len, half]:
            raise ValueError("cos 2D shape must be (seq_len, half)=(" + str(seq_len) + "," + str(half) + "), got "
                             + str(cos.shape))
    elif cos.ndim == 3:
        if cos.shape[0] != 1 and cos.shape[0] != q.shape[0]:
            raise ValueError("cos batch dim must be 1 or match q batch (" + str(q.shape[0]) + "), got "
                             + str(cos.shape[0]))
        if cos.shape[1] != seq_len or cos.shape[2] != half:
            raise ValueError("cos 3D shape must be (1 or batch, seq_len, half)=(" + str(cos.shape[0]) + ","
                             + str(seq_len) + "," + str(half) + "), got " + str(cos.shape))
    else:
        raise ValueError("cos must be 2D or 3D, got ndim=" + str(cos.ndim) + " shape " + str(cos.shape))
    if sin.shape != cos.shape:
        raise ValueError("sin shape " + str(sin.shape) + " must match cos shape " + str(cos.shape))
    return global_backend.rope_forward(q, k, cos, sin)


def fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts):
    """Fused MoE grouped MLP: permute → fc1 → silu*probs → fc2 → unpermute.

    input [num_tokens, hidden_size]; fc1_weight [num_experts, hidden_size,
    ffn_hidden * 2]; fc2_weight [num_experts, ffn_hidden, hidden_size]; probs
    [num_tokens] float32; indices [num_tokens] (or [num_tokens, 1]) int32;
    result [num_tokens, hidden_size]. Documented for CUDA devices; the native
    backend also runs it on the CPU."""
    return global_backend.fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts)


def swiglu(gate, up):
    """SwiGLU activation: SiLU(gate) * up."""
    return global_backend.swiglu(gate, up)


def scaled_softmax(input, scale: float):
    """Fused scale + softmax along the last dimension.

    Equivalent to softmax(input * scale, dim=-1); input [..., sq, sk]."""
    scale = as_float(scale, "scale")
    return global_backend.scaled_softmax(input, scale)


def scaled_masked_softmax(input, mask, scale: float):
    """Fused scale + mask + softmax along the last dimension.

    input [..., sq, sk] (typically [b, np, sq, sk]); mask uint8, broadcastable
    to input, 1 where the position is masked out."""
    scale = as_float(scale, "scale")
    return global_backend.scaled_masked_softmax(input, mask, scale)


def scaled_upper_triang_masked_softmax(input, scale: float):
    """Fused scale + causal (upper-triangular) mask + softmax.

    For self-attention with causal masking: input [attn_batches, sq, sk];
    the positions above the main diagonal are masked out."""
    scale = as_float(scale, "scale")
    return global_backend.scaled_upper_triang_masked_softmax(input, scale)
