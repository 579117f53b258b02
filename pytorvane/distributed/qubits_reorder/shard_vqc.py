"""Measuring a bit-parallel state: expectations of Pauli sums over the
shards.

A term on local qubits is applied to the shard directly; a term that touches
a global qubit is first brought onto local axes by a collective reorder and
afterwards reordered back to the layout of the bra. Each process sums its
share Re<psi_r|P|psi_r> over the terms; one sum-reduction per measurement
gives every process the expectations.
"""

from pytorvane import tensor
from pytorvane.backends import global_backend
from pytorvane.distributed.qubits_reorder.qubit_swapper import (
    compute_qubit_remapping,
    get_global_CommController_for_qr,
)
from pytorvane.distributed.qubits_reorder.utils import construct_measure_obs_for_qr, exec_states_qr
from pytorvane.qnn.vqc.common.qgateop import Observable
from pytorvane.qnn.vqc.common.qreadout.utils import maybe_parse_obs, ob_class_parse
from pytorvane.qnn.vqc.sv.common.adjoint_diff import apply_operation

__all__ = ["measure_full_for_qr", "dist_single_paulisum_exp", "_local_state_envolve_with_obs", "check_if_need_qr"]


def check_if_need_qr(cur_qr_info):
    """The number of reorder steps of a term's reorder entry: the length of a
    list of parts, else 1 exactly when its "qr" is the boolean True."""
    if isinstance(cur_qr_info, list):
        return len(cur_qr_info)
    return 1 if cur_qr_info["qr"] is True else 0


def _measure_comm(q_machine):
    get_custom_comm = getattr(q_machine, "get_custom_comm", None)
    custom = get_custom_comm() if get_custom_comm is not None else None
    return custom if custom is not None else get_global_CommController_for_qr(q_machine.states.is_cuda)


def measure_full_for_qr(meas_proc, q_machine):
    """The expectations [batch, k] of the k observables of ``meas_proc`` on
    the sharded state of ``q_machine`` (reorder-local form), the same on
    every process. Reorders and the reduction run on one communicator: the
    machine's own when it has one, else the reorder communicator."""
    comm = _measure_comm(q_machine)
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
    return result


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
