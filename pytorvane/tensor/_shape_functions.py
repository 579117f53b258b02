"""Module-level shape functions: reshaping, axis order, broadcasting, narrowing,
splitting and top-k, and the packed form of variable-length sequences.

Like the other tensor functions, each normalises its declared arguments and
hands the work to ``global_backend``, read from this module's namespace at
each call; ``split`` and ``chunk`` cut with ``narrow``. The tensor module
re-exports everything listed in ``__all__``.
"""

from __future__ import annotations

from typing import List, Tuple, Union

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.tensor.utils import maybe_wrap_dim
from pytorvane.types import _shape_type, _size_type
from pytorvane.utils._args import api_functions, as_int, check_exact

__all__ = [
    "reshape", "view", "flatten", "squeeze", "unsqueeze", "permute", "transpose", "_padding_tranpose_dims",
    "swapaxis", "swapaxes", "moveaxis", "tile", "broadcast_to", "astype", "flip", "roll",
    "narrow", "slice_in_dim", "topk", "topK", "argtopk", "argtopK",
    "split", "chunk", "concatenate", "cat", "stack", "hstack", "vstack", "block_diag", "PackedSequence",
]


# ---------------------------------------------------------------------------
# Shape and axis order


def view(t, shape: _size_type):
    """A tensor sharing the data of ``t``, seen in ``shape`` (``t``'s own ``view``)."""
    return t.view(shape)


def _padding_tranpose_dims(origin_dim: _shape_type, target_dim: _shape_type):
    """The permutation ``target_dim`` when it names every axis of ``origin_dim``;
    for two axes, ``origin_dim`` with those two interchanged."""
    if len(origin_dim) == len(target_dim):
        return target_dim
    assert len(target_dim) < len(origin_dim)
    assert len(target_dim) == 2
    rlt_dim = list(origin_dim)
    rlt_dim[target_dim[0]] = target_dim[1]
    rlt_dim[target_dim[1]] = target_dim[0]
    return rlt_dim


def transpose(t, dim: Union[_size_type, None, np.ndarray] = None):
    """``t`` with its axes reversed (``dim`` None), in the order ``dim`` (all
    axes), or with the two axes of ``dim`` interchanged."""
    ndim = t.ndim
    if dim is None:
        dim = list(range(ndim - 1, -1, -1))
    else:
        dim = _padding_tranpose_dims(list(range(ndim)), [maybe_wrap_dim(s, ndim) for s in dim])
    return global_backend.permute(t, dim)


# ---------------------------------------------------------------------------
# Splitting


def _axis_length(input, dim):
    return input.shape[maybe_wrap_dim(dim, input.ndim)]


def _cut(input, dim, length, size):
    """Consecutive ``narrow`` slices of ``size`` along ``dim``, the last one
    shorter when ``length`` is not a multiple of ``size``."""
    full_chunks, tail_chunk_size = divmod(length, size)
    slices = [narrow(input, dim, i * size, size) for i in range(full_chunks)]
    if tail_chunk_size != 0:
        slices.append(narrow(input, dim, full_chunks * size, tail_chunk_size))
    return tuple(slices)


def split(input, split_size_or_sections: Union[int, List[int], Tuple[int, ...]], dim: int = 0):
    """Slices of ``input`` along ``dim``: each ``split_size_or_sections`` long
    (the last one shorter), or one slice per listed size."""
    dim = as_int(dim, "dim")
    length = _axis_length(input, dim)
    if isinstance(split_size_or_sections, int):
        assert split_size_or_sections > 0
        return _cut(input, dim, length, split_size_or_sections)
    sizes = tuple(split_size_or_sections)
    split_size_sum = 0
    for ss in sizes:
        assert ss > 0
        split_size_sum += ss
    assert split_size_sum == length, (
        "split_with_sizes expects split_sizes to sum == " + str(length) + ", got " + str(split_size_sum) + ".")
    slices = []
    start_idx = 0
    for ss in sizes:
        slices.append(narrow(input, dim, start_idx, ss))
        start_idx += ss
    return tuple(slices)


def chunk(input, chunks: int, dim: int = 0):
    """At most ``chunks`` slices of ``input`` along ``dim``, all of one length
    but a shorter last one; none for an empty axis."""
    chunks = as_int(chunks, "chunks")
    dim = as_int(dim, "dim")
    length = _axis_length(input, dim)
    chunk_size = -(-length // chunks)  # ceiling of length / chunks
    if chunk_size == 0:
        return ()
    return _cut(input, dim, length, chunk_size)


# ---------------------------------------------------------------------------
# Joining


def concatenate(args, dim: int = 0):
    """The tensors of ``args`` joined along the existing axis ``dim``."""
    dim = as_int(dim, "dim")
    assert len(args) > 0
    return global_backend.cat(args, dim)


def cat(args, dim: int = 0):
    """Alias of ``concatenate``."""
    return concatenate(args, dim)


def hstack(arrs):
    """Column-wise join: along axis 0 when the first tensor is 1-D, else axis 1."""
    return concatenate(arrs, 0 if len(arrs) and arrs[0].ndim == 1 else 1)


def vstack(arrs):
    """Row-wise join of tensors of at least two axes."""
    for a in arrs:
        assert a.ndim > 1, "vstack requires arrs at least 2dim."
    return concatenate(arrs, 0)


def block_diag(tensors: List[QTensor]):
    """The block-diagonal matrix of 1-D (taken as one row) and 2-D tensors;
    the zero blocks take the first tensor's dtype and device."""
    from pytorvane.tensor.tensor import zeros

    check_exact(tensors, list, "tensors")
    ddtype, ddevice = tensors[0].dtype, tensors[0].device
    for t in tensors:
        assert 1 <= t.ndim <= 2, "all tensors must be 1D or 2D"
    blocks = [t.reshape((1, t.numel())) if t.ndim == 1 else t for t in tensors]
    rsizes = [b.shape[0] for b in blocks]
    csizes = [b.shape[1] for b in blocks]

    def row(i):
        return hstack([blocks[j] if j == i else zeros((rsizes[i], csizes[j]), ddevice, ddtype)
                       for j in range(len(blocks))])

    result = row(0)
    for i in range(1, len(blocks)):
        result = vstack([result, row(i)])
    return result


# ---------------------------------------------------------------------------
# Packed sequences


class PackedSequence:
    """A packed batch of variable-length sequences for the recurrent layers: the valid time steps of all
    sequences, time-major in sorted batch order (``data``), the number of sequences still running at each step
    (``batch_sizes``), and the permutation into sorted order and back (``sort_indice``, ``unsorted_indice``; None
    when the batch came sorted)."""
    # A class of the tensor module, which re-exports it.
    __module__ = "pytorvane.tensor.tensor"

    def __init__(self, data, batch_sizes, sort_indice, unsorted_indice):
        self.data = data
        self.batch_sizes = batch_sizes
        self.sorted_indice = sort_indice
        self.unsorted_indice = unsorted_indice


# ---------------------------------------------------------------------------
# Forwarders

# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
def topk(t, k: int, dim: int = -1, if_descent: bool = True):
    """The ``k`` largest (smallest unless ``if_descent``) values of ``t`` along ``dim``. Raises when ``k`` exceeds
    the axis."""
    return global_backend.topk(t, as_int(k, "k"), as_int(dim, "dim"), True if if_descent else False)

topK = topk


def argtopk(t, k: int, dim: int = -1, if_descent: bool = True):
    """The indices of the ``k`` largest (smallest unless ``if_descent``) values of ``t`` along ``dim``."""
    return global_backend.argtopk(t, as_int(k, "k"), as_int(dim, "dim"), True if if_descent else False)

argtopK = argtopk


def reshape(t, shape):
    """``t`` with the shape ``shape`` (one -1 inferred), a view when the layout allows. Raises ValueError when the
    sizes differ."""
    return global_backend.reshape(t, shape)


def flatten(t, start: int = 0, end: int = -1):
    """``t`` with its axes ``start`` to ``end`` merged into one. Raises IndexError for an axis out of range."""
    return global_backend.flatten(t, as_int(start, "start"), as_int(end, "end"))


def squeeze(t, dim: Union[List[int], Tuple[int, ...], int, None] = None):
    """``t`` without its axes of size 1 (only those of ``dim`` when given). Raises IndexError for an axis out of
    range."""
    return global_backend.squeeze(t, dim)


def unsqueeze(t, dim: int = 0):
    """``t`` with a new axis of size 1 at ``dim``. Raises IndexError for an axis out of range."""
    return global_backend.unsqueeze(t, as_int(dim, "dim"))


def swapaxis(t, dim1: int, dim2: int):
    """``t`` with the axes ``dim1`` and ``dim2`` exchanged, a view. Raises IndexError for an axis out of range."""
    return global_backend.swapaxis(t, as_int(dim1, "dim1"), as_int(dim2, "dim2"))

swapaxes = swapaxis


def permute(t, dim: _size_type):
    """``t`` with its axes in the order ``dim``, a view. Raises ValueError for an order that does not fit ``t``."""
    return global_backend.permute(t, dim)


def moveaxis(t, src: _size_type, dst: _size_type):
    """``t`` with the axes ``src`` moved to the positions ``dst``. Raises IndexError for an axis out of range."""
    return global_backend.moveaxis(t, src, dst)


def flip(t, flip_dims: _size_type):
    """``t`` with its entries reversed along every axis of ``flip_dims``."""
    return global_backend.flip(t, flip_dims)


def roll(self, shifts, dims):
    """``self`` shifted circularly by ``shifts`` along ``dims`` (each an int or
    one shift per axis)."""
    return global_backend.roll(self, shifts, dims)


def tile(t, reps: Union[List[int], Tuple[int, ...]]):
    """``t`` repeated ``reps`` times along each axis."""
    return global_backend.tile(t, reps)


def narrow(input, dim: int, start: int, length: int):
    """The slice ``start`` .. ``start + length - 1`` of ``input`` along ``dim``, a view. Raises IndexError for an
    axis out of range."""
    return global_backend.narrow(input, as_int(dim, "dim"), as_int(start, "start"), as_int(length, "length"))

slice_in_dim = narrow


def broadcast_to(t, ref: _size_type):
    """``t`` broadcast to the shape ``ref``. Raises ValueError when the shapes do not broadcast."""
    return global_backend.broadcast_to(t, ref)


def stack(QTensors, dim: int = 0):
    """The tensors, all of one shape, joined along a new axis at ``dim``."""
    return global_backend.stack(QTensors, as_int(dim, "dim"))


def astype(t1, dtype):
    """``t1`` converted to the dtype ``dtype`` (a dtype code), a new tensor."""
    return global_backend.astype(t1, dtype)
# ---- end of generated code


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
