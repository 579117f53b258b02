"""Bit-parallel simulation of a state vector sharded over 2**g processes.

Entry points: the machine ``distributed_qengine.DistributedQEngine``, which every
process of an MPI job builds and sets up with ``set_just_defined(True)``,
``set_save_op_history_flag(True)`` and ``set_qr_config({"qubit": n,
"global_qubit": g})`` (g = log2 of the process count), and the adjoint
training layer ``DistQnLayerAdjoint`` (here, from ``shard_vqc``); their
docstrings hold examples to run under ``mpirun -n 2``. The torch-backend
forms are ``distributed_qengine_torch.TorchDistributedQEngine`` and
``shard_vqc_torch.TorchDistQnLayerAdjoint``.

What the measurement of a machine in qubit-reorder mode calls: its recorded
circuit is cut into tiles whose gates fit the local qubits
(``gen_local_qm_and_op_history``), each tile that needs other qubits local
is preceded by one reorder (``update_local_states_with_qr``), and the tiles
run from the machine's tape with the wire map of their layout
(``replay_tiles_from_tape``), or as rebuilt gates where the tape does not
hold the history.
"""

from typing import NamedTuple

from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    QubitReorder,
    QubitReorderOp,
    compute_qubit_remapping,
    flat_time_space_tiling,
    gen_qr_machine,
)
from pytorvane.distributed.qubits_reorder.shard_vqc import (
    DistQnLayerAdjoint,
    hermitian_expval_for_qr,
    measure_full_for_qr,
    probability_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import forward_tiles, kron_factors, one_wire_map, shard_wire_map
import numpy as np

from pytorvane import _core
from pytorvane import tensor
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half
from pytorvane.distributed.qubits_reorder.tile_handoff import tile_handoff
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.tensor import QTensor, to_tensor

__all__ = ["DistQnLayerAdjoint", "measure_full_for_qr", "probability_for_qr", "hermitian_expval_for_qr",
           "QubitReorderOp", "gen_local_qm_and_op_history", "update_local_states_with_qr", "replay_tiles_from_tape"]


def _tape_entries(q_machine, history):
    """Per record of ``history``, its entry on the machine's tape, when the
    tape stands for the whole history and the core runs every gate of it;
    else None."""
    held = MachineTape(q_machine).held()
    if held is None:
        return None
    tape, offset = held
    entries = {}
    for index, record in enumerate(history):
        if record["kind"] != "op":
            continue
        entry = index - offset
        if entry < 0 or not tape.runnable(entry, entry + 1):
            return None
        entries[index] = entry
    return entries


def gen_local_qm_and_op_history(q_machine, old_op_history):
    """``(machine, history)``: the distributed machine in its reorder-local
    form (in place) and its recorded gates in tile order, each tile that needs
    other qubits local preceded by a "reorder" record, the gates' wires those
    of the shard in the tile's layout ("tape_entry": the gate's entry on the
    tape where the tape holds the history), the other records after them."""
    full = q_machine.__dict__.get("all_qubit")
    if full is not None:  # still in reorder-local form from an earlier forward
        q_machine.num_wires = full
    n = q_machine.num_wires
    num_local = n - q_machine.qr_config["global_qubit"]
    tape_entries = _tape_entries(q_machine, old_op_history)
    gate_qubits = {index: [n - 1 - w for w in record["wires"]]
                   for index, record in enumerate(old_op_history) if record["kind"] == "op"}
    natural = forward_tiles(n, num_local, gate_qubits)  # an untileable circuit is refused before any change
    states = q_machine.states
    machine, _ = gen_qr_machine(q_machine, list(range(n)))
    comm = machine.get_custom_comm() if hasattr(machine, "get_custom_comm") else None
    if comm is not None:
        # Reorders run on the communicator the machine's measurement reduces over.
        machine.qr_exec = QubitReorder(n, machine.qr_exec.num_proc, machine.states, comm)
        machine.qr_exec.set_input_states(None)
    # A start in another layout saves the reorders into it only for a state that every layout holds alike;
    # the tilings depend on the structure alone, so every process asks (and agrees) or none does.
    # The asking is worth it where the free tiling is shorter, or where the first tile would otherwise need a
    # reorder out of the natural order the shards hold.
    amplitudes = []
    free = forward_tiles(n, num_local, gate_qubits, True)
    free_start = (len(free) < len(natural) or bool(natural) and natural[0][0] != list(range(n))) \
        and _held_alike_in_every_layout(states, machine.rank, num_local, machine.qr_exec.comm, amplitudes)
    # The first rank's amplitudes at index 0: with them every rank can build a part of the first tile's start.
    handoff = tile_handoff(machine)
    handoff.start_amplitudes = amplitudes[0] if free_start else None
    tiles = free if free_start else natural
    # Any other state lies in the natural order: a first tile in another one starts with a reorder.
    order = list(tiles[0][0]) if tiles and free_start else list(range(n))
    machine.final_qubit_order = list(order)
    handoff.free_start = free_start  # the adjoint sweep undoes these same tiles
    history = []
    for tile_order, gates in tiles:
        if tile_order != order:
            history.append({"kind": "reorder", "swap": compute_qubit_remapping(tile_order, order),
                            "qubit_order": tile_order})
            order = tile_order
        wire_map = shard_wire_map(order, num_local)
        for index in gates:
            record = dict(old_op_history[index], wires=[wire_map[w] for w in old_op_history[index]["wires"]])
            if tape_entries is not None:
                record["tape_entry"] = tape_entries[index]
            history.append(record)
    history.extend(record for record in old_op_history if record["kind"] != "op")
    return machine, history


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


def update_local_states_with_qr(m, local_qm, in_place=False):
    """Apply the reorder record of ``m`` (a ``QubitReorderOp``) to the shard
    of ``local_qm``: collective; the machine's ``final_qubit_order`` follows.
    ``in_place``: the shard is the run's own, which the exchanges may overwrite."""
    record = m.gate_with_qr
    controller = local_qm.qr_exec
    controller.reset_mapping()  # the record's map is relative to the layout the shard is in now
    controller.set_input_states(local_qm.states)
    local_qm.states = controller.run(record["swap"], in_place)
    controller.set_input_states(None)
    local_qm.final_qubit_order = list(record["qubit_order"])


def replay_tiles_from_tape(local_qm, history):
    """Run the tiles of ``history`` (from ``gen_local_qm_and_op_history``)
    on the shard from the machine's tape: each tile in one core run with the
    wire map of its layout, the recorded angles as constants. False, having
    changed nothing, when the tape does not hold every gate of the history.

    A machine whose adjoint sweep follows (its ``TileHandoff``'s
    ``keep_states`` set by the adjoint layer) keeps there, in
    ``tile_states``, a copy of the shard as each tile but the last leaves it,
    with that tile's order (the sweep undoes the tiles back and takes its ket
    there from these instead of exchanging it; None for a shard known to be
    zero there), and in ``own_final`` whether the final shard is one this
    replay made (the sweep may then work on it in place)."""
    gates = [record for record in history if record["kind"] == "op"]
    if any("tape_entry" not in record for record in gates):
        return False
    view = MachineTape(local_qm)
    held = view.held()
    if held is None:
        return False
    tape = held[0]
    handoff = tile_handoff(local_qm)
    num_local = local_qm.num_wires
    tile = []
    # Once a tile has run, the shard is one this replay made: later reorders and tiles may work on it in place
    # (a reorder's copy form may leave a view of the shard it was given, which is no such shard).
    own = False
    zero = False  # the shard is known to be zero (a tile skipped for it, no reorder since)
    reordered = False

    def run_tile():
        nonlocal own, zero
        first = tile and not own and not reordered  # the replay's first tile: the shard may still be a basis state
        start = None
        if first and split is not None:
            # This rank's part of the first rank's shard, whatever its own holds (zero on the partner).
            start = _product_start(tape, local_qm.states.data, tile,
                                   shard_wire_map(local_qm.final_qubit_order, num_local), True, split)
            split.used = start is not None
        if tile and start is None and not _core.torvane.any(local_qm.states.data):
            # Gates leave a zero shard zero (most shards of a run from |0...0> until the first reorder
            # brings them amplitudes): its tile would cost a rank its share of the work for nothing.
            tile.clear()
            zero = True
        if tile:
            wire_map = shard_wire_map(local_qm.final_qubit_order, num_local)
            state = local_qm.states.data
            entries = [entry for entry, _ in tile]
            if first and start is None:
                start = _product_start(tape, state, tile, wire_map, handoff.free_start)
            if start is not None:
                state, entries, product = start
                own = True
                if keep:  # the sweep's last stretch undoes the leading gates on the factors
                    handoff.product_tile = (list(local_qm.final_qubit_order), product)
            if entries:
                in_place = own and state.is_contiguous()
                state = view.replay(state, entries, wire_map, in_place)
            local_qm.states = to_tensor(state)
            tile.clear()
            own = True

    keep = handoff.keep_states
    split = _sample_split(local_qm, history)
    kept = []
    for record in history:
        if record["kind"] == "reorder":
            leading = not tile and not own and not reordered  # a reorder before the first tile: no tile ends here
            run_tile()
            if split is not None and split.used:
                # Each rank ran the first tile on its part of the batch: one exchange of half parts builds the
                # shards of the next layout, and the part stays for the sweep as it is (nothing writes it).
                if keep:
                    kept.append((list(local_qm.final_qubit_order), local_qm.states))
                local_qm.states = to_tensor(_split_reorder(local_qm.qr_exec.comm, local_qm.states, split))
                local_qm.final_qubit_order = list(record["qubit_order"])
                split = None
                zero, reordered = False, True
                continue
            split = None
            if keep and not leading:  # a zero shard is kept as None: nothing to copy, nothing for the sweep there
                kept.append((list(local_qm.final_qubit_order), None if zero else local_qm.states.clone()))
            update_local_states_with_qr(QubitReorderOp(record), local_qm, in_place=own)
            zero, reordered = False, True
        elif record["kind"] == "op":
            tile.append((record["tape_entry"], record["wires"]))
    run_tile()
    if keep:
        handoff.tile_states, handoff.own_final = kept, own
    return True


def _product_start(tape, state, tile, wire_map, basis=False, split=None):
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
    bsz, num_local = rows.shape[0], int(rows.shape[1]).bit_length() - 1
    scale = rows[:, 0].copy() if split is None else split.amplitudes.astype(rows.dtype)
    part = slice(None) if split is None else split.rows
    factors = []
    for shard in range(num_local):
        factor = np.zeros((bsz, 2), rows.dtype)
        factor[:, 0] = 1
        if shard in leading:
            factor = np.array(tape.run_entries(to_tensor(factor).data, leading[shard], True,
                                               one_wire_map(wire_map, shard)))
        factors.append(factor)
    # Shard wire 0 is the outermost axis; the two halves meet in one broadcast product in the core.
    half = num_local // 2
    mine = [factor[part] for factor in factors]
    outer = kron_factors(scale[part, None].copy(), mine, range(half))
    inner = kron_factors(np.ones((outer.shape[0], 1), rows.dtype), mine, range(half, num_local))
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


class SampleSplit:
    """A first tile from a basis state run on two ranks, each for its part
    of the batch (``rows``) as if its shard held index 0: the amplitudes at
    index 0 (``amplitudes``, [batch], the first rank's) and the product
    make any rank's part, so the first rank no longer runs the tile alone
    while its partner's zero shard waits. The first reorder trades the
    global position with local ``position``: one exchange of half parts
    (``_split_reorder``); the sweep's last stretch works on the parts
    likewise. ``used``: the first tile did run split."""

    def __init__(self, rows, position, amplitudes):
        self.rows, self.position, self.amplitudes, self.used = rows, position, amplitudes, False
        half = rows.stop - rows.start
        self.others = slice(half, 2 * half) if rows.start == 0 else slice(0, half)  # the partner's part


def _sample_split(local_qm, history):
    """The ``SampleSplit`` of a replay whose first tile starts from a basis
    state on a pair of ranks, with an even batch and a first reorder of one
    local position: None otherwise. It depends on the circuit, the sizes and
    the free start's collective answer alone, so both ranks agree."""
    amplitudes = tile_handoff(local_qm).start_amplitudes
    comm = getattr(local_qm.qr_exec, "comm", None)
    if amplitudes is None or comm is None or local_qm.qr_exec.num_proc != 2 or len(amplitudes) % 2 \
            or not len(amplitudes):
        return None
    first = next((record for record in history if record["kind"] == "reorder"), None)
    if first is None:
        return None
    num_local, before, after = local_qm.num_wires, local_qm.final_qubit_order, first["qubit_order"]
    moved = [p for p in range(num_local) if before[p] != after[p]]
    if len(moved) != 1:
        return None
    half = len(amplitudes) // 2
    rank = comm.get_rank()
    return SampleSplit(slice(rank * half, (rank + 1) * half), moved[0], amplitudes)


def _split_reorder(comm, part, split):
    """The full shard after the first reorder of a split first tile
    (``part``: this rank's part, the first rank's shard for those samples):
    along the local position that takes the global qubit, index 0 holds the
    parts' halves of this rank's bit, from this rank's part and the
    partner's; index 1 is zero (the global qubit was |0>). One half part
    travels each way."""
    axis = -1 - split.position
    rank = comm.get_rank()
    bsz = 2 * (split.rows.stop - split.rows.start)
    shard = tensor.empty([bsz] + list(part.shape[1:]), part.device, part.dtype)
    tensor.select_1dim(shard, axis, 1).fill_(0)
    tensor.select_1dim(shard[split.rows], axis, 0).copy_(tensor.select_1dim(part, axis, rank))
    sent = tensor.select_1dim(shard[split.others], axis, 0)
    sent.copy_(tensor.select_1dim(part, axis, 1 - rank))
    _exchange_half(comm, sent, 1 - rank)
    return shard
