"""The measured terms as bras on the shards: each term applied to the shard,
with its reorder there and back where it touches a global qubit."""

from pytorvane.qnn.vqc.sv.common.adjoint_tape import apply_operation
from pytorvane.backends import global_backend
from pytorvane.distributed.qubits_reorder.qubit_swapper import compute_qubit_remapping
from pytorvane.distributed.qubits_reorder.utils import exec_states_qr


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


def _all_terms_local(records):
    """Whether every term of ``records`` acts on local qubits only, with a
    plain number for its coefficient."""
    return all(not check_if_need_qr(entry) and isinstance(coefficient, (int, float, complex))
               for record in records for entry, coefficient in zip(record["qubit_swap"], record["coefficient"]))


def _local_state_envolve_with_obs(pauli_wires, pauli_observable, new_states):
    """``new_states`` with the Pauli operators applied on their local wires ("I" skipped)."""
    for wire, name in zip(pauli_wires, pauli_observable):
        if name == "I":
            continue
        gate = global_backend.op_class_dict()[name](wires=[wire], dtype=new_states.data.dtype)
        new_states = apply_operation(new_states, gate)
    return new_states
