"""Measurements of the sharded state: expectations of Pauli sums, outcome
probabilities and Hermitian expectations, each summed over the shards, and
the refusal of a backward pass through them outside the adjoint method."""

import numpy as np

from pytorvane import _core, tensor
from pytorvane.backends import global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.native.autograd import Function
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.qreadout.qreadout import replay_sharded
from pytorvane.qnn.vqc.common.qreadout.utils import Hermitian_expval, maybe_parse_obs, ob_class_parse
from pytorvane.qnn.vqc.common.utils import probs
from pytorvane.qnn.vqc.sv.common.adjoint_tape import differentiated_parameters
from pytorvane.tensor import QTensor
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.distributed.qubits_reorder._obs_bras import _local_state_envolve_with_obs, check_if_need_qr
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    compute_qubit_remapping,
    get_global_CommController_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import (
    construct_measure_obs_for_qr,
    exec_states_qr,
    order_with_local,
    shard_wire_map,
)


def _machine_comm(qm, is_cuda):
    """The communicator of a machine's reorders and sums: its own when it has
    one, else the reorder communicator."""
    get_custom_comm = getattr(qm, "get_custom_comm", None)
    custom = get_custom_comm() if get_custom_comm is not None else None
    return custom if custom is not None else get_global_CommController_for_qr(is_cuda)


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
        one_pass = wires and isinstance(coefficient, (int, float)) and isinstance(state.data, _core.Tensor)
        if steps == 1 and one_pass:
            # The share is the same in the layout the term's reorder makes: no P|psi>, no reorder back.
            state = reorder(state, entry["swap"])
            steps = 0
        if steps == 0 and one_pass:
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
        total = total + _real_overlap(new_states_adjoint, state) * coefficient
    return total


def _real_overlap(bra_adjoint, state):
    """Re <bra|state> per row, [batch, 1]; ``bra_adjoint`` is the bra conjugated, [batch, 1, amplitudes]."""
    batch = bra_adjoint.shape[0]
    bra = bra_adjoint.conj()
    if isinstance(state.data, _core.Tensor) and isinstance(bra.data, _core.Tensor) and not bra.data.is_conj():
        # One pass over both: a product with a conjugated row packs the column into panels, about 25 times its size.
        return QTensor._to_tensor(_core.torvane.adjoint_overlaps(state.reshape([batch, -1]).data, bra.data))
    overlap = (bra_adjoint @ state.reshape([batch, -1, 1])).reshape([batch, 1])
    return global_backend.real(overlap)
