"""Bit-parallel simulation of a state vector sharded over 2**g processes.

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
from pytorvane.distributed.qubits_reorder.shard_vqc import DistQnLayerAdjoint, measure_full_for_qr
from pytorvane.distributed.qubits_reorder.utils import forward_tiles, kron_factors, one_wire_map, shard_wire_map
import numpy as np

from pytorvane import _core
from pytorvane.tensor import QTensor, to_tensor

__all__ = ["DistQnLayerAdjoint", "measure_full_for_qr", "QubitReorderOp", "gen_local_qm_and_op_history", "update_local_states_with_qr",
           "replay_tiles_from_tape"]


def _tape_entries(q_machine, history):
    """Per record of ``history``, its entry on the machine's tape, when the
    tape stands for the whole history and the core runs every gate of it;
    else None."""
    synced_tape = getattr(q_machine, "_synced_tape", None)
    synced = synced_tape() if synced_tape is not None else None
    if synced is None:
        return None
    tape, offset = synced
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
    free_start = len(forward_tiles(n, num_local, gate_qubits, True)) < len(natural) \
        and _held_alike_in_every_layout(states, machine.rank, num_local, machine.qr_exec.comm)
    tiles = forward_tiles(n, num_local, gate_qubits, True) if free_start else natural
    order = list(tiles[0][0]) if tiles else list(range(n))
    machine.final_qubit_order = list(order)
    machine.__dict__["_free_start"] = free_start  # the adjoint sweep undoes these same tiles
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


def _held_alike_in_every_layout(states, rank, num_local, comm):
    """Whether the sharded state has no amplitude but that of index 0 (as
    |0...0>), which no qubit order moves: on every process of ``comm``
    (collective; the answer is theirs together)."""
    data = states.data
    alike = isinstance(data, _core.Tensor) and not states.is_cuda and data.is_contiguous()
    if alike:
        rows = np.array(data, copy=False).reshape(-1, 2**num_local)
        alike = not np.any(rows[:, 1:] if rank == 0 else rows)
    others = QTensor(np.array([0.0 if alike else 1.0]))
    comm.all_reduce(others, c_op="sum")
    return float(others.to_numpy()[0]) == 0.0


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

    A machine whose adjoint sweep follows (``_keep_tile_states`` set by the
    adjoint layer) keeps, in ``_tile_states``, a copy of the shard as each
    tile but the last leaves it, with that tile's order (the sweep undoes the
    tiles back and takes its ket there from these instead of exchanging it;
    None for a shard known to be zero there),
    and whether the final shard is one this replay made (the sweep may then
    work on it in place)."""
    gates = [record for record in history if record["kind"] == "op"]
    if any("tape_entry" not in record for record in gates):
        return False
    synced = local_qm._synced_tape()
    if synced is None:
        return False
    tape = synced[0]
    num_local = local_qm.num_wires
    tile = []
    # Once a tile has run, the shard is one this replay made: later reorders and tiles may work on it in place
    # (a reorder's copy form may leave a view of the shard it was given, which is no such shard).
    own = False
    zero = False  # the shard is known to be zero (a tile skipped for it, no reorder since)
    reordered = False

    def run_tile():
        nonlocal own, zero
        if tile and not _core.torvane.any(local_qm.states.data):
            # Gates leave a zero shard zero (most shards of a run from |0...0> until the first reorder
            # brings them amplitudes): its tile would cost a rank its share of the work for nothing.
            tile.clear()
            zero = True
        if tile:
            wire_map = shard_wire_map(local_qm.final_qubit_order, num_local)
            state = local_qm.states.data
            entries = [entry for entry, _ in tile]
            if not own and not reordered:  # the replay's first tile: the shard may still be a basis state
                start = _product_start(tape, state, tile, wire_map, local_qm.__dict__.get("_free_start", False))
                if start is not None:
                    state, entries, product = start
                    own = True
                    if keep:  # the sweep's last stretch undoes the leading gates on the factors
                        local_qm.__dict__["_product_tile"] = (list(local_qm.final_qubit_order), product)
            if entries:
                in_place = own and state.is_contiguous()
                state = tape.run_entries(state, entries, True, wire_map, in_place)
            local_qm.states = to_tensor(state)
            tile.clear()
            own = True

    keep = local_qm.__dict__.get("_keep_tile_states", False)
    kept = []
    for record in history:
        if record["kind"] == "reorder":
            run_tile()
            if keep:  # a zero shard is kept as None: nothing to copy, and nothing for the sweep to compute there
                kept.append((list(local_qm.final_qubit_order), None if zero else local_qm.states.clone()))
            update_local_states_with_qr(QubitReorderOp(record), local_qm, in_place=own)
            zero, reordered = False, True
        elif record["kind"] == "op":
            tile.append((record["tape_entry"], record["wires"]))
    run_tile()
    if keep:
        local_qm.__dict__["_tile_states"] = (kept, own)
    return True


def _product_start(tape, state, tile, wire_map, basis=False):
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
    other amplitude (a free start checked it), which spares a pass over it."""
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
    try:
        rows = np.array(state, copy=False)
    except (TypeError, ValueError, BufferError):  # a device shard
        return None
    rows = rows.reshape(rows.shape[0], -1)
    if not basis and np.any(rows[:, 1:]):
        return None
    bsz, num_local = rows.shape[0], int(rows.shape[1]).bit_length() - 1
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
    outer = kron_factors(rows[:, :1].copy(), factors, range(half))
    inner = kron_factors(np.ones((bsz, 1), rows.dtype), factors, range(half, num_local))
    shard = to_tensor(outer[:, :, None]) * to_tensor(inner[:, None, :])
    product = ProductStart(leading, factors, rows[:, 0].copy(), list(rest))
    return shard.reshape([bsz] + [2] * num_local).contiguous().data, rest, product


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
