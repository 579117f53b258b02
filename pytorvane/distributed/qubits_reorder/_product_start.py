"""A tile's start from a basis state: whether every layout holds the state
alike (``_held_alike_in_every_layout``), and the start as a product state
of one-qubit factors (``_product_start``)."""

from typing import NamedTuple

import numpy as np

from pytorvane import _core
from pytorvane.distributed.qubits_reorder.utils import kron_factors, one_wire_map
from pytorvane.tensor import QTensor, to_tensor


def _held_alike_in_every_layout(states, rank, num_local, comm, amplitudes=None):
    """Whether the sharded state has no amplitude but that of index 0 (as
    |0...0>), which no qubit order moves: on every process of ``comm``
    (collective; the answer is theirs together). ``amplitudes``: a list that
    gets, where the answer is yes, the first rank's amplitudes at index 0
    ([batch], complex128), carried by the same reduction."""
    data = states.data
    alike = isinstance(data, _core.Tensor) and not states.is_cuda and data.is_contiguous()
    bsz = states.shape[0] if amplitudes is not None else 0
    message = np.zeros(1 + 2 * bsz)
    if alike:
        rows = np.array(data, copy=False).reshape(-1, 2**num_local)
        alike = not np.any(rows[:, 1:] if rank == 0 else rows)
        if alike and rank == 0 and bsz:
            message[1:1 + bsz], message[1 + bsz:] = rows[:, 0].real, rows[:, 0].imag
    message[0] = 0.0 if alike else 1.0
    others = QTensor(message)
    comm.all_reduce(others, c_op="sum")
    total = others.to_numpy()
    if total[0] != 0.0:
        return False
    if amplitudes is not None:
        amplitudes.append(total[1:1 + bsz] + 1j * total[1 + bsz:])
    return True


def _product_start(tape, state, tile, wire_map, basis=False, split=None, release=None):
    """``(shard, entries, product)`` for a tile ``[(tape entry, shard wires), ...]``
    starting from a shard with no amplitude but that of local index 0 (as
    |0...0> has on its first rank): the shard after the tile's leading
    one-qubit gates, each wire's up to its first gate with other wires, and
    the tile's other entries in their order, which still run on it. Gates
    on other wires commute with those, and until then the state is a
    product: each wire's gates run on a two-amplitude state and one
    broadcast product writes the shard, instead of a pass over it per gate.
    ``product``: ``ProductStart`` of the leading gates, the factors and the
    other entries. None where the shard holds other amplitudes, is no contiguous host
    shard, or no such gate leads. ``basis``: the shard is known to hold no
    other amplitude (a free start checked it), which spares a pass over it.
    ``split`` (a ``SampleSplit``): the shard made is the first rank's for the
    split's part of the batch, whatever this rank holds; None where an other
    entry's angles differ between samples (the core runs a part of the batch
    only on shared angles)."""
    if not isinstance(state, _core.Tensor) or not state.is_contiguous():
        return None
    leading, rest, entangled = {}, [], set()
    for entry, wires in tile:
        if len(wires) == 1 and wires[0] not in entangled:
            leading.setdefault(wires[0], []).append(entry)
        else:
            rest.append(entry)
            entangled.update(wires)
    if not leading:
        return None
    if split is not None:
        entries = tape.entries(0)
        angles = [entries[entry][2] for entry in rest]
        if any(raw is not None and len(raw.shape) and raw.shape[0] != 1 for raw in angles):
            return None
    try:
        rows = np.array(state, copy=False)
    except (TypeError, ValueError, BufferError):  # a device shard
        return None
    rows = rows.reshape(rows.shape[0], -1)
    if not basis and np.any(rows[:, 1:]):
        return None
    bsz, num_local, dtype = rows.shape[0], int(rows.shape[1]).bit_length() - 1, rows.dtype
    scale = rows[:, 0].copy() if split is None else split.amplitudes.astype(dtype)
    part = slice(None) if split is None else split.rows
    factors = []
    for shard in range(num_local):
        factor = np.zeros((bsz, 2), dtype)
        factor[:, 0] = 1
        if shard in leading:
            factor = np.array(tape.run_entries(to_tensor(factor).data, leading[shard], True,
                                               one_wire_map(wire_map, shard)))
        factors.append(factor)
    # Shard wire 0 is the outermost axis; the two halves meet in one broadcast product in the core.
    half = num_local // 2
    mine = [factor[part] for factor in factors]
    outer = kron_factors(scale[part, None].copy(), mine, range(half))
    inner = kron_factors(np.ones((outer.shape[0], 1), dtype), mine, range(half, num_local))
    del rows, state
    if release is not None:
        release()
    shard = to_tensor(outer[:, :, None]) * to_tensor(inner[:, None, :])
    product = ProductStart(leading, factors, scale, list(rest), split)
    return shard.reshape([outer.shape[0]] + [2] * num_local).contiguous().data, rest, product


class ProductStart(NamedTuple):
    """A tile's start as a product state: ``leading`` the one-qubit gates
    run on the factors ({shard wire: [tape entry, ...]}), ``factors`` per
    shard wire its two amplitudes after them ([batch, 2]), ``scale`` the
    amplitude the shard had at index 0 ([batch]), ``rest`` the tile's other
    entries, which ran on the shard after them."""

    leading: dict
    factors: list
    scale: object
    rest: list
    split: object = None
