"""The plan of the distributed adjoint sweep: the qubit order each recorded
operation is undone in, the stretches between reorders, and the forward's
tiles undone in reverse where that takes fewer reorders."""

import sys
from functools import lru_cache


def _face():
    # Tests replace names on shard_vqc: they take effect where looked up there.
    return sys.modules[__package__ + ".shard_vqc"]


def _sweep_orders(op_qubits, num_wires, num_local, start=None):
    """Per operation of the sweep (``op_qubits``: each one's qubits, the last
    recorded first), the qubit order it is undone in, starting from the order
    ``start`` (None: the natural order); consecutive operations share the
    order object until a reorder. An operation with a global qubit changes
    the order by the fewest local-global pairs, each global qubit taking the
    local position whose qubit the sweep uses again last, so that the fewest
    shards travel (of equals, the highest position: see ``order_with_local``)."""
    order = list(range(num_wires)) if start is None else list(start)
    position = [0] * num_wires
    for p, q in enumerate(order):
        position[q] = p
    orders = []
    for i, qubits in enumerate(op_qubits):
        missing = [q for q in qubits if position[q] >= num_local]
        if missing:
            order = list(order)
            next_use = {}
            for j in range(len(op_qubits) - 1, i, -1):
                for q in op_qubits[j]:
                    next_use[q] = j
            free = sorted((p for p in range(num_local) if order[p] not in qubits),
                          key=lambda p: (-next_use.get(order[p], len(op_qubits)), -p))
            for q, p in zip(missing, free):
                outgoing, global_position = order[p], position[q]
                order[p], order[global_position] = q, outgoing
                position[q], position[outgoing] = p, global_position
        orders.append(order)
    return orders


def _sweep_segments(orders):
    """The sweep's operations (by their index in sweep order) in stretches
    that share one qubit order: ``[(order, [indices])]``."""
    segments = []
    for i, order in enumerate(orders):
        if segments and segments[-1][0] is order:
            segments[-1][1].append(i)
        else:
            segments.append((order, [i]))
    return segments


def _tape_swept_count(tape_plan, num_ops):
    """How many operations of the sweep (the last recorded first) reach the
    first differentiated gate of the circuit: the sweep's length."""
    _, columns, gate_entries = tape_plan
    for first in range(num_ops):
        if columns[gate_entries[first]] >= 0:
            return num_ops - first
    return 0


def _tape_sweep_segments(tape_plan, sweep_qubits, num_wires, num_local, start, free_start=False):
    """The tape sweep's stretches from the qubit order ``start``:
    ``[(order, [tape entry, ...])]``, each stretch's gate entries in the order
    they are undone, the stretches in sweep order (``sweep_qubits``: each
    operation's qubits, the last recorded first). Past the first
    differentiated gate of the circuit nothing is left to compute: the sweep
    stops there. Of two plans, the one with fewer reorders: the forward's
    tiles undone in reverse, in the forward's layouts (where the forward
    left the layout of its last tile), which may undo gates of disjoint
    qubits out of recorded order; else the operations in recorded order with
    a reorder wherever one needs a global qubit (``_sweep_orders``);
    ``free_start``: the forward's tiling (see ``forward_tiles``). Planned
    once per structure (the returned lists are shared, not to be
    changed): the plan depends on nothing else."""
    return _sweep_plan(tape_plan, sweep_qubits, num_wires, num_local, start, free_start)[0]


def _sweep_plan(tape_plan, sweep_qubits, num_wires, num_local, start, free_start=False):
    """``(segments, tiled)``: ``_tape_sweep_segments``'s stretches and whether
    they are the forward's tiles undone in reverse."""
    _, columns, gate_entries = tape_plan
    return _planned_sweep(tuple(columns), tuple(gate_entries), tuple(map(tuple, sweep_qubits)), num_wires, num_local,
                          tuple(start), free_start)


@lru_cache(maxsize=64)
def _planned_sweep(columns, gate_entries, sweep_qubits, num_wires, num_local, start, free_start=False):
    start = list(start)
    tape_plan = (None, columns, gate_entries)
    num_ops = len(sweep_qubits)
    last = num_ops - 1  # sweep index i is operation last - i
    swept = _tape_swept_count(tape_plan, num_ops)
    orders = _sweep_orders(sweep_qubits[:swept], num_wires, num_local, start)
    plan = [(order, [gate_entries[last - i] for i in indices]) for order, indices in _sweep_segments(orders)]

    tiles = _face().forward_tiles(num_wires, num_local, {op: sweep_qubits[last - op] for op in range(num_ops)},
                                  free_start)
    if not tiles or tiles[-1][0] != list(start):
        return plan, False
    backward = []
    for order, ops in reversed(tiles):
        backward.append((order, [gate_entries[op] for op in reversed(ops)]))
    # Cut after the last differentiated entry: the stretches past it are neither undone nor reordered to.
    while backward and all(columns[entry] < 0 for entry in backward[-1][1]):
        backward.pop()
    if backward:
        stretch = backward[-1][1]
        while columns[stretch[-1]] < 0:
            stretch.pop()

    def reorders(segments):
        return sum(order != before for before, (order, _) in zip([list(start)] + [o for o, _ in segments], segments))
    return (backward, True) if reorders(backward) <= reorders(plan) else (plan, False)


def _kept_kets(tile_states, segments):
    """Per stretch of the forward's tiles undone in reverse (``segments``),
    the shard the forward kept as that stretch's tile ended
    (``replay_tiles_from_tape``), in the stretch's order: the ket the sweep
    reaches there. ``{stretch index: state}`` (None: a zero shard); none
    where the forward kept none or the orders disagree; where it had no room
    to keep one, its marker (``NOT_KEPT``, ``ZERO_NOT_KEPT``)."""
    if not tile_states:
        return {}
    last = len(tile_states)  # the forward's tiles are one more than the shards it kept
    kets = {}
    for k in range(1, len(segments)):
        tile = last - k
        if 0 <= tile < last and tile_states[tile][0] == segments[k][0]:
            kets[k] = tile_states[tile][1]
    return kets
