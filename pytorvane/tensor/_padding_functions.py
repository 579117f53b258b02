"""Module-level padding functions: constant padding of trailing axes, the
two-axis padding of image batches, and the conversions between padded
batches of variable-length sequences and their packed form.

``pad`` and the sequence functions hand the work to ``global_backend``, read
from this module's namespace at each call; ``pad2d`` is composed of ``full``
and item assignment. The tensor module re-exports everything listed in
``__all__``.
"""

from __future__ import annotations

from typing import List, Union

from pytorvane.backends import global_backend
from pytorvane.tensor._functions import full
from pytorvane.tensor._shape_functions import PackedSequence
from pytorvane.utils._args import api_functions, as_optional_int, check_exact

__all__ = ["pad", "pad2d", "pad_sequence", "pack_pad_sequence", "pad_packed_sequence"]

_PAD2D_LENGTH = ("Only support pad of last two dimension with "
                 "(padding_left, padding_right, padding_top,padding_bottom).")


def _kept_and_placed(length, before, after):
    """For one padded axis: the slice of the input that survives (a negative
    amount crops that side) and the slice of the result that receives it."""
    first = -before if before < 0 else 0
    last = length + after if after < 0 else length
    start = before if before > 0 else 0
    return slice(first, last), slice(start, start + max(last - first, 0))


def pad2d(t, pad_list, value=0):
    """``t`` of axes [b, c, w, h] with ``pad_list`` = (before w, after w,
    before h, after h) entries of ``value`` added on axes 2 and 3; negative
    amounts crop that side instead."""
    if t.ndim != 4:
        raise ValueError("Only support 4d input of [b,c,w,h]")
    if len(pad_list) < 4:
        raise ValueError(_PAD2D_LENGTH)
    if not all(isinstance(amount, int) for amount in pad_list[:4]):
        raise ValueError("Only support integer padding")
    if len(pad_list) > 4:
        raise ValueError(_PAD2D_LENGTH)
    shape = t.shape
    out_w = shape[2] + pad_list[0] + pad_list[1]
    out_h = shape[3] + pad_list[2] + pad_list[3]
    if out_w <= 0 or out_h <= 0:
        raise ValueError("target length must >0")

    data = full([shape[0], shape[1], out_w, out_h], value, t.device, t.dtype)
    data.requires_grad = t.requires_grad
    kept_w, placed_w = _kept_and_placed(shape[2], pad_list[0], pad_list[1])
    kept_h, placed_h = _kept_and_placed(shape[3], pad_list[2], pad_list[3])
    if placed_w.stop > placed_w.start and placed_h.stop > placed_h.start:
        whole = slice(None)
        source = t if kept_w == slice(0, shape[2]) and kept_h == slice(0, shape[3]) else t[whole, whole, kept_w, kept_h]
        data[whole, whole, placed_w, placed_h] = source
    return data


def pad_sequence(qtensor_list: List[QTensor], batch_first: bool = False, padding_value: Union[int, float] = 0):
    """The tensors [L_i, *] of the list stacked into [T, B, *] ([B, T, *] when
    ``batch_first``), positions beyond a sequence's end set to ``padding_value``."""
    batch_first = bool(batch_first)
    check_exact(qtensor_list, list, "qtensor_list")
    return global_backend.pad_sequence(qtensor_list, batch_first, padding_value)


def pack_pad_sequence(input, lengths: List[int], batch_first: bool = False, enforce_sorted: bool = True):
    """The padded batch ``input`` with the sequence ``lengths`` as a ``PackedSequence``."""
    batch_first = bool(batch_first)
    enforce_sorted = bool(enforce_sorted)
    check_exact(lengths, list, "lengths")
    data, batch_sizes, sorted_indice, unsorted_indice = global_backend.pack_padded_sequence(
        input, lengths, batch_first, enforce_sorted)
    return PackedSequence(data, batch_sizes, sorted_indice, unsorted_indice)


def pad_packed_sequence(sequence: PackedSequence, batch_first: bool = False,
                        padding_value: Union[float, int] = 0, total_length: Union[None, int] = None):
    """(padded batch, lengths) of a ``PackedSequence``, in the caller's batch
    order; ``total_length`` fixes the number of time steps."""
    batch_first = bool(batch_first)
    total_length = as_optional_int(total_length, "total_length")
    padded, lengths = global_backend.pad_packed_sequence(
        sequence.data, sequence.batch_sizes, sequence.sorted_indice, sequence.unsorted_indice,
        batch_first, padding_value, total_length)
    return (padded, lengths)


# ---------------------------------------------------------------------------
# Forwarders

# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
def pad(t, pad, value=0):
    """``t`` surrounded by ``value``: ``pad`` holds (before, after) amounts
    for the last axis, then for the axis before it, and so on."""
    return global_backend.pad(t, pad, value)
# ---- end of generated code


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
