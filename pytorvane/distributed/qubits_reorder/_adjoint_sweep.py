"""The distributed adjoint sweep: the bras of the measured terms, then the
recorded gates undone on the ket and the bras, from the tape stretch by
stretch or one operation at a time, the overlaps summed over the shards."""

import sys
from typing import NamedTuple

from pytorvane import _core, nn, tensor
from pytorvane.backends import global_backend
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.config import get_dist_dot_thr
from pytorvane.qnn.vqc import op_history_to_list, operation_derivative
from pytorvane.qnn.vqc.sv.common.adjoint_diff import (
    asks_memory, bras_memory_error, get_multi_output_obs_num, reduce_sum_real_jac,
)
from pytorvane.qnn.vqc.sv.common.adjoint_tape import (
    apply_operation,
    differentiated_slot_count,
    observable_bras,
    tape_columns,
)
from pytorvane.qnn.vqc.common.utils import _gate_class, apply_gate_operation_impl
from pytorvane.tensor import QTensor, no_grad
from pytorvane.distributed.qubits_reorder._obs_bras import _all_terms_local, _check_reorder_entries, _measured_bras
from pytorvane.distributed.qubits_reorder._product_sweep import _sweep_product_stretch
from pytorvane.distributed.qubits_reorder._sharded_measure import _machine_comm
from pytorvane.distributed.qubits_reorder._tiled_replay import any_process
from pytorvane.distributed.qubits_reorder._sweep_plan import _kept_kets, _sweep_orders, _sweep_plan, _sweep_segments
from pytorvane.distributed.qubits_reorder.qswap_one import swap_local_global_q1
from pytorvane.distributed.qubits_reorder.tile_handoff import NOT_KEPT, ZERO_NOT_KEPT, tile_handoff
from pytorvane.distributed.qubits_reorder.utils import shard_wire_map


def _face():
    # Tests replace names on shard_vqc: they take effect where looked up there.
    return sys.modules[__package__ + ".shard_vqc"]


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
    _, global_qubit, local_qubit = qm._reorder_layout()
    if global_qubit is None and local_qubit == qm.num_wires:
        return 0
    return qm.global_qubit  # a machine sharded but never configured: AttributeError, before anything changes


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


def _check_room_for_bras(ket, terms, comm):
    """Refuse, on every rank alike and before the first exchange, a sweep
    whose ``terms`` bras (shards as large as ``ket``) do not fit in some
    rank's memory. The shards' size is the same on every rank, so all of
    them vote or none does."""
    nbytes = ket.numel() * ket.element_size()
    error = bras_memory_error(nbytes, terms)
    if comm is not None and asks_memory(nbytes) and any_process(comm, error is not None) and error is None:
        error = MemoryError("another process of the job has not the memory for the adjoint gradient's states of "
                            "the observable terms; measure fewer terms per layer, or shard the state over more "
                            "processes")
    if error is not None:
        raise error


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
    comm = _machine_comm(qm, is_cuda) if num_proc > 1 else None  # one process: nothing to exchange or add up
    ket = tensor.to_tensor(qm.states_before_measure)
    n_obs, sub_group_idx = get_multi_output_obs_num(obs_list)
    # No term needs a reorder: the core writes every bra straight into its slot, in one pass; else each term's
    # state is made apart and copied into its slot, one held besides the bras.
    bras_in_one_pass = _all_terms_local(obs_list) and isinstance(ket.data, _core.Tensor)
    _check_room_for_bras(ket, n_obs + (0 if bras_in_one_pass else 1), comm)
    # The forward's kept shards, and whether the final one is the forward's own (see replay_tiles_from_tape).
    handoff = tile_handoff(qm)
    tile_states, own_final, product = handoff.take_kept()
    tape_plan = _face()._tape_sweep_plan(qm, ops)
    if tape_plan is None:
        ops = _gate_objects(ops)
    qm.states = None
    sum_axes = tuple(range(2, L + 2))

    def dot_product_real(b, k):
        return _dot_product_real(b, k, comm, sum_axes)

    def apply_measure_obs_dummy(states_before_measure, all_observables, qubit_order_before_measure):
        # The bras one by one, in term order (``_apply_measure_obs_dummy`` gives them as a list).
        return _measured_bras(states_before_measure, all_observables, qubit_order_before_measure, num_wires, num_proc,
                              comm)

    with no_grad():
        qm.states_before_measure = None
        bsz = qm.batch_size
        if bras_in_one_pass:
            bras = observable_bras(ket, obs_list, n_obs)
        else:
            bras = tensor.empty([bsz, n_obs] + [2] * L, device, dtype)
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
            _face()._sweep_tape(tape_plan, layout, start, segments, ket, bras, dummpy_jac, kets,
                        product if first_tile_swept else None)
        else:
            orders = _sweep_orders([[num_wires - 1 - w for w in wires] for wires in op_wires], num_wires, L, start)
            _sweep_ops(qm, layout, start, reversed_ops, op_wires, orders, ket, bras, dummpy_jac, dot_product_real)
    return reduce_sum_real_jac(dummpy_jac, sub_group_idx)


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


def _sweep_tape(tape_plan, layout, start, segments, ket, bras, jac, kets=None, product=None):
    """The sweep from the machine's tape, from the qubit order ``start``
    over ``segments`` (from ``_tape_sweep_segments``): each stretch of gate
    entries between two reorders undone on the ket and all bras (both
    updated in place) by one core sweep with the stretch's wire map, writing
    this process's share of the Jacobian columns; one sum-reduction of the
    whole block at the end. ``kets``: per stretch index, the ket in the
    stretch's order (the forward's, owned by the sweep), which spares the
    ket its exchange there; None for a zero ket, whose overlaps are zero (a
    last stretch is then not computed at all); ``NOT_KEPT`` where the forward
    had no room to keep it (the ket is exchanged there), ``ZERO_NOT_KEPT``
    for a zero one (exchanged, for the partners). ``product``: ``(order,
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
        unkept = kets.pop(k) if any(kets.get(k) is marker for marker in (NOT_KEPT, ZERO_NOT_KEPT)) else None
        if order != current and last and k in kets and split is not None and product[0] == order:
            # The forward ran this tile on this rank's part of the batch: the part's bras come over in
            # one exchange of half parts, and the part's ket is the forward's.
            part = _face()._split_bras(layout.comm, bras, split)
            _sweep_product_stretch(tape, columns, kets.pop(k), part, jac, entries,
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
            elif unkept is ZERO_NOT_KEPT and last:
                break  # the ket travelled for the partners; this process's own overlaps are zero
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
