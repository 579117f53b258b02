"""The last stretch of a sweep whose ket there is the forward's first tile
run from a product state: each wire's leading gates undone on its two
amplitudes against its reduced bras, whole or on a rank's part of the batch."""

import numpy as np

from pytorvane import _core, tensor
from pytorvane.tensor import QTensor
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half
from pytorvane.distributed.qubits_reorder.utils import kron_factors, one_wire_map


def _sweep_product_stretch(tape, columns, ket, bras, jac, entries, wire_map, product):
    """The last stretch of a sweep whose ket there is the forward's first
    tile run from a product state (``product``, a ``ProductStart``): the
    tile's other gates undone on the ket and the bras by the core, then each
    wire's leading gates on its two amplitudes against its reduced bras
    (the bras summed against the other wires' factors: the gates of one
    wire act on that wire alone, so its overlaps are those of the
    one-qubit problem), instead of a pass over the shard per gate. False,
    having changed nothing, when the stretch does not undo every other gate
    of the tile (the factors hold only before all of them). Of a split
    product (``product.split``), ``ket`` and ``bras`` are this rank's part
    of the batch."""
    wire_of = {entry: wire for wire, wire_entries in product.leading.items() for entry in wire_entries}
    rest = [entry for entry in entries if entry not in wire_of]
    if product.split is not None:
        # Only this rank's part is at hand (ket and bras): every other gate is undone on it, those the
        # stretch leaves (undifferentiated, run first) too, so that the factors hold; the part's rows of
        # the Jacobian are this rank's share, the other rows the partner's.
        rest = list(reversed(product.rest))
        jac_rest = jac[product.split.rows]
    elif sorted(rest) != sorted(product.rest) or not isinstance(bras.data, _core.Tensor) or bras.is_cuda:
        return False
    else:
        jac_rest = jac
    if rest:
        tape.adjoint_entries(ket.data, bras.data, jac_rest.data, [columns[e] for e in rest], rest, wire_map,
                             final_states=True)
    per_wire = {}
    for entry in entries:
        if entry in wire_of:
            per_wire.setdefault(wire_of[entry], []).append(entry)
    trained = [wire for wire, wire_entries in per_wire.items() if any(columns[e] >= 0 for e in wire_entries)]
    if product.split is None:
        reduced = _reduced_bras(bras, product.factors, trained)
    else:
        # The one-qubit problems run on the whole batch (their angles may differ between samples), the
        # other rank's rows against zero bras.
        rows = product.split.rows
        reduced = {}
        for wire, part in _reduced_bras(bras, [factor[rows] for factor in product.factors], trained).items():
            reduced[wire] = tensor.zeros([len(product.scale)] + list(part.shape[1:]), part.device, part.dtype)
            reduced[wire][rows] = part
    for wire in trained:
        ket_1 = QTensor(product.scale[:, None] * product.factors[wire])
        tape.adjoint_entries(ket_1.data, reduced[wire].data, jac.data, [columns[e] for e in per_wire[wire]],
                             per_wire[wire], one_wire_map(wire_map, wire), final_states=False)
    return True


def _split_bras(comm, bras, split):
    """This rank's part of the bras (a view into ``bras``, overwritten) laid
    out as the split first tile ran (``SampleSplit``), from the layout after
    its first reorder: along the split's local position, index 0 (the global
    qubit's 0) of each part's bras, whose index b is the rank b's. One half
    part travels each way; the other halves are not needed, the ket there
    being zero."""
    axis = -1 - split.position
    rank = comm.get_rank()
    mine = bras[split.rows]
    sent = tensor.select_1dim(bras[split.others], axis, 0)
    _exchange_half(comm, sent, 1 - rank)
    if rank:
        tensor.select_1dim(mine, axis, 1).copy_(tensor.select_1dim(mine, axis, 0))
    tensor.select_1dim(mine, axis, 1 - rank).copy_(sent)
    return mine


def _reduced_bras(bras, factors, wires):
    """Per shard wire of ``wires``, the bras [batch, terms, 2^L] summed over
    every other wire against the conjugated factors: [batch, terms, 2]. Two
    passes over the bras in the core (against the inner half's factors and
    the outer half's); the rest on vectors of 2^(L/2)."""
    bsz, terms = bras.shape[0], bras.shape[1]
    num_local = len(factors)
    half = num_local // 2
    conj = [np.conj(f) for f in factors]

    def kron(shards):
        return kron_factors(np.ones((bsz, 1), conj[0].dtype), conj, shards)

    reduced = {}
    flat = bras.reshape([bsz, terms, 2**half, 2**(num_local - half)])
    # (The halves are told apart by name: with one local wire both start at wire 0.)
    for shards, outer in ((range(half), True), (range(half, num_local), False)):
        first = shards.start
        mine = [w for w in wires if w in shards]
        if not mine:
            continue
        # One sample at a time: the product's packed copy of the bras is a sample's, not the whole block's.
        if outer:  # the outer half left: summed against the inner half
            vectors = QTensor(kron(range(half, num_local))[:, None, :, None])
            part = [tensor.matmul(flat[b], vectors[b]) for b in range(bsz)]
        else:
            vectors = QTensor(kron(range(half))[:, None, None, :])
            part = [tensor.matmul(vectors[b], flat[b]) for b in range(bsz)]
        part = np.stack([np.array(p.data, copy=False) for p in part]).reshape(bsz, terms, -1)
        for wire in mine:
            before, after = wire - first, first + len(shards) - wire - 1
            grid = part.reshape(bsz, terms, 2**before, 2, 2**after)
            reduced[wire] = QTensor(np.ascontiguousarray(np.einsum(
                "btxiy,bx,by->bti", grid, kron(range(first, wire)), kron(range(wire + 1, first + len(shards))))))
    return reduced
