"""Bit-parallel simulation of a state vector sharded over 2**g processes.

What the measurement of a machine in qubit-reorder mode calls: its recorded
circuit is cut into tiles whose gates fit the local qubits
(``gen_local_qm_and_op_history``), each tile that needs other qubits local
is preceded by one reorder (``update_local_states_with_qr``), and the tiles
run from the machine's tape with the wire map of their layout
(``replay_tiles_from_tape``), or as rebuilt gates where the tape does not
hold the history.
"""

from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    QubitReorder,
    QubitReorderOp,
    compute_qubit_remapping,
    flat_time_space_tiling,
    gen_qr_machine,
)
from pytorvane.distributed.qubits_reorder.shard_vqc import DistQnLayerAdjoint, measure_full_for_qr
from pytorvane.distributed.qubits_reorder.utils import forward_tiles, shard_wire_map
import numpy as np

from pytorvane import _core, tensor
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
    first = None
    if len(forward_tiles(n, num_local, gate_qubits, True)) < len(natural):
        first = _held_alike_in_every_layout(states, machine.rank, num_local, machine.qr_exec.comm)
    free_start = first is not None
    tiles = forward_tiles(n, num_local, gate_qubits, True) if free_start else natural
    order = list(tiles[0][0]) if tiles else list(range(n))
    machine.final_qubit_order = list(order)
    machine.__dict__["_free_start"] = free_start  # the adjoint sweep undoes these same tiles
    # Rank 0's amplitudes at index 0, for a replay that runs the first tile on every rank (see there).
    machine.__dict__["_first_amplitudes"] = first if free_start and len(tiles) > 1 else None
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
    """When the sharded state has no amplitude but those of index 0 (as
    |0...0>), which no qubit order moves, those amplitudes (one per batch
    row, rank 0's); else None. Collective over ``comm``: every process gets
    the one answer."""
    data = states.data
    alike = isinstance(data, _core.Tensor) and not states.is_cuda and data.is_contiguous()
    rows = np.array(data, copy=False).reshape(-1, 2**num_local) if alike else None
    if alike:
        alike = not np.any(rows[:, 1:] if rank == 0 else rows)
    count = states.shape[0]  # the batch rows: the same on every process
    # One reduction: the processes that find their shard otherwise, then rank 0's amplitudes.
    shared = np.zeros(1 + 2 * count)
    shared[0] = 0.0 if alike else 1.0
    if alike and rank == 0:
        shared[1:1 + count], shared[1 + count:] = rows[:, 0].real, rows[:, 0].imag
    shared = QTensor(shared)
    comm.all_reduce(shared, c_op="sum")
    shared = shared.to_numpy()
    if shared[0] != 0.0:
        return None
    return shared[1:1 + count] + 1j * shared[1 + count:]


def _own_part_after_first_reorder(state, rank, num_local, current, order):
    """The shard of ``rank`` after the reorder from ``current`` into ``order``
    (local-global pairs) of a state whose global qubits are all 0 and whose
    local part is ``state``, which every rank holds: written into ``state``
    (contiguous), no exchange. Position p of the new layout holds a qubit
    that was global (0), the rank bits the qubits that left position p; a
    rank whose bit is 1 on a global position that keeps its qubit holds
    zero."""
    L = num_local
    amplitudes = np.array(state.data, copy=False).reshape((-1,) + (2,) * L)
    source, target, moved, staying = [slice(None)] * (L + 1), [slice(None)] * (L + 1), [], set(range(L, len(order)))
    for p in range(L):
        if order[p] != current[p]:
            axis = L - p  # local position p is axis L - p, the batch axis first
            global_position = current.index(order[p])
            source[axis] = (rank >> (global_position - L)) & 1
            target[axis] = 0
            moved.append(axis)
            staying.discard(global_position)
    if any((rank >> (g - L)) & 1 for g in staying):
        amplitudes[...] = 0
        return
    if source != target:
        amplitudes[tuple(target)] = amplitudes[tuple(source)]
    for axis in moved:
        amplitudes[tuple(slice(None) if a != axis else 1 for a in range(L + 1))] = 0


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
    tiles back and takes its ket there from these instead of exchanging it),
    and whether the final shard is one this replay made (the sweep may then
    work on it in place).

    A run from a state that every layout holds alike (``_first_amplitudes``,
    from ``gen_local_qm_and_op_history``) runs its first tile on every rank
    from rank 0's shard, the others' being zero: each then takes its own part
    of the first reorder from it, with no exchange, where the others would
    wait for rank 0 and receive half of its result."""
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

    def run_tile():
        nonlocal own
        if tile and not _core.torvane.any(local_qm.states.data):
            # Gates leave a zero shard zero (most shards of a run from |0...0> until the first reorder
            # brings them amplitudes): its tile would cost a rank its share of the work for nothing.
            tile.clear()
        if tile:
            wire_map = shard_wire_map(local_qm.final_qubit_order, num_local)
            state = local_qm.states.data
            in_place = own and state.is_contiguous()
            local_qm.states = to_tensor(tape.run_entries(state, tile, True, wire_map, in_place))
            tile.clear()
            own = True

    keep = local_qm.__dict__.get("_keep_tile_states", False)
    kept = []
    first = local_qm.__dict__.pop("_first_amplitudes", None)
    states = local_qm.states
    if first is not None and local_qm.rank != 0:
        rank_0 = tensor.zeros(list(states.shape), states.device, states.dtype)
        np.array(rank_0.data, copy=False).reshape(len(first), -1)[:, 0] = first
        local_qm.states, own = rank_0, True
    for record in history:
        if record["kind"] == "reorder":
            run_tile()
            if first is not None:
                # This rank's true shard as the first tile leaves it: rank 0's, or zero.
                state = local_qm.states
                if not own or not state.is_contiguous:
                    state = state.clone()
                if keep:
                    kept.append((list(local_qm.final_qubit_order), state.clone() if local_qm.rank == 0
                                 else tensor.zeros(list(state.shape), state.device, state.dtype)))
                _own_part_after_first_reorder(state, local_qm.rank, num_local, local_qm.final_qubit_order,
                                              record["qubit_order"])
                local_qm.states, local_qm.final_qubit_order, own, first = state, list(record["qubit_order"]), True, None
                continue
            if keep:
                kept.append((list(local_qm.final_qubit_order), local_qm.states.clone()))
            update_local_states_with_qr(QubitReorderOp(record), local_qm, in_place=own)
        elif record["kind"] == "op":
            tile.append(record["tape_entry"])
    run_tile()
    if keep:
        local_qm.__dict__["_tile_states"] = (kept, own)
    return True
