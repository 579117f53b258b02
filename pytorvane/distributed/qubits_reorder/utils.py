"""Reorders on request and the observable records of a sharded state.

Circuit wire ``w`` of an n-qubit circuit is qubit ``n - 1 - w`` of the
reorder controller; in an order (entry p: the qubit at position p) the local
position p is shard wire ``L - 1 - p``. The records are those the
distributed expectation and the adjoint bras read: per term the shard wires
its operators act on once its reorder is done, the operator names, the
coefficient, the reorder entry ("qr", "swap": the target map relative to the
layout the term starts from) and the layout after the term
("s_q_order_after_ob").
"""

from functools import lru_cache

from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    QubitReorder,
    compute_qubit_remapping,
    flat_time_space_tiling,
)

__all__ = ["exec_states_qr", "construct_measure_obs_for_qr", "shard_wire_map", "forward_tiles", "one_wire_map",
           "kron_factors"]


def exec_states_qr(n, num_proc, local_states, target_map, comm=None):
    """The shard reordered by ``target_map`` (position p receives what
    position ``target_map[p]`` holds now); the given shard is unchanged.
    Collective over ``comm`` (None: the reorder communicator)."""
    return QubitReorder(n, num_proc, local_states, comm).run(list(target_map))


def shard_wire_map(qubit_order, num_local):
    """Per circuit wire, its wire on a shard laid out in ``qubit_order``; -1
    for a wire whose qubit is global there."""
    n = len(qubit_order)
    wire_map = [-1] * n
    for position in range(num_local):
        wire_map[n - 1 - qubit_order[position]] = num_local - 1 - position
    return wire_map


def one_wire_map(wire_map, shard):
    """The wire map that places only the circuit wire on shard wire
    ``shard`` of ``wire_map``, on wire 0 of a one-qubit state."""
    one = [-1] * len(wire_map)
    one[wire_map.index(shard)] = 0
    return one


def kron_factors(rows, factors, shards):
    """``rows`` [batch, k] times the two-amplitude ``factors[s]`` ([batch, 2])
    of each shard wire s of ``shards`` in turn, the first outermost: [batch,
    k * 2^len(shards)]."""
    for shard in shards:
        rows = (rows[:, :, None] * factors[shard][:, None, :]).reshape(rows.shape[0], -1)
    return rows


def order_with_local(qubit_order, qubits, num_local, keep=()):
    """``qubit_order`` with every qubit of ``qubits`` on a local position,
    by the fewest local-global pairs: each global one trades places with the
    qubit on the highest local position that holds neither a qubit of
    ``qubits`` nor one of ``keep``. (The high positions are the shard's
    outer axes: the halves that travel are long contiguous runs, and gates
    on those axes stream at memory speed, where a gate on the lowest few
    axes costs several passes.)"""
    order = list(qubit_order)
    position = {q: p for p, q in enumerate(order)}
    staying = set(qubits) | set(keep)
    free = (p for p in range(num_local - 1, -1, -1) if order[p] not in staying)
    for q in qubits:
        if position[q] >= num_local:
            p = next(free)
            order[p], order[position[q]] = q, order[p]
    return order


def forward_tiles(num_wires, num_local, gate_qubits, free_start=False):
    """The tiles a sharded forward runs a circuit in: ``[(order, [gate, ...])]``
    in run order, each with the qubit order it runs in and its gates in the
    order they run (``gate_qubits``: each gate's qubits, keyed by gate id, in
    recorded order). The first tile runs in the natural order, or with
    ``free_start`` (a state every layout holds alike, such as |0...0>) in the
    order that makes the first tile's qubits local; each later one in the
    order the one before leaves, with the fewest local-global pairs that make
    its qubits local (a tile that needs none joins the one before). The
    tiling is a function of the circuit's structure alone: it is planned once
    per structure (the returned lists are shared, not to be changed)."""
    return _planned_tiles(num_wires, num_local, tuple((gate, tuple(qubits)) for gate, qubits in gate_qubits.items()),
                          free_start)


@lru_cache(maxsize=64)
def _planned_tiles(num_wires, num_local, structure, free_start):
    gate_qubits = {gate: list(qubits) for gate, qubits in structure}
    gate_ids = list(gate_qubits)
    gate_to_tile, tile_qubit_map = flat_time_space_tiling(list(range(num_wires)), gate_ids, gate_qubits, num_local,
                                                          free_start)
    tiles = [(list(range(num_wires)), [])]
    tile = None
    for placed in range(len(gate_to_tile)):
        gate = gate_to_tile[placed]
        if tile_qubit_map[gate] != tile:
            tile = tile_qubit_map[gate]
            order = order_with_local(tiles[-1][0], tile, num_local)
            if order != tiles[-1][0]:
                tiles.append((order, []))
        tiles[-1][1].append(gate)
    return [t for t in tiles if t[1]]


def _term_text(ops):
    return " ".join(f"{name}{wire}" for wire, name in ops)


def construct_measure_obs_for_qr(obs_list, final_qubit_order, global_qubit, num_local):
    """``(records, is_complicated)``: one record per parsed observable of
    ``obs_list`` for a shard laid out in ``final_qubit_order``, and whether a
    term had to be split. A term on local qubits gets no reorder; one that
    touches global qubits gets one reorder, the fewest pairs that make its
    qubits local; one on more qubits than a shard holds is split into its
    local part (no reorder) and the rest (one reorder). The same on every
    process."""
    n = num_local + global_qubit
    order = list(final_qubit_order)
    position = {q: p for p, q in enumerate(order)}
    identity = list(range(n))

    def wire_in(layout_position, q):
        return num_local - 1 - layout_position[q]

    records, is_complicated = [], False
    for obs in obs_list:
        record = {"wires": [], "observables": [], "coefficient": [], "qubit_swap": [], "s_q_order_after_ob": []}
        for wires, names, coefficient in zip(obs["wires"], obs["observables"], obs["coefficient"]):
            wires = [wires] if isinstance(wires, int) else list(wires)
            names = [names] if isinstance(names, str) else list(names)
            coefficient = coefficient[0] if isinstance(coefficient, list) else coefficient
            ops = [(int(w), s) for w, s in zip(wires, names) if s != "I"]
            qubits = [n - 1 - w for w, _ in ops]
            local = [(q, s) for q, (_, s) in zip(qubits, ops) if position[q] < num_local]
            outside = [(q, s) for q, (_, s) in zip(qubits, ops) if position[q] >= num_local]
            if len(outside) > num_local:
                raise ValueError(f"observable term {_term_text(ops)!r} acts on {len(outside)} global qubits: a shard "
                                 f"holds {num_local} local qubits")
            if not outside:
                entry, after = {"qr": False, "swap": identity}, order
                term_wires, term_names = [wire_in(position, q) for q in qubits], [s for _, s in ops]
            elif len(qubits) <= num_local:
                after = order_with_local(order, qubits, num_local)
                moved = {q: p for p, q in enumerate(after)}
                entry = {"qr": True, "swap": compute_qubit_remapping(after, order)}
                term_wires, term_names = [wire_in(moved, q) for q in qubits], [s for _, s in ops]
            else:
                # Too many qubits at once: the local operators first, on the
                # shard as it is, then the others after one reorder.
                is_complicated = True
                after = order_with_local(order, [q for q, _ in outside], num_local)
                moved = {q: p for p, q in enumerate(after)}
                entry = [{"qr": False, "swap": identity}, {"qr": True, "swap": compute_qubit_remapping(after, order)}]
                term_wires = [wire_in(position, q) for q, _ in local] + [wire_in(moved, q) for q, _ in outside]
                term_names = [[s for _, s in local] + ["I"] * len(outside), ["I"] * len(local) + [s for _, s in outside]]
                coefficient = [coefficient]
            record["wires"].append(term_wires)
            record["observables"].append(term_names)
            record["coefficient"].append(coefficient)
            record["qubit_swap"].append(entry)
            record["s_q_order_after_ob"].append(list(after))
        records.append(record)
    return records, is_complicated
