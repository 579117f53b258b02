"""Rotary position embedding layer ``RoPE``: cosine and sine tables of
position x frequency, built once, handed with query and key to the
functional ``rope``.

Frequency schemes (``rope_type``): "standard" theta_j = base^(-2j/d); "ntk"
the same ladder with base * scale_factor^(d/(d-2)); "dynamic_ntk" the
standard ladder, rescaled at call time for sequences beyond
``original_max_seq_len``; "yarn" a linear blend in j from the standard to the
NTK ladder between the two correction dimensions. Any other name is
"standard".
"""

import math
from typing import Optional, Tuple

from pytorvane.backends import global_backend  # noqa: F401  (rebound by set_backend like every layer module)
from pytorvane.nn.module import Module
from pytorvane.tensor import QTensor, arange, cos, sin
from pytorvane.dtype import kfloat32
from pytorvane.utils._args import as_float, as_int, as_optional_int, check_exact

__all__ = ["RoPE"]


def _angles(theta, seq_len):
    """The (seq_len, len(theta)) table of position x frequency."""
    m = arange(0, seq_len, dtype=kfloat32)
    return m.reshape((-1, 1)) * theta.reshape((1, -1))


def _ladder(base, exponent):
    """1 / base^exponent, elementwise over the float32 exponent vector."""
    return 1.0 / (base ** exponent)


class RoPE(Module):
    """Rotary position embedding of queries (batch, heads, seq_len, head_dim)
    and keys (batch, kv_heads, seq_len, head_dim). The tables cover
    ``max_seq_len`` positions and stay on the CPU; a GPU query gets copies."""

    def __init__(self, head_dim: int, max_seq_len: int = 2048, base: float = 10000.0, rope_type: str = "standard",
                 scale_factor: float = 4.0, original_max_seq_len: Optional[int] = None, beta_fast: float = 32.0,
                 beta_slow: float = 1.0):
        head_dim = as_int(head_dim, "head_dim")
        max_seq_len = as_int(max_seq_len, "max_seq_len")
        base = as_float(base, "base")
        rope_type = check_exact(rope_type, str, "rope_type")
        scale_factor = as_float(scale_factor, "scale_factor")
        original_max_seq_len = as_optional_int(original_max_seq_len, "original_max_seq_len")
        beta_fast = as_float(beta_fast, "beta_fast")
        beta_slow = as_float(beta_slow, "beta_slow")
        super().__init__()
        if head_dim % 2 != 0:
            raise ValueError("head_dim must be even, got " + str(head_dim))
        self.head_dim = head_dim
        self.max_seq_len = max_seq_len
        self.base = base
        self.rope_type = rope_type
        self.scale_factor = scale_factor
        self.original_max_seq_len = original_max_seq_len if original_max_seq_len else max_seq_len
        self.beta_fast = beta_fast
        self.beta_slow = beta_slow
        self.half_dim = head_dim // 2
        cos_table, sin_table = self._precompute_freqs(max_seq_len)
        self._cos = cos_table
        self._sin = sin_table
        self._cos.requires_grad = False
        self._sin.requires_grad = False

    def extra_repr(self) -> str:
        return f"{self.head_dim}, max_seq_len={self.max_seq_len}, base={self.base}, rope_type={self.rope_type!r}"

    def _compute_theta(self):
        """The frequency of each channel pair, a float32 vector of half_dim."""
        d, b, s = self.head_dim, self.base, self.scale_factor
        j = arange(0, self.half_dim, dtype=kfloat32)
        exponent = 2.0 * j / d
        if self.rope_type == "ntk":
            return _ladder(b * s ** (d / (d - 2)), exponent)
        if self.rope_type == "yarn":
            def find_correction_dim(num_rot, dim, base, max_len):
                # pair index whose frequency turns num_rot times over max_len positions
                return dim * math.log(max_len / (num_rot * 2 * math.pi)) / (2 * math.log(base))

            c_fast = find_correction_dim(self.beta_fast, d, b, self.original_max_seq_len)
            c_slow = find_correction_dim(self.beta_slow, d, b, self.original_max_seq_len)
            ramp = ((j - c_fast) / ((c_slow - c_fast) + 1e-8)).clamp(0, 1)
            ntk_base = b * s ** (d / (d - 2))
            return ramp * _ladder(ntk_base, exponent) + (1 - ramp) * _ladder(b, exponent)
        return _ladder(b, exponent)  # "standard", "dynamic_ntk" and any other name

    def _precompute_freqs(self, seq_len: int):
        seq_len = as_int(seq_len, "seq_len")
        angles = _angles(self._compute_theta(), seq_len)
        return cos(angles), sin(angles)

    def _dynamic_cos_sin(self, seq_len: int):
        """Tables for a sequence of seq_len positions: the cached rows, or, for
        "dynamic_ntk" beyond the original context, fresh tables with the base
        rescaled by the length ratio."""
        seq_len = as_int(seq_len, "seq_len")
        if self.rope_type == "dynamic_ntk" and seq_len > self.original_max_seq_len:
            d = self.head_dim
            scale = seq_len / self.original_max_seq_len
            ntk_base = self.base * scale ** (d / (d - 2))
            j = arange(0, self.half_dim, dtype=kfloat32)
            angles = _angles(_ladder(ntk_base, 2.0 * j / d), seq_len)
            return cos(angles), sin(angles)
        return self._cos[:seq_len], self._sin[:seq_len]

    def forward(self, q, k) -> Tuple[QTensor, QTensor]:
        from pytorvane.nn.functional import rope  # late: loading the layer does not load the functional API

        seq_len = q.shape[2]
        cos_slice, sin_slice = self._dynamic_cos_sin(seq_len)
        if q.isGPU():
            cos_slice = cos_slice.to(q.device)
            sin_slice = sin_slice.to(q.device)
        return rope(q, k, cos_slice, sin_slice)
