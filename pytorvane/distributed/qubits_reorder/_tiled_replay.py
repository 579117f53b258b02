"""The tiled replay of a recorded circuit on the shards: the tiles and their
reorders (``gen_local_qm_and_op_history``), one reorder
(``update_local_states_with_qr``) and the tiles run from the tape
(``replay_tiles_from_tape``)."""

import sys

import numpy as np

from pytorvane import _core, tensor
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    QubitReorder,
    QubitReorderOp,
    compute_qubit_remapping,
    gen_qr_machine,
)
from pytorvane.distributed.qubits_reorder.tile_handoff import NOT_KEPT, ZERO_NOT_KEPT, tile_handoff
from pytorvane.distributed.qubits_reorder.utils import forward_tiles, shard_wire_map
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.utils._host import available_bytes as _available_bytes

# Beside a kept copy of its shard a process leaves room for this many more: the sweep's bra of a term and a
# temporary of its making.
SWEEP_RESERVE = 2
# A copy is kept only while a shard is at most this part of the memory the process may take: each one kept
# raises the sweep's peak by a shard over its floor (the ket and the bras) to save one exchange of the ket,
# which is worth it only where memory is plentiful.
KEEP_SHARE = 1 / 16


def _face():
    # Tests and callers replace names on the package: they take effect where looked up there.
    return sys.modules[__package__]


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
    full = q_machine._reorder_layout()[0]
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
        and _face()._held_alike_in_every_layout(states, machine.rank, num_local, machine.qr_exec.comm, amplitudes)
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


def _room_to_keep(comm, nbytes, copies):
    """Whether every process of ``comm`` has room for a copy of ``nbytes``
    beside ``SWEEP_RESERVE`` more of that size, the copy at most
    ``KEEP_SHARE`` of its memory (``copies`` False: this
    process copies nothing, and only takes part): collective, the answer
    theirs together."""
    available = _available_bytes() if copies else None
    short = available is not None and (available < (1 + SWEEP_RESERVE) * nbytes or nbytes > KEEP_SHARE * available)
    return not any_process(comm, short)


def any_process(comm, flag):
    """Whether ``flag`` holds on any process of ``comm``: collective, so that
    a refusal one process finds comes on every one."""
    votes = QTensor(np.array([1.0 if flag else 0.0]))
    comm.all_reduce(votes, c_op="sum")
    return float(votes.to_numpy()[0]) > 0.0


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
    zero there; ``NOT_KEPT``, or ``ZERO_NOT_KEPT`` for a zero shard, where a
    copy would leave too little memory, see ``_room_to_keep``), and in
    ``own_final`` whether the final shard is one this replay made (the sweep
    may then work on it in place)."""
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

    def release():
        # The basis shard goes before the product start's is made (nothing reads it after).
        local_qm.states = None

    def run_tile():
        nonlocal own, zero
        first = tile and not own and not reordered  # the replay's first tile: the shard may still be a basis state
        start = None
        if first and split is not None:
            # This rank's part of the first rank's shard, whatever its own holds (zero on the partner).
            start = _face()._product_start(tape, local_qm.states.data, tile,
                                           shard_wire_map(local_qm.final_qubit_order, num_local), True, split,
                                           release=release)
            split.used = start is not None
        if tile and start is None and not _core.torvane.any(local_qm.states.data):
            # Gates leave a zero shard zero (most shards of a run from |0...0> until the first reorder
            # brings them amplitudes): its tile would cost a rank its share of the work for nothing.
            tile.clear()
            zero = True
        if tile:
            wire_map = shard_wire_map(local_qm.final_qubit_order, num_local)
            entries = [entry for entry, _ in tile]
            if first and start is None:
                start = _face()._product_start(tape, local_qm.states.data, tile, wire_map, handoff.free_start,
                                               release=release)
            state = local_qm.states.data if start is None else None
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
    split = _face()._sample_split(local_qm, history)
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
                local_qm.states = to_tensor(_face()._split_reorder(local_qm.qr_exec.comm, local_qm.states, split))
                local_qm.final_qubit_order = list(record["qubit_order"])
                split = None
                zero, reordered = False, True
                continue
            split = None
            if keep and not leading:
                # A zero shard is kept as None: nothing to copy, nothing for the sweep there. Where a copy would
                # leave some process too little memory for the sweep's own states, or be more than a small part
                # of it (see KEEP_SHARE), none is made (each saves the sweep only the ket's exchange there).
                shard = local_qm.states
                room = _face()._room_to_keep(local_qm.qr_exec.comm, shard.numel() * shard.element_size(), not zero)
                kept.append((list(local_qm.final_qubit_order),
                             (ZERO_NOT_KEPT if zero else NOT_KEPT) if not room else None if zero else shard.clone()))
                del shard
            if zero and not own and isinstance(local_qm.states.data, _core.Tensor):
                # A zero shard this replay did not make: the reorder's copy of it would be a second shard. A new
                # zero shard, made once the old one is let go, takes the exchange in place instead.
                shape, device, dtype = list(local_qm.states.shape), local_qm.states.device, local_qm.states.dtype
                local_qm.states = None
                local_qm.states = tensor.zeros(shape, device, dtype)
                own = True
            _face().update_local_states_with_qr(QubitReorderOp(record), local_qm, in_place=own)
            zero, reordered = False, True
        elif record["kind"] == "op":
            tile.append((record["tape_entry"], record["wires"]))
    run_tile()
    if keep:
        handoff.tile_states, handoff.own_final = kept, own
    return True
