"""Measuring and differentiating a bit-parallel state.

Expectations of Pauli sums over the shards: a term on local qubits is
applied to the shard directly; a term that touches a global qubit is first
brought onto local axes by a collective reorder and afterwards reordered back
to the layout of the bra. Each process sums its share Re<psi_r|P|psi_r> over
the terms; one sum-reduction per measurement gives every process the
expectations.

The adjoint layer ``DistQnLayerAdjoint`` trains a circuit on the sharded
state: one recorded forward, then one backward sweep over the recorded gates
on the ket and one bra per measured term, with a reorder wherever a gate
touches a global qubit. The per-process overlaps are summed over the shards:
one sum-reduction of the whole Jacobian when the machine's tape holds the
run (the core sweeps each stretch of gates between two reorders, following
the forward's tiles back where that takes fewer reorders), else one per
parameter.

Circuit wire ``w`` is qubit ``n - 1 - w`` of the reorder controller (see
``utils``). Every decision that leads to a collective call depends only on
the recorded circuit, the observables and the sizes, so all processes make
the same calls; every refusal comes before the first exchange.
"""

import math  # noqa: F401  (part of the module's surface)
from functools import lru_cache
from typing import NamedTuple

import numpy as np

from pytorvane import tensor
from pytorvane.device import DEV_GPU  # noqa: F401  (part of the module's surface)
from ... import nn, tensor  # noqa: F811
from pytorvane.backends import global_backend
from pytorvane.config import get_dist_dot_thr, get_if_grad_enabled
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.qnn.vqc import QModule, op_history_to_list, operation_derivative
from pytorvane.qnn.vqc.sv.common.adjoint_diff import AdjointRunningScope, get_multi_output_obs_num, reduce_sum_real_jac
from pytorvane.qnn.vqc.sv.common.adjoint_tape import (
    apply_operation,
    differentiated_parameters,
    differentiated_slot_count,
    observable_bras,
    tape_columns,
)
from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs, ob_class_parse
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.utils import _gate_class, apply_gate_operation_impl
from pytorvane.native.autograd import Function
from pytorvane.tensor import QTensor, no_grad
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.distributed.CommHub import get_world_size  # noqa: F401  (part of the module's surface)
from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
from pytorvane.distributed.qubits_reorder.tile_handoff import tile_handoff
from pytorvane.distributed.qubits_reorder.qswap_one import _exchange_half, swap_local_global_q1
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    compute_qubit_mapping,  # noqa: F401  (part of the module's surface)
    compute_qubit_remapping,
    get_global_CommController_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import (
    construct_measure_obs_for_qr,
    exec_states_qr,
    forward_tiles,
    kron_factors,
    one_wire_map,
    order_with_local,
    shard_wire_map,
)
from pytorvane import _core

__all__ = ["DistQnLayerAdjoint", "find_dist_qengine", "adjoint_diff_calc", "update_all_qubit_obs_bras",
           "measure_full_for_qr", "dist_single_paulisum_exp", "_local_state_envolve_with_obs", "check_if_need_qr",
           "_qadjoint_dist_common_fw"]


def check_if_need_qr(cur_qr_info):
    """The number of reorder steps of a term's reorder entry: the length of a
    list of parts, else 1 exactly when its "qr" is the boolean True."""
    if isinstance(cur_qr_info, list):
        return len(cur_qr_info)
    return 1 if cur_qr_info["qr"] is True else 0


def _reorder(n, num_proc, state, target_map, comm):
    return exec_states_qr(n, num_proc, state, target_map, comm=comm)


def update_all_qubit_obs_bras(cur_wires, cur_qr_infos, cur_ob_infos, new_states, num_wires, num_proc, coeff=1, *,
                              comm=None):
    """``(state, swap_qubit)``: the term given in parts applied to
    ``new_states`` part after part (each part's reorder first, where it has
    one), times ``coeff``; ``swap_qubit`` is the "swap" of the last part that
    reordered (None when none did). Reorders run over ``comm`` (None: the
    reorder communicator)."""
    swap_qubit = None
    for qr, ob in zip(cur_qr_infos, cur_ob_infos):
        if check_if_need_qr(qr):
            swap_qubit = qr["swap"]
            new_states = _reorder(num_wires, num_proc, new_states, swap_qubit, comm)
        new_states = _local_state_envolve_with_obs(cur_wires, ob, new_states)
    return new_states * coeff, swap_qubit


def _term_label(record_index, term_index, record):
    return (f"observable {record_index} term {term_index} (wires {record['wires'][term_index]}, operators "
            f"{record['observables'][term_index]})")


def _check_reorder_entries(records):
    """Refuse the reorder entries the record producer never writes: a list of
    one part (read as a single reorder), a list none of whose parts
    reorders (nothing to map the term back from)."""
    for k, record in enumerate(records):
        for l, entry in enumerate(record["qubit_swap"]):
            if not isinstance(entry, list) or not entry:
                continue
            if len(entry) == 1:
                raise ValueError(_term_label(k, l, record) + ": a reorder entry in parts needs two or more parts, "
                                 "got a list of one")
            if not any(check_if_need_qr(part) for part in entry):
                raise ValueError(_term_label(k, l, record) + ": none of the parts of its reorder entry reorders")


def _apply_measure_obs_dummy(states_before_measure, all_observables, qubit_order_before_measure, num_wires, num_proc,
                             comm):
    """One bra per measured term, in term order: the term (coefficient
    included) applied to the shard, laid out as ``qubit_order_before_measure``.
    Terms on global qubits reorder the shard there and back over ``comm``."""
    _check_reorder_entries(all_observables)
    return list(_measured_bras(states_before_measure, all_observables, qubit_order_before_measure, num_wires, num_proc,
                               comm))


def _measured_bras(states_before_measure, all_observables, qubit_order_before_measure, num_wires, num_proc, comm):
    """The bras of ``_apply_measure_obs_dummy`` one at a time, so that a
    caller copying them into one tensor holds a single one besides."""
    for record in all_observables:
        for l in range(len(record["wires"])):
            new_states = states_before_measure
            need_sub_ob_times = check_if_need_qr(record["qubit_swap"][l])
            swap_qubit = None
            if need_sub_ob_times == 1:
                swap_qubit = record["qubit_swap"][l]["swap"]
                new_states = _reorder(num_wires, num_proc, new_states, swap_qubit, comm)
                new_states = _local_state_envolve_with_obs(record["wires"][l], record["observables"][l], new_states)
                new_states = new_states * record["coefficient"][l]
            elif need_sub_ob_times > 1:
                new_states, swap_qubit = update_all_qubit_obs_bras(
                    record["wires"][l], record["qubit_swap"][l], record["observables"][l], new_states, num_wires,
                    num_proc, record["coefficient"][l][0], comm=comm)
            else:
                new_states = _local_state_envolve_with_obs(record["wires"][l], record["observables"][l], new_states)
                new_states = new_states * record["coefficient"][l]
            if need_sub_ob_times >= 1:
                # "swap" is relative to the layout the term started from, whatever that layout is: its
                # inverse brings the bra back.
                init_swap = compute_qubit_remapping(list(range(num_wires)), swap_qubit)
                new_states = _reorder(num_wires, num_proc, new_states, init_swap, comm)
            yield new_states


def _dot_product_real(b, k, comm, sum_axes):
    """Re sum_x conj(b[i, t, x]) k[i, x] over the whole state: [bsz, n_obs],
    the same on every process of ``comm`` (None: a state on one process)."""
    bsz, obs = b.shape[0], b.shape[1]
    k1 = tensor.unsqueeze(k, 1)
    if b.numel() > get_dist_dot_thr():
        y1 = tensor.conj(b) * k1
        if comm is not None:
            comm.all_reduce(y1, c_op="sum")
        return tensor.real(tensor.sums(y1, dim=sum_axes))
    if isinstance(b.data, _core.Tensor) and isinstance(k.data, _core.Tensor):
        # One pass over the bras at memory speed; only the real parts travel.
        y1 = QTensor._to_tensor(_core.torvane.adjoint_overlaps(k.data, b.data))
        if comm is not None:
            comm.all_reduce(y1, c_op="sum")
        return y1
    k2 = k1.broadcast_to(b.shape)
    b2 = b.reshape([b.shape[0] * b.shape[1], 1, -1])
    k3 = k2.reshape([k2.shape[0] * k2.shape[1], -1, 1])
    y1 = tensor.matmul(tensor.conj(b2), k3)
    if comm is not None:
        comm.all_reduce(y1, c_op="sum")
    return tensor.real(y1.reshape([bsz, obs]))


def _global_qubits(qm):
    """g of a machine: its reorder-local form's, or 0 for a machine that
    holds the whole state (a job of one process, never put into
    qubit-reorder mode)."""
    global_qubit = qm.__dict__.get("global_qubit")
    if global_qubit is None and qm.__dict__.get("local_qubit") == qm.num_wires:
        return 0
    return qm.global_qubit  # a machine sharded but never configured: AttributeError, before anything changes


def _machine_comm(qm, is_cuda):
    """The communicator of a machine's reorders and sums: its own when it has
    one, else the reorder communicator."""
    get_custom_comm = getattr(qm, "get_custom_comm", None)
    custom = get_custom_comm() if get_custom_comm is not None else None
    return custom if custom is not None else get_global_CommController_for_qr(is_cuda)


def _op_wire_list(op):
    wires = op.wires
    return [int(wires)] if isinstance(wires, int) else [int(w) for w in wires]


class _RecordedGate:
    """A gate record as the sweep from the tape reads it: its class, wires
    and parameters. The tape runs the gates, so no gate object is built for
    a sweep that never applies one."""

    __slots__ = ("cls", "wires", "params", "record")

    def __init__(self, record, op_class_dict):
        self.cls = _gate_class(record["name"], op_class_dict)
        self.wires, self.params, self.record = record["wires"], record["params"], record


def _recorded_gates(op_history):
    """The gate records of ``op_history`` in application order, as ``_RecordedGate``."""
    table = global_backend.op_class_dict()
    return [_RecordedGate(record, table) for record in op_history if record["kind"] == "op"]


def _gate_objects(ops):
    """``ops`` with every recorded gate built into its gate object, as the
    sweep that applies them one by one needs."""
    table = global_backend.op_class_dict()
    return nn.ModuleList([op_history_to_list([op.record], table, True)[0] if isinstance(op, _RecordedGate) else op
                          for op in ops])


def _check_sweep_inputs(qm, ops, obs_list, num_local):
    """The gradient's refusals; they depend only on the recorded circuit, the
    records and the sizes, so every rank refuses alike."""
    for op in ops:
        wires = _op_wire_list(op)
        if len(wires) > num_local:
            name = op.cls.__name__ if isinstance(op, _RecordedGate) else type(op).__name__
            raise ValueError(f"{name} on wires {wires} acts on {len(wires)} qubits: a shard holds "
                             f"{num_local} local qubits, so the adjoint sweep cannot make it local")
        differentiated_slot_count(op)  # a gate of several parameter columns is refused
    _check_reorder_entries(obs_list)
    assert qm.total_params >= 1, "paramters' number shoud > 0"
    assert qm.total_train_params - 1 >= 0, "trainable_param_number' number shoud >= 0"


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


class _Layout(NamedTuple):
    """How the state of a sweep is sharded, and the communicator of its
    reorders and sums (None for a state on one process)."""

    num_wires: int
    num_local: int
    num_proc: int
    comm: object

    def reorder(self, ket, bras, order, current):
        """The ket and the bras, both owned by the sweep, brought in place
        from the qubit order ``current`` into ``order``, which differs from
        it by local-global pairs (as the sweep's orders do): each pair's
        exchange writes the partner's half over the half that left, in the
        ket and in each bra's slot, so no state is allocated or merged. A ket
        of None (the sweep has that layout's ket already) stays None."""
        num_global = self.num_wires - self.num_local
        position = {q: p for p, q in enumerate(current)}
        for local in range(self.num_local):
            if order[local] != current[local]:
                global_position = position[order[local]]
                for state in ([] if ket is None else [ket]) + [bras[:, k] for k in range(bras.shape[1])]:
                    swap_local_global_q1(self.comm, state, self.num_local, num_global, global_position, local,
                                         in_place=True)
        return ket, bras


def _tape_sweep_plan(qm, ops):
    """``(tape, columns, gate_entries)`` when the machine's tape holds the
    run with a matrix for every gate and one entry per operation of ``ops``:
    the Jacobian column of each tape entry and the entry of each operation.
    None otherwise (the operations are then swept one by one)."""
    if not isinstance(qm.states.data, _core.Tensor):
        return None
    plan = tape_columns(qm)
    if plan is None:
        return None
    tape, _, columns, n_params, n_train, _ = plan
    if [n_params, n_train] != [qm.total_params, qm.total_train_params]:
        return None
    gate_entries = [i for i, (info, _, _) in enumerate(tape.entries(0)) if info is not None]
    if len(gate_entries) != len(ops):
        return None
    return tape, columns, gate_entries


def adjoint_diff_calc(qm, num_wires, obs_list, ops, qubit_order_before_measure):
    """The Jacobian [bsz, outputs, trainable parameters] of the circuit just
    run on the sharded state of ``qm``: one backward sweep over ``ops`` (the
    recorded operations: gate objects rebuilt for this call, or
    ``_RecordedGate`` records, built into gate objects only where the tape
    cannot run the sweep; a gate object's wires are rewritten to the shard's)
    from the state before measurement, laid out in the qubit
    order ``qubit_order_before_measure`` (the records of ``obs_list`` made for
    that layout). Every refusal comes before the first exchange; the
    machine's states are cleared."""
    global_qubit = _global_qubits(qm)
    L = num_wires - global_qubit
    num_proc = 2**global_qubit
    _check_sweep_inputs(qm, ops, obs_list, L)
    states = qm.states
    device, is_cuda, dtype = states.device, states.is_cuda, states.dtype
    # The forward's kept shards, and whether the final one is the forward's own (see replay_tiles_from_tape).
    handoff = tile_handoff(qm)
    tile_states, own_final, product = handoff.take_kept()
    tape_plan = _tape_sweep_plan(qm, ops)
    if tape_plan is None:
        ops = _gate_objects(ops)
    comm = _machine_comm(qm, is_cuda) if num_proc > 1 else None  # one process: nothing to exchange or add up
    qm.states = None
    sum_axes = tuple(range(2, L + 2))

    def dot_product_real(b, k):
        return _dot_product_real(b, k, comm, sum_axes)

    def apply_measure_obs_dummy(states_before_measure, all_observables, qubit_order_before_measure):
        # The bras one by one, in term order (``_apply_measure_obs_dummy`` gives them as a list).
        return _measured_bras(states_before_measure, all_observables, qubit_order_before_measure, num_wires, num_proc,
                              comm)

    with no_grad():
        ket = tensor.to_tensor(qm.states_before_measure)
        qm.states_before_measure = None
        bsz = qm.batch_size
        n_obs, sub_group_idx = get_multi_output_obs_num(obs_list)
        if _all_terms_local(obs_list) and isinstance(ket.data, _core.Tensor):
            # No term needs a reorder: the core writes every bra straight into its slot, in one pass.
            bras = observable_bras(ket, obs_list, n_obs)
        else:
            bras = tensor.empty([bsz, n_obs] + [2] * L, device, dtype)
            # Each term's state goes into its slot as soon as it is made: one held besides the bras.
            bra = None
            for k, bra in enumerate(apply_measure_obs_dummy(ket, obs_list, qubit_order_before_measure)):
                bras[:, k] = bra
            del bra
        reversed_ops = []
        for i in range(len(ops) - 1, -1, -1):
            if bras.is_cuda and tape_plan is None:
                ops[i].toGPU(bras.device)
            reversed_ops.append(ops[i])
        dummpy_jac = QTensor._to_tensor(global_backend.zeros(
            (bsz, n_obs, qm.total_train_params), dtype=complex_dtype_to_float_dtype(dtype), device=device))
        op_wires = [_op_wire_list(op) for op in reversed_ops]
        start = list(qubit_order_before_measure)
        layout = _Layout(num_wires, L, num_proc, comm)
        if not own_final:  # the sweep works in place (the core's sweep, the reorders): a state not the run's own stays
            ket = ket.clone()
        if tape_plan is not None:
            segments, tiled = _sweep_plan(tape_plan, [[num_wires - 1 - w for w in wires] for wires in op_wires],
                                          num_wires, L, start, handoff.free_start)
            kets = _kept_kets(tile_states, segments) if tiled else {}
            # The first tile's start serves only a sweep that reaches back into that tile (one that stops at an
            # earlier differentiated gate may end in a later tile of the same order).
            first_tile_swept = tiled and len(segments) == len(tile_states or ()) + 1
            del tile_states
            _sweep_tape(tape_plan, layout, start, segments, ket, bras, dummpy_jac, kets,
                        product if first_tile_swept else None)
        else:
            orders = _sweep_orders([[num_wires - 1 - w for w in wires] for wires in op_wires], num_wires, L, start)
            _sweep_ops(qm, layout, start, reversed_ops, op_wires, orders, ket, bras, dummpy_jac, dot_product_real)
    return reduce_sum_real_jac(dummpy_jac, sub_group_idx)


def _all_terms_local(records):
    """Whether every term of ``records`` acts on local qubits only, with a
    plain number for its coefficient."""
    return all(not check_if_need_qr(entry) and isinstance(coefficient, (int, float, complex))
               for record in records for entry, coefficient in zip(record["qubit_swap"], record["coefficient"]))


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


def _sweep_ops(qm, layout, start, reversed_ops, op_wires, orders, ket, bras, jac, dot_product_real):
    """The sweep one operation at a time from the qubit order ``start``:
    undo it on the ket, apply its derivative for a trained parameter and sum
    the overlaps with the bras over the shards, undo it on the bras."""
    param_number = qm.total_params - 1
    trainable_param_number = qm.total_train_params - 1
    train_params_indices = set(qm.train_params_indices)
    current = start
    for order, indices in _sweep_segments(orders):
        if order != current:
            ket, bras = layout.reorder(ket, bras, order, current)
            current = order
        wire_map = shard_wire_map(order, layout.num_local)
        for i in indices:
            op = reversed_ops[i]
            op.wires = [wire_map[w] for w in op_wires[i]]
            ket = apply_operation(ket, op, True)
            if op.grad_method is not None:
                if param_number in train_params_indices:
                    d_op_matrix = operation_derivative(op)
                    if ket.is_cuda and not d_op_matrix.is_cuda:
                        global_backend.move_to_device(d_op_matrix, ket.device)
                    ket_temp = apply_gate_operation_impl(ket, d_op_matrix, op.wires)
                    jac[:, :, trainable_param_number] = 2 * dot_product_real(bras, ket_temp)
                    trainable_param_number -= 1
                param_number -= 1
            for k in range(bras.shape[1]):
                bras[:, k] = apply_operation(bras[:, k], op, True)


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

    tiles = forward_tiles(num_wires, num_local, {op: sweep_qubits[last - op] for op in range(num_ops)}, free_start)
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
    where the forward kept none or the orders disagree."""
    if not tile_states:
        return {}
    last = len(tile_states)  # the forward's tiles are one more than the shards it kept
    kets = {}
    for k in range(1, len(segments)):
        tile = last - k
        if 0 <= tile < last and tile_states[tile][0] == segments[k][0]:
            kets[k] = tile_states[tile][1]
    return kets


def _sweep_tape(tape_plan, layout, start, segments, ket, bras, jac, kets=None, product=None):
    """The sweep from the machine's tape, from the qubit order ``start``
    over ``segments`` (from ``_tape_sweep_segments``): each stretch of gate
    entries between two reorders undone on the ket and all bras (both
    updated in place) by one core sweep with the stretch's wire map, writing
    this process's share of the Jacobian columns; one sum-reduction of the
    whole block at the end. ``kets``: per stretch index, the ket in the
    stretch's order (the forward's, owned by the sweep), which spares the
    ket its exchange there; None for a zero ket, whose overlaps are zero (a
    last stretch is then not computed at all). ``product``: ``(order,
    ProductStart)`` of a first tile the forward started from a product
    state, whose leading gates the last stretch then undoes on the factors
    (``_sweep_product_stretch``); of one the forward ran split over the
    batch (its ``split``), the last stretch is this rank's part alone."""
    tape, columns, _ = tape_plan
    kets = kets or {}
    current = start
    split = product[1].split if product is not None else None
    for k, (order, entries) in enumerate(segments):
        last = k == len(segments) - 1
        if order != current and last and k in kets and split is not None and product[0] == order:
            # The forward ran this tile on this rank's part of the batch: the part's bras come over in
            # one exchange of half parts, and the part's ket is the forward's.
            _sweep_product_stretch(tape, columns, kets.pop(k), _split_bras(layout.comm, bras, split), jac, entries,
                                   shard_wire_map(order, layout.num_local), product[1])
            break
        if order != current:
            kept = k in kets
            if kept:
                ket = None  # the one undone so far is that same state, laid out as the stretch before
            ket, bras = layout.reorder(ket, bras, order, current)
            if kept:
                ket = kets.pop(k)
                if ket is None and last:
                    break  # the partners had this process's bras; its own overlaps are zero
                if ket is None:
                    ket = tensor.zeros(list(bras.shape[:1]) + list(bras.shape[2:]), bras.device, bras.dtype)
            current = order
        wire_map = shard_wire_map(order, layout.num_local)
        if last and product is not None and split is None and product[0] == order \
                and _sweep_product_stretch(tape, columns, ket, bras, jac, entries, wire_map, product[1]):
            break
        # After the last stretch only the Jacobian is read: the core may skip the undos no later sum needs.
        tape.adjoint_entries(ket.data, bras.data, jac.data, [columns[e] for e in entries], entries, wire_map,
                             final_states=not last)
    if layout.comm is not None:
        layout.comm.all_reduce(jac, c_op="sum")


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


def find_dist_qengine(qunatum_model: QModule) -> DistributedQEngine:
    """The one ``DistributedQEngine`` among the modules of ``qunatum_model``."""
    count, found = 0, None
    for module in qunatum_model.modules():
        if isinstance(module, DistributedQEngine):
            count += 1
            found = module
    assert count <= 1, "Only single DistributedQEngine in a vqc Module's members."
    assert count != 0, "A DistributedQEngine is need in a vqc Module's members."
    return found


class DistQnLayerAdjoint(nn.Module):
    """Computes gradients for the circuit parameters in bit-parallel
    (qubit-reorder) distributed computation with the adjoint method.

    ``vqc_module`` must contain a ``DistributedQEngine`` whose
    ``grad_switch`` is "adjoint"; adjoint backpropagation is performed on
    that distributed machine. Supported on Linux only.

    Args:
        vqc_module: a circuit module containing a ``DistributedQEngine``.
        name: the name of the module.

    The machine needs the set-up calls of ``DistributedQEngine`` before its
    first gate; every process feeds the same batch and gets the same outputs
    and gradients.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from pytorvane.distributed import get_size
        from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
        from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
        from pytorvane.nn import Module
        from pytorvane.qnn.vqc import CNOT, RY, MeasureAll
        from pytorvane.tensor import QTensor

        class Circuit(Module):
            def __init__(self, n=3):
                super().__init__()
                self.qm = DistributedQEngine(n, grad_switch="adjoint")
                self.qm.set_just_defined(True)
                self.qm.set_save_op_history_flag(True)
                self.qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(get_size()))})
                self.ry = RY(has_params=True, trainable=True, init_params=0.4, wires=0)
                self.measure = MeasureAll(obs={"Z2": 1.0})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                RY(wires=1)(params=x[:, [0]], q_machine=self.qm)
                self.ry(q_machine=self.qm)
                CNOT(wires=[0, 2])(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        layer = DistQnLayerAdjoint(Circuit())
        y = layer(QTensor(np.array([[0.1], [0.7]])))   # <Z2> = cos(0.4) in both rows
        y.sum().backward()                             # the angle's gradient: -2 sin(0.4)
        print(y.to_numpy().ravel(), layer.parameters()[0].grad.to_numpy())
    """

    def __init__(self, vqc_module: nn.Module, name=""):
        super().__init__(name)
        self.vqc_module = vqc_module
        self.qm = self.get_q_machine(vqc_module)

    def get_q_machine(self, vqc_module):
        def get_qm(vqc_module):
            q_machine = find_dist_qengine(vqc_module)
            assert q_machine._grad_switch == "adjoint", \
                "DistQnLayerAdjoint needs q_machine.grad_switch to be `adjoint`"
            return q_machine

        return get_qm(vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, _qadjoint_dist_common_fw, x, *args, **kwargs)


def _measured_obs(op_history):
    """The observable of the run's measurement: that of the last record, past
    the operator records a measurement of the whole state leaves after its
    own (IndexError for an empty history, KeyError for a last record that is
    no measurement)."""
    last = len(op_history) - 1
    while last > 0 and op_history[last]["kind"] == "obs":
        last -= 1
    return op_history[last]["obs"]


def _check_adjoint_measurement(qm):
    """Refuse a circuit whose measurement the adjoint sweep has no bras for;
    the same on every process, before the sweep's first exchange."""
    from pytorvane.qnn.vqc.common.qreadout.measure_full import MeasureAll

    measurement = getattr(qm, "measure", None)
    if measurement is not None and not isinstance(measurement, MeasureAll):
        raise ValueError(f"DistQnLayerAdjoint differentiates circuits that end with MeasureAll, and this one ends "
                         f"with {type(measurement).__name__}: measure it with MeasureAll, or outside the layer")


def _qadjoint_dist_common_fw(self, x, *args, **kwargs):
    """The distributed adjoint layer's forward: the circuit module's output
    alone with gradients off, else the pair (output, Jacobian
    [bsz, outputs, trainable parameters]). The machine's ``num_wires`` is
    the whole register's again on return, whatever happened."""
    qm = self.qm
    # The sweep below takes its ket from the shards the forward keeps at its tiles' ends.
    handoff = tile_handoff(qm)
    handoff.keep_states = get_if_grad_enabled()
    try:
        with AdjointRunningScope(qm):
            y = self.vqc_module(x, *args, **kwargs)
        if not get_if_grad_enabled():
            return y
        _check_adjoint_measurement(qm)
        global_qubit = _global_qubits(qm)
        qm.num_wires = qm.num_wires + global_qubit
        num_wires = qm.num_wires
        start = list(qm.final_qubit_order) if global_qubit else list(range(num_wires))
        qr_obs = _measured_obs(qm.op_history)
        if isinstance(qr_obs, type) and issubclass(qr_obs, Observable):
            observable = ob_class_parse(qr_obs, num_wires)
            qr_obs = {"wires": [list(range(num_wires))], "observables": [observable], "coefficient": [1]}
        if isinstance(qr_obs, dict):
            qr_obs = [qr_obs]
        # The records and operations depend on no amplitude: built, and
        # checked, before the first exchange, so that every rank refuses alike.
        obs_list, _ = construct_measure_obs_for_qr(qr_obs, start, global_qubit, num_wires - global_qubit)
        ops = _recorded_gates(qm.op_history)
        _check_sweep_inputs(qm, ops, obs_list, num_wires - global_qubit)
        # The sweep starts from the layout the forward left (its last gates are local there already) and
        # uses up the states; the machine's order record is the natural one again, as a new run starts.
        qm.final_qubit_order = list(range(num_wires))
        jac = adjoint_diff_calc(qm, num_wires, obs_list, ops, start)
        return y, jac
    finally:
        handoff.keep_states = False
        handoff.take_kept()
        full = qm.__dict__.get("all_qubit")
        if full is not None:
            qm.num_wires = full


def measure_full_for_qr(meas_proc, q_machine):
    """The expectations [batch, k] of the k observables of ``meas_proc`` on
    the sharded state of ``q_machine`` (reorder-local form), the same on
    every process. Reorders and the reduction run on one communicator: the
    machine's own when it has one, else the reorder communicator."""
    comm = _machine_comm(q_machine, q_machine.states.is_cuda)
    n = q_machine.num_wires + q_machine.global_qubit
    obs = meas_proc.obs
    if isinstance(obs, type) and issubclass(obs, Observable):
        parsed = {"wires": [list(range(n))], "observables": [ob_class_parse(obs, n)], "coefficient": [1]}
    else:
        parsed = maybe_parse_obs(obs, n)
    obs_list = [parsed] if isinstance(parsed, dict) else parsed
    records, is_complicated = construct_measure_obs_for_qr(obs_list, q_machine.final_qubit_order,
                                                           q_machine.global_qubit, q_machine.num_wires)
    new_states_adjoint = q_machine.states.reshape([-1, 1, 2**q_machine.num_wires]).conj()
    if not isinstance(records, list):
        return None
    local_sums = []
    for record in records:
        local_sums.append(_paulisum_exp(q_machine, record, new_states_adjoint, comm))
        q_machine.states = q_machine.states_before_measure
    result = tensor.cat(local_sums, -1)
    comm.all_reduce(result, c_op="sum")
    return _refusing_autograd(q_machine, result)


def _sharded_wires(q_machine, wires, what, local_only):
    """The machine's circuit wires ``wires`` as a list, refused (before the
    replay's first exchange) when they lie outside the register or, with
    ``local_only``, are more than a shard holds."""
    wires = [int(wires)] if isinstance(wires, (int, np.integer)) else [int(w) for w in wires]
    n = q_machine.num_wires
    local = n - q_machine.qr_config["global_qubit"]
    outside = [w for w in wires if not 0 <= w < n]
    if outside:
        raise ValueError(f"{what}: wires {outside} lie outside the machine's {n} wires")
    if local_only and len(wires) > local:
        raise ValueError(f"{what} acts on {len(wires)} wires: a shard holds {local} local qubits, so it can act on "
                         f"at most {local} wires")
    return wires


def probability_for_qr(wires, q_machine):
    """The outcome probabilities [batch, 2^k] of the circuit ``wires`` (the
    first listed the most significant bit) on the sharded state of
    ``q_machine`` (qubit-reorder mode, its circuit recorded), the same on
    every process: each shard adds the probabilities of its local wires at
    the outcomes its rank spells on the global ones; one sum-reduction."""
    from pytorvane.qnn.vqc.common.qreadout.qreadout import replay_sharded
    from pytorvane.qnn.vqc.common.utils import probs

    wires = _sharded_wires(q_machine, wires, "Probability", False)
    qm = replay_sharded(q_machine)
    n, L = qm.all_qubit, qm.num_wires
    wire_map = shard_wire_map(qm.final_qubit_order, L)
    position = {q: p for p, q in enumerate(qm.final_qubit_order)}
    k = len(wires)
    fixed, local, weights = 0, [], []
    for i, w in enumerate(wires):
        bit = 1 << (k - 1 - i)
        if wire_map[w] >= 0:
            local.append(wire_map[w])
            weights.append(bit)
        elif (qm.rank >> (position[n - 1 - w] - L)) & 1:
            fixed += bit
    if not local:  # every measured wire is global here: the shard's whole weight lands on one outcome
        local, weights = [0], [0]
    # Outcome j of the local wires (the first listed the most significant bit) is outcome columns[j] of all.
    columns = np.full(2**len(local), fixed, dtype=np.int64)
    for t, bit in enumerate(weights):
        columns += ((np.arange(len(columns)) >> (len(local) - 1 - t)) & 1) * bit
    states = qm.states
    rows = probs(states, L, local)
    scatter = np.zeros((len(columns), 2**k))
    scatter[np.arange(len(columns)), columns] = 1
    result = tensor.matmul(rows, QTensor(scatter, dtype=dtype_code(rows), device=device_code(rows)))
    _machine_comm(qm, states.is_cuda).all_reduce(result, c_op="sum")
    return _refusing_autograd(qm, result)


def hermitian_expval_for_qr(H, wires, q_machine):
    """<psi|H|psi> [batch, 1] of the dense Hermitian matrix ``H`` on the
    circuit ``wires`` over the sharded state of ``q_machine`` (qubit-reorder
    mode, its circuit recorded), the same on every process: the wires made
    local by one reorder where some are global, each shard's share summed."""
    from pytorvane.qnn.vqc.common.qreadout.qreadout import replay_sharded
    from pytorvane.qnn.vqc.common.qreadout.utils import Hermitian_expval

    wires = _sharded_wires(q_machine, wires, "HermitianExpval", True)
    qm = replay_sharded(q_machine)
    n, L = qm.all_qubit, qm.num_wires
    comm = _machine_comm(qm, qm.states.is_cuda)
    order = list(qm.final_qubit_order)
    layout = order_with_local(order, [n - 1 - w for w in wires], L)
    states = qm.states
    if layout != order:  # the machine's shard stays as the circuit left it
        states = exec_states_qr(n, 2**qm.global_qubit, states, compute_qubit_remapping(layout, order), comm=comm)
    wire_map = shard_wire_map(layout, L)
    # (A real part may be a strided view of the complex overlap: the in-place sum needs its own storage.)
    result = Hermitian_expval(H, states, [wire_map[w] for w in wires]).contiguous()
    comm.all_reduce(result, c_op="sum")
    return _refusing_autograd(qm, result)


class _NoGradientThroughShards(Function):
    """Stands for the sharded measurement in the autograd graph: the
    replayed gates carry no gradient, so a backward pass through it would
    silently leave the circuit's parameters without theirs."""

    @staticmethod
    def forward(ctx, result, *params):
        return result.detach()

    @staticmethod
    def backward(ctx, grad_output):
        raise ValueError("a sharded DistributedQEngine is differentiated by the adjoint method only: build the "
                         "machine with grad_switch='adjoint' and train the circuit module in DistQnLayerAdjoint "
                         "(or run this forward under no_grad())")


def _refusing_autograd(q_machine, result):
    """``result``, its backward refused where gradients are recorded for
    parameters of the circuit (outside the adjoint method, which sweeps on
    its own)."""
    if q_machine._grad_switch == "adjoint" or not get_if_grad_enabled() or not isinstance(result.data, _core.Tensor):
        return result
    params = [record["value"].data for record in differentiated_parameters(q_machine).values()]
    if not params:
        return result
    return QTensor._to_tensor(_NoGradientThroughShards.apply(result.data, *params))


def dist_single_paulisum_exp(meas_proc, q_machine, is_complicated, single_paulisum_obs, new_states_adjoint):
    """This process's share [batch, 1] of one observable (the number 0 for a
    record without terms), its reorders through the reorder communicator."""
    return _paulisum_exp(q_machine, single_paulisum_obs, new_states_adjoint, None)


def _paulisum_exp(q_machine, record, new_states_adjoint, comm):
    L, g = q_machine.num_wires, q_machine.global_qubit
    n, n_proc = L + g, 2**g

    def reorder(state, target_map):
        if comm is None:
            return exec_states_qr(n, n_proc, state, target_map)
        return exec_states_qr(n, n_proc, state, target_map, comm=comm)

    total = 0
    for i in range(len(record["wires"])):
        state = q_machine.states
        reordered = False
        wires, paulis, coefficient = record["wires"][i], record["observables"][i], record["coefficient"][i]
        if isinstance(coefficient, list):
            coefficient = coefficient[0]
        entry = record["qubit_swap"][i]
        steps = check_if_need_qr(entry)
        if steps == 0 and wires and isinstance(coefficient, (int, float)) and isinstance(state.data, _core.Tensor):
            # A term on local qubits: the share Re<psi_r|P|psi_r> in one pass over the shard, without making
            # P|psi_r>.
            flat = state.reshape([state.shape[0], -1]).data
            total = total + QTensor._to_tensor(_core.torvane.autograd.expval_pauli_sums(
                flat, [list(paulis)], [list(wires)], [float(coefficient)], [0], 1))
            continue
        if steps == 0:
            state = _local_state_envolve_with_obs(wires, paulis, state)
        elif steps == 1:
            state = reorder(state, entry["swap"])
            state = _local_state_envolve_with_obs(wires, paulis, state)
            reordered = True
        elif steps == 2:
            for part in range(2):
                if entry[part]["qr"] is True:
                    state = reorder(state, entry[part]["swap"])
                state = _local_state_envolve_with_obs(wires, paulis[part], state)
            reordered = True
        else:
            raise NotImplementedError()
        remapping = compute_qubit_remapping(q_machine.final_qubit_order, record["s_q_order_after_ob"][i])
        if reordered:
            state = reorder(state, remapping)
        batch = new_states_adjoint.shape[0]
        overlap = (new_states_adjoint @ state.reshape([batch, -1, 1])).reshape([batch, 1])
        total = total + global_backend.real(overlap) * coefficient
    return total


def _local_state_envolve_with_obs(pauli_wires, pauli_observable, new_states):
    """``new_states`` with the Pauli operators applied on their local wires ("I" skipped)."""
    for wire, name in zip(pauli_wires, pauli_observable):
        if name == "I":
            continue
        gate = global_backend.op_class_dict()[name](wires=[wire], dtype=new_states.data.dtype)
        new_states = apply_operation(new_states, gate)
    return new_states
