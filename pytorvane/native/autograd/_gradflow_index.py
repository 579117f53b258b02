"""Numpy-style item access of the native autograd backend.

``IndexingOps`` holds the indexing operations as static methods; the backend
class in ``_gradflow_impl`` adopts every one of them under the same name and
re-exports the module-level helpers named in ``__all__``.

Three roads lead to the native core:

- Basic keys (integers and slices) become an index-string list, one text per
  leading axis, read or written by one call of ``select_ndim`` or
  ``set_select_ndim``.
- Advanced keys (index tensors, lists, boolean masks, mixed with integers,
  slices, None and one Ellipsis) are normalised on the host, turned into one
  ``kint32`` index tensor per leading axis, all broadcast to one shape in
  numpy's result order, and stacked into the plan of one gather
  (``adv_indexing_helper``) or scatter (``set_adv_indexing_helper``).
- A boolean mask of the tensor's full shape, on a tensor of two or more axes,
  goes straight to the mask kernels.

Every kernel is differentiable in the core, which records the graph; nothing
here loops over tensor elements.
"""

from __future__ import annotations

from typing import List

import numpy as np

from pytorvane import _core
from pytorvane.dtype import kint32
from pytorvane.native.autograd._gradflow_arith import _broadcast_shapes
from pytorvane.native.autograd._gradflow_elementwise import ElementwiseOps
from pytorvane.native.utils import bind_on_first_call, tensor_class
from pytorvane.native.utils import _parse_slice_string, maybe_wrap_dim
from pytorvane.utils._args import as_int, check_exact

torvane_ad = _core.torvane.autograd
CoreTensor = _core.Tensor
py_slice = slice

# Values that value preparation materialises with ``full``.
numeric_types = (float, int, np.generic)

_FULL_SLICE = py_slice(None, None, None)

# Integer positions: Python integers (booleans included) and numpy integer scalars.
_integer_types = (int, np.integer)

__all__ = [
    "IndexingOps",
    "bool_mask_select_set",
    "bool_mask_select",
    "_get_indices_for_adv_indexing",
    "_getitem_with_qtensor_as_index",
    "_is_advanced_index",
    "_get_bdshape_for_slice",
    "_broadcast_advanced_indices_torvane",
    "_advanced_index_to_array_torvane",
    "_fun_prepare_value_nd",
    "_fun_get_oshape_of_gather_nd_op",
    "_fun_new_axes_after_advanced_indexing",
    "_drop_slice_none_at_end",
    "_getitem_with_qtensor_in_index",
    "_setitem_with_qtensor_as_index",
    "_setitem_with_qtensor_in_index",
    "_just_if_advance_index",
    "_process_select_with_basic_indexings",
    "_just_item",
    "_process_set_select_with_basic_indexings",
]


# The tensor package imports the backend, which imports this module: its
# functions are bound on their first call, its class and the backend class on
# their first use, since an import statement in every item access costs a
# package import each time.
to_tensor = bind_on_first_call(globals(), "to_tensor")
broadcast_to = bind_on_first_call(globals(), "broadcast_to")
full = bind_on_first_call(globals(), "full")
reshape = bind_on_first_call(globals(), "reshape")
squeeze = bind_on_first_call(globals(), "squeeze")
_tensor_class = tensor_class


def _positions(start, stop, step, device):
    """The ``kint32`` range start:stop:step, built on the native core whatever
    backend is active."""
    return to_tensor(CoreTensor.arange(start, stop, step, device, kint32))


# ---- index-string lists ------------------------------------------------------------------

def _read_texts(t, texts, not_basic_index):
    return to_tensor(torvane_ad.select_ndim(t.data, texts, not_basic_index))


def _comma_list(values):
    """The comma-list text of positions: every value followed by ","."""
    return "".join(map("{},".format, values))


def _positions_as_ints(index_tensor):
    # Floating positions are truncated toward zero.
    return _comma_list(index_tensor.to_numpy().ravel().astype(np.int64).tolist())


def _positions_as_written(index_tensor):
    return _comma_list(index_tensor.to_numpy().ravel().tolist())


def _index_texts(index, tensor_entry_text):
    """The index-string list of ``index`` (texts, integers and index tensors)
    and whether it holds a comma list; ``tensor_entry_text`` writes a tensor."""
    QTensor = _tensor_class()
    texts = []
    not_basic_index = False
    for entry in index:
        if isinstance(entry, QTensor):
            texts.append(tensor_entry_text(entry))
            not_basic_index = True
        elif isinstance(entry, _integer_types):
            texts.append(str(int(entry)))
        elif isinstance(entry, str):
            texts.append(entry)
            not_basic_index = not_basic_index or "," in entry
        else:
            # Skipping the entry would shift every later entry onto the wrong axis.
            raise TypeError("index entries must be str, int or QTensor, got " + type(entry).__name__)
    return texts, not_basic_index


def _just_item(x_ndim, len_item):
    if len_item > x_ndim:
        raise ValueError("numbers of indexing item " + str(len_item)
                         + " should not more than input dimension " + str(x_ndim))


def _basic_texts(key, x, refusal):
    """The index-string list of a key of integers and slice objects; any other
    entry raises ``refusal(entry)``."""
    _just_item(x.ndim, len(key))
    texts = []
    for axis, entry in enumerate(key):
        if isinstance(entry, py_slice):
            texts.append(_parse_slice_string(x, axis, entry))
        elif isinstance(entry, _integer_types):
            texts.append(str(int(entry)))
        else:
            raise refusal(entry)
    return texts


def _process_select_with_basic_indexings(item, x):
    texts = _basic_texts(item, x, lambda entry: ValueError("only support slice and integar index"))
    return _read_texts(x, texts, False)


def _process_set_select_with_basic_indexings(key, x, value):
    texts = _basic_texts(
        key, x, lambda entry: ValueError("only support slice and integar index, got: " + str(entry)))
    IndexingOps.set_select(x, texts, value)


# ---- advanced keys: normalisation ----------------------------------------------------------

def _host_array(t):
    return (t.CPU() if t.is_cuda else t).to_numpy()


def _mask_position_columns(mask):
    """The positions of the true entries of a boolean tensor, one host array
    per mask axis (numpy's ``nonzero``), so a mask of k axes indexes k axes."""
    positions = _host_array(to_tensor(CoreTensor.nonzero(mask.data)))
    return list(positions.reshape(-1, max(mask.ndim, 1)).T.astype(int))


def _check_mask_extents(item, shape):
    """numpy's IndexError for a boolean mask whose extents differ from those
    of the axes it indexes (a mask of k axes indexes k axes; an ellipsis
    stands for the axes no other entry takes)."""
    QTensor = _tensor_class()

    def axes_taken(entry):
        if entry is None or entry is Ellipsis:
            return 0
        if isinstance(entry, QTensor) and entry.is_bool:
            return max(entry.ndim, 1)
        return 1

    ellipsis_axes = len(shape) - sum(axes_taken(entry) for entry in item)
    axis = 0
    for entry in item:
        if entry is Ellipsis:
            axis += max(ellipsis_axes, 0)
            continue
        if isinstance(entry, QTensor) and entry.is_bool:
            for j, extent in enumerate(entry.shape):
                if axis + j < len(shape) and extent != shape[axis + j]:
                    raise IndexError(
                        "boolean index did not match indexed array along axis {}; size of axis is {} but size of "
                        "corresponding boolean axis is {}".format(axis + j, shape[axis + j], extent))
        axis += axes_taken(entry)


def _check_positions(key_nd, shape):
    """IndexError for an integer position outside its axis, checked on every
    position of the key: a selection left empty by another entry (an empty
    axis or slice) must not let a bad position pass unnoticed."""
    for axis, entry in enumerate(key_nd[:len(shape)]):
        if isinstance(entry, bool) or not isinstance(entry, (int, np.ndarray, list, tuple)):
            continue
        positions = np.asarray(entry)
        if positions.size == 0 or positions.dtype.kind not in "iu":
            continue
        size = shape[axis]
        bad = positions[(positions < -size) | (positions >= size)]
        if bad.size:
            raise IndexError("index {} is out of bounds for dimension {} with size {}".format(
                int(bad.flat[0]), axis, size))


def _just_if_advance_index(item, shape, device):
    """The key ``item`` as a tuple with the ellipsis written out as full slices
    (or full slices added at the end), tensor entries brought to the host as
    integer arrays, and whether it holds an advanced entry."""
    QTensor = _tensor_class()
    _check_mask_extents(item, shape)
    index_list = []
    ell_idx = None
    num_none = 0
    use_advance = False
    for it in item:
        if isinstance(it, QTensor):
            use_advance = True
            if it.is_bool:
                index_list.extend(_mask_position_columns(it))
            else:
                index_list.append(_host_array(it).astype(int, copy=False))
        elif isinstance(it, (list, tuple)):
            use_advance = True
            index_list.append(np.array(it))
        elif it is Ellipsis:
            if ell_idx is not None:
                raise IndexError("Cannot use more than one ellipsis (`...`) for indexing")
            ell_idx = len(index_list)
        elif it is None:
            num_none += 1
            index_list.append(None)
        else:
            index_list.append(it)
    if ell_idx is None:
        ell_idx = len(index_list)
    ell_ndim = len(shape) + num_none - len(index_list)
    expanded_key = tuple(index_list[:ell_idx]) + (_FULL_SLICE,) * ell_ndim + tuple(index_list[ell_idx:])
    return expanded_key, use_advance


def _is_advanced_index(idx):
    if isinstance(idx, (np.ndarray, list, tuple) + _integer_types):
        return True
    QTensor = _tensor_class()
    if isinstance(idx, QTensor):
        return True
    if idx is None or isinstance(idx, py_slice):
        return False
    if isinstance(idx, range):
        return True
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _is_full_slice(entry):
    return isinstance(entry, py_slice) and entry.start is None and entry.stop is None and entry.step is None


def _drop_slice_none_at_end(key):
    entries = list(key)
    while entries and _is_full_slice(entries[-1]):
        entries.pop()
    return tuple(entries)


def _fun_new_axes_after_advanced_indexing(key, adv_axs, bcast_adv_ndim, adv_are_adjacent):
    """The result dimension of the unit axis of every None entry of ``key``."""
    adv_axs_set = set(adv_axs)
    first_adv = min(adv_axs) if adv_axs else None
    dims_before = 0 if adv_are_adjacent else bcast_adv_ndim  # separated: the block comes first
    axes_after = []
    for position, entry in enumerate(key):
        if entry is None:
            axes_after.append(dims_before)
        if position not in adv_axs_set:
            dims_before += 1
        elif adv_are_adjacent and position == first_adv:
            dims_before += bcast_adv_ndim
    return tuple(axes_after)


def _get_bdshape_for_slice(key, data_shape, data_device):
    """One broadcast ``kint32`` index tensor per leading axis up to the last
    one the key restricts, in axis order, and the result dimensions of the
    unit axes of the key's None entries."""
    key_nd = tuple(entry for entry in key if entry is not None)
    ndim = len(key_nd)
    if ndim < len(data_shape):
        raise RuntimeError("too few indices after normalization: expected `ndim` ({}) but got {}. "
                           "This is a bug, please report it!".format(len(data_shape), ndim))
    if ndim > len(data_shape):
        raise IndexError("too many indices ({}) for array with {} dimensions".format(ndim, len(data_shape)))

    _check_positions(key_nd, data_shape)
    adv_axs = [p for p, entry in enumerate(key) if _is_advanced_index(entry)]
    adv_axs_nd = [p for p, entry in enumerate(key_nd) if _is_advanced_index(entry)]
    adjacent = all(b - a == 1 for a, b in zip(adv_axs, adv_axs[1:]))
    idcs_short = _drop_slice_none_at_end(key_nd)
    short_len = len(idcs_short)

    if adjacent:
        axs_nd_permut = range(ndim)
        idcs_permut_short = idcs_short
        block_axs_nd = adv_axs_nd
    else:
        # numpy puts the block of separated advanced entries first.
        adv_set = set(adv_axs_nd)
        nonadv_axs_nd = [p for p in range(ndim) if p not in adv_set]
        axs_nd_permut = adv_axs_nd + nonadv_axs_nd
        idcs_permut_short = [key_nd[p] for p in adv_axs_nd] + [key_nd[p] for p in nonadv_axs_nd if p < short_len]
        block_axs_nd = list(range(len(adv_axs_nd)))

    converted = [_advanced_index_to_array_torvane(entry, data_shape[axis], data_device)
                 for entry, axis in zip(idcs_permut_short, axs_nd_permut)]
    bcast_permut = _broadcast_advanced_indices_torvane(converted, block_axes=block_axs_nd)

    if adjacent:
        bcast_idcs_short = list(bcast_permut)
    else:
        # Trailing full slices are never advanced, so axes below short_len sit
        # at the front of the permuted list.
        slot_of_axis = {axis: slot for slot, axis in enumerate(axs_nd_permut)}
        bcast_idcs_short = [bcast_permut[slot_of_axis[axis]] for axis in range(short_len)]

    # The broadcast shape holds one dimension per slice entry besides the block.
    bcast_adv_ndim = (bcast_permut[0].ndim if bcast_permut else 0) - (short_len - len(adv_axs_nd))
    new_axes_positions = _fun_new_axes_after_advanced_indexing(key, adv_axs, bcast_adv_ndim, adjacent)
    return bcast_idcs_short, new_axes_positions


# ---- advanced keys: index tensors ------------------------------------------------------------

def _advanced_index_to_array_torvane(idx, ax_len, data_device):
    """One key entry as a ``kint32`` tensor of positions along its axis."""
    QTensor = _tensor_class()
    if isinstance(idx, QTensor):
        return idx.astype(kint32)
    if isinstance(idx, (np.ndarray, list, tuple)):
        return QTensor(idx, dtype=kint32, device=data_device)
    if isinstance(idx, _integer_types):
        return QTensor([int(idx)], dtype=kint32, device=data_device)
    if isinstance(idx, py_slice):
        start, stop, step = idx.indices(ax_len)
        return _positions(start, stop, step, data_device)
    if type(idx) is range:
        return _positions(idx.start, idx.stop, idx.step, data_device)
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _broadcast_advanced_indices_torvane(arrays, block_axes):
    """The index tensors broadcast to one shape: the block (``block_axes``,
    consecutive) to its common shape, every other (one-dimensional) tensor to a
    dimension of its own, before or after the block."""
    block_shape = _broadcast_shapes([arrays[a] for a in block_axes])
    ndim_blk = len(block_shape)
    ndim_lead = block_axes[0]
    block_end = block_axes[-1] + 1
    ndim_trail = len(arrays) - block_end
    ndim_blk_delta = ndim_blk - len(block_axes)
    bcast_shape = (tuple(arrays[a].shape[0] for a in range(ndim_lead)) + block_shape
                   + tuple(arrays[a].shape[0] for a in range(block_end, len(arrays))))

    bcast_arrays = []
    for a, array in enumerate(arrays):
        if ndim_lead <= a < block_end:
            # Left-padded to the block's rank, then placed among the slice dimensions.
            shape = array.shape
            unit_shape = (1,) * (ndim_lead + ndim_blk - len(shape)) + tuple(shape) + (1,) * ndim_trail
        else:
            unit_shape = [1] * len(bcast_shape)
            unit_shape[a if a < ndim_lead else a + ndim_blk_delta] = array.shape[0]
        bcast_arrays.append(to_tensor(torvane_ad.expand(torvane_ad.reshape(array.data, list(unit_shape)),
                                                        list(bcast_shape))))
    return tuple(bcast_arrays)


# ---- advanced keys: the gather plan -----------------------------------------------------------

def _get_indices_for_adv_indexing(ishape, dshape, m):
    """(oshape, mshape, strides, k) of a gather with ``m`` stacked index rows."""
    k = 1
    for extent in dshape[m:]:
        k *= extent
    strides = [0] * m
    current_stride = k
    for i in range(m - 1, -1, -1):
        strides[i] = current_stride
        current_stride *= dshape[i]
    oshape = list(ishape[1:]) + list(dshape[m:])
    return oshape, list(dshape[:m]), strides, k


def _fun_get_oshape_of_gather_nd_op(dshape, ishape):
    assert len(dshape) > 0 and len(ishape) > 0
    m = ishape[0]
    return tuple(ishape[1:]) + (tuple(dshape[m:]) if m < len(dshape) else ())


def _advanced_plan(self, key):
    """For a normalised advanced key: the stacked index tensor, the kernel
    arguments (n, m, k, mshape, strides), the gathered shape and the result
    dimensions of the None entries' unit axes."""
    bcast_idcs_short, new_axes = _get_bdshape_for_slice(key, self.shape, self.device)
    indice = ElementwiseOps.stack(bcast_idcs_short)
    ishape = indice.shape
    m = ishape[0]
    n = indice.size // m
    oshape, mshape, strides, k = _get_indices_for_adv_indexing(ishape, self.shape, m)
    return indice, (n, m, k, mshape, strides), oshape, new_axes


def _with_unit_axes(shape, positions):
    """``shape`` with axes of extent 1 at the result dimensions ``positions``."""
    extents = iter(shape)
    positions = set(positions)
    return [1 if d in positions else next(extents) for d in range(len(shape) + len(positions))]


def _gather_read(self, key):
    indice, (n, m, k, mshape, strides), oshape, new_axes = _advanced_plan(self, key)
    result = torvane_ad.adv_indexing_helper(self.data, n, m, k, mshape, strides, indice.data, oshape)
    if new_axes:
        # None entries add unit axes, as in numpy.
        result = torvane_ad.reshape(result, _with_unit_axes(oshape, new_axes))
    return to_tensor(result)


def _scatter_write(self, key, value):
    indice, (n, m, k, mshape, strides), _, new_axes = _advanced_plan(self, key)
    vshape = _fun_get_oshape_of_gather_nd_op(self.shape, indice.shape)
    value_nd = _fun_prepare_value_nd(self, value, bcast_shape=vshape, squeeze_axes=new_axes)
    torvane_ad.set_adv_indexing_helper(self.data, n, m, k, mshape, strides, indice.data, value_nd.data)


# ---- advanced reading ----------------------------------------------------------------------

def bool_mask_select(self, bool_mask):
    """The elements of ``self`` where the mask (of its shape) is true, row-major, 1-D."""
    if bool_mask.device != self.device:
        bool_mask = bool_mask.copy_to_device(self.device)
    return to_tensor(torvane_ad.bool_mask_select(self.data, bool_mask.data))


def _uses_mask_kernel(self, key):
    # A mask of the tensor's own shape needs no positions (a 1-D one gives
    # the same elements in the same order as its positions would).
    return key.is_bool and key.shape == self.shape and self.ndim > 0


def _getitem_with_qtensor_as_index(self, item):
    """Reads with a tensor as the whole key: integer positions along the
    leading axis, or a boolean mask over the leading axes."""
    item = to_tensor(item)
    if _uses_mask_kernel(self, item):
        return bool_mask_select(self, item)
    key, _ = _just_if_advance_index([item], self.shape, self.device)
    return _gather_read(self, key)


def _getitem_with_qtensor_in_index(self, item):
    """Reads with a composite key; a key the advanced road cannot read is
    retried, as passed, as a basic key, whose error reaches the caller."""
    try:
        key, use_advance = _just_if_advance_index(item, self.shape, self.device)
        if use_advance:
            return _gather_read(self, key)
        return _process_select_with_basic_indexings(key, self)
    except Exception:
        return _process_select_with_basic_indexings(item, self)


# ---- advanced assignment -----------------------------------------------------------------

def bool_mask_select_set(self, bool_mask, value):
    """Writes the elements of ``value`` in order where the mask is true; returns ``self``."""
    if bool_mask.device != self.device:
        bool_mask = bool_mask.copy_to_device(self.device)
    torvane_ad.set_bool_mask_select(self.data, bool_mask.data, value.data)
    return self


def _without_leading_units(value, ndim):
    """``value`` without the leading axes of extent 1 that it holds beyond
    ``ndim`` axes (item access wraps a plain value in one); the removal stops
    at the first axis of another extent."""
    shape = value.shape
    leading_units = []
    for axis in range(len(shape) - ndim):
        if shape[axis] != 1:
            break
        leading_units.append(axis)
    return squeeze(value, leading_units) if leading_units else value


def _fun_prepare_value_nd(self, value, bcast_shape, squeeze_axes=None):
    """``value`` as a tensor of ``self``'s dtype and of shape ``bcast_shape``.

    A number is filled in. A tensor is read as numpy broadcasts a value onto
    the reading result, whose unit axes at ``squeeze_axes`` (from None
    entries) the write leaves out: extra leading unit axes go, the value is
    aligned at the right with that result and loses the axes facing its unit
    axes, and the rest is broadcast.
    """
    QTensor = _tensor_class()
    if isinstance(value, numeric_types):
        value = full(bcast_shape, value, self.device, self.dtype)
    elif isinstance(value, QTensor):
        if value.dtype != self.dtype:
            value = value.astype(self.dtype)
    else:
        raise TypeError("{} does not support assignment with non-array-like object {} of type {}".format(
            type(value), value, type(value)))

    new_axes = squeeze_axes or ()
    result_ndim = len(bcast_shape) + len(new_axes)
    value = _without_leading_units(value, result_ndim)
    if new_axes and value.ndim > len(bcast_shape):
        offset = result_ndim - value.ndim
        facing = [int(axis) - offset for axis in new_axes if axis >= offset]
        if facing:
            value = squeeze(value, facing)
    if value.size == 0:
        return reshape(value, bcast_shape)
    return broadcast_to(value, bcast_shape)


def _fills_without_graph(self, value):
    """Whether a masked write of ``value`` is one constant written outside the
    autograd graph: then it is a fill in place, without positions."""
    QTensor = _tensor_class()
    if isinstance(value, QTensor):
        return value.numel() == 1 and value.dtype == self.dtype and not (self.requires_grad or value.requires_grad)
    return isinstance(value, numeric_types) and not self.requires_grad


def _setitem_with_qtensor_as_index(self, key, value):
    """Writes with a tensor as the whole key. Its errors reach the caller as
    raised, and nothing is written: a basic write cannot take a tensor key,
    so retrying as one would only replace the cause with its refusal."""
    QTensor = _tensor_class()
    key = to_tensor(key)
    if _uses_mask_kernel(self, key):
        if _fills_without_graph(self, value):
            if key.device != self.device:
                key = key.copy_to_device(self.device)
            _core.torvane.masked_fill_(self.data, key.data, value.item() if isinstance(value, QTensor) else value)
            return self
        # one value element per true entry, in order
        count = int(np.asarray(torvane_ad.sum(key.data)))
        value = _fun_prepare_value_nd(self, value, (count,))
        return bool_mask_select_set(self, key, value)
    expanded_key, _ = _just_if_advance_index([key], self.shape, self.device)
    _scatter_write(self, expanded_key, value)
    return None


def _setitem_with_qtensor_in_index(self, key, value):
    """Writes with a composite key; its errors reach the caller as raised (a
    key the advanced road refuses is no basic key either)."""
    expanded_key, use_advance = _just_if_advance_index(key, self.shape, self.device)
    if use_advance is True:
        _scatter_write(self, tuple(expanded_key), value)
    else:
        _process_set_select_with_basic_indexings(expanded_key, self, value)


def _bool_list_as_mask(entry, device):
    """A (nested) list of booleans as a boolean mask tensor, as numpy and torch
    read it, or None for any other entry; read as positions, ``True``/``False``
    would select 1 and 0."""
    if not isinstance(entry, list) or not entry:
        return None
    first = entry[0]
    while isinstance(first, list) and first:
        first = first[0]
    if not isinstance(first, (bool, np.bool_)):
        return None
    try:
        mask = np.asarray(entry)
    except ValueError:  # ragged
        return None
    if mask.dtype != np.bool_:
        return None
    return _tensor_class()(mask, device=device)


def _masks_in_key(key, t):
    """``key`` with every list of booleans (the key itself or an entry of a
    tuple key) replaced by its mask tensor, whose extents are checked here:
    the composite road retries a failed key as a basic one, which would hide
    numpy's IndexError."""
    if isinstance(key, list):
        mask = _bool_list_as_mask(key, t.device)
        return key if mask is None else mask
    if isinstance(key, tuple) and any(isinstance(entry, list) for entry in key):
        key = tuple(_masks_in_key(entry, t) if isinstance(entry, list) else entry for entry in key)
        _check_mask_extents(key, t.shape)
    return key


def _list_as_index(key, self_tensor):
    """A list key as a ``kint32`` tensor of positions, or None when it is no
    index array (it holds slices, say) and is read as a composite key.

    Only the conversion falls back: once the list is an index array, reading
    or writing it as a composite key would address other elements (``[1, 3]``
    would become ``t[1, 3]``), so errors of the access reach the caller.
    """
    QTensor = _tensor_class()
    try:
        return QTensor(key, dtype=kint32, device=self_tensor.device)
    except Exception:
        return None


# ---- the backend operations ----------------------------------------------------------------

class IndexingOps:
    """Static indexing operations of the native autograd backend."""

    @staticmethod
    def narrow(input, dim, start, length):
        """``length`` positions of axis ``dim`` from ``start`` (a view)."""
        real_dim = maybe_wrap_dim(dim, input.dim())
        axis_len = input.shape[real_dim]
        start = maybe_wrap_dim(start, axis_len)
        assert length > 0
        assert start + length <= axis_len
        texts = [":"] * input.ndim
        texts[real_dim] = str(start) + ":" + str(start + length) + ":1"
        return _read_texts(input, texts, False)

    @staticmethod
    def columns(t, count):
        """The first ``count`` columns of the 2-D ``t``, each [rows, 1]: ``narrow``'s views, read in one
        call (a decomposition's angles, at each of its calls)."""
        core = t.data
        return [to_tensor(torvane_ad.select_ndim(core, [":", f"{k}:{k + 1}:1"], False)) for k in range(count)]

    @staticmethod
    def unbind(t, dim=0):
        """The slices of ``t`` along ``dim`` in order, each without that axis."""
        dim_check = maybe_wrap_dim(dim, t.ndim)
        core = t.data
        return [to_tensor(torvane_ad.select_1dim(core, dim_check, i)) for i in range(t.shape[dim_check])]

    @staticmethod
    def select_1dim(t, dim, index):
        return to_tensor(torvane_ad.select_1dim(t.data, dim, index))

    @staticmethod
    def select(t, index: List):
        """Reads ``t`` with an index-string list: texts, integers and index
        tensors (written as comma lists)."""
        check_exact(index, list, "index")
        texts, not_basic_index = _index_texts(index, _positions_as_ints)
        return _read_texts(t, texts, not_basic_index)

    @staticmethod
    def set_select(t, index, set_tensor):
        """Writes ``set_tensor`` in place into the part of ``t`` that the
        index-string entries of ``index`` describe."""
        if t.dtype != set_tensor.dtype:
            raise ValueError("set_select() requires the source  " + str(t.dtype) + " and destination dtypes "
                             + str(set_tensor.dtype) + " match.")
        texts, not_basic_index = _index_texts(index, _positions_as_written)
        torvane_ad.set_select_ndim(t.data, texts, set_tensor.data, not_basic_index)

    @staticmethod
    def getitem(self_tensor, item):
        QTensor = _tensor_class()
        if isinstance(item, (list, tuple)):
            item = _masks_in_key(item, self_tensor)
        if isinstance(item, _integer_types):
            return _read_texts(self_tensor, [str(int(item))], False)
        if isinstance(item, py_slice):
            return _read_texts(self_tensor, [_parse_slice_string(self_tensor, 0, item)], False)
        if isinstance(item, QTensor):
            return _getitem_with_qtensor_as_index(self_tensor, item)
        if isinstance(item, list):
            index = _list_as_index(item, self_tensor)
            if index is not None:
                return _getitem_with_qtensor_as_index(self_tensor, index)
        return _getitem_with_qtensor_in_index(self_tensor, item)

    @staticmethod
    def setitem(self_tensor, key, value):
        QTensor = _tensor_class()
        if not isinstance(value, QTensor):
            try:
                value = QTensor(data=[value], dtype=self_tensor.dtype, device=self_tensor.device)
            except Exception as error:
                raise ValueError("set value should be QTensor ") from error
        if self_tensor.dtype != value.dtype:
            value = value.astype(self_tensor.dtype)
        if isinstance(key, (list, tuple)):
            key = _masks_in_key(key, self_tensor)
        if isinstance(key, _integer_types):
            IndexingOps.set_select(self_tensor, [str(int(key))], value)
        elif isinstance(key, QTensor):
            _setitem_with_qtensor_as_index(self_tensor, key, value)
        elif isinstance(key, py_slice):
            IndexingOps.set_select(self_tensor, [_parse_slice_string(self_tensor, 0, key)], value)
        else:
            index = _list_as_index(key, self_tensor) if isinstance(key, list) else None
            if index is not None:
                _setitem_with_qtensor_as_index(self_tensor, index, value)
            else:
                _setitem_with_qtensor_in_index(self_tensor, key, value)

    @staticmethod
    def index_select(t, dim: int, indice):
        """The positions ``indice`` (1-D) of axis ``dim``, in their order."""
        dim = as_int(dim, "dim")
        dim_check = maybe_wrap_dim(dim, t.ndim)
        key = [_FULL_SLICE] * t.ndim
        key[dim_check] = indice
        return _getitem_with_qtensor_in_index(t, tuple(key))

    @staticmethod
    def gather(t, dim: int, index):
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.gather(t.data, index.data, dim))

    @staticmethod
    def scatter(input, dim: int, indices, src):
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.scatter(input.data, indices.data, src.data, dim))
