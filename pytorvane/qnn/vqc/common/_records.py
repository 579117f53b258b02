"""The op-history record writers of the circuit runtime, and the snapshot of
what a gate call may change on the machine (put back after a refusal).

The record layout is described in ``qgateop``; ``save_op_history``, which
honours the machine's recording scopes, stays there with them.
"""

from pytorvane import _core
from pytorvane.backends import global_backend


# One wire or a sequence of them as a list of ints, by the rule the gates' fields keep (a float is refused).
_wire_list = _core.torvane.gate_wires


def _push(op_history, q_machine, record):
    q_machine._push_record(record, op_history)


def _values_at_call(params):
    """The record's form of a call's angles (the backend's, detached on the
    CPU) holding their values at the call, as a tape entry keeps them: that
    form of a torch tensor on the CPU is its own memory, which a change in
    place after the call would reach, so it is copied."""
    saved = global_backend._save_op_history_params(params)
    return saved if type(saved.data) is _core.Tensor else saved.clone()


def _append_record(op_history, kind, name, wires, params, use_dagger, q_machine, hyper_parameters, param_index,
                   trainable):
    _push(op_history, q_machine, {
        "kind": kind,
        "name": name,
        "wires": wires,
        "params": None if params is None else _values_at_call(params),
        "params_with_autograd": params,
        "use_dagger": use_dagger,
        "hyper_parameters": None if hyper_parameters is None else dict(hyper_parameters),
        "dtype": q_machine.dtype,
        "param_index": param_index,
        "trainable": trainable,
    })


def save_measure_record(q_machine, name, obs=None, wires=None, hyper_parameters=None):
    """Append the record of a measurement to the op history of ``q_machine``
    when it records (see ``records_ops``); called before the measurement runs.
    ``name`` is the measurement's key in the measurement registry, ``obs`` its
    (parsed) observable, ``wires`` its wires and ``hyper_parameters`` further
    constructor keywords (such as ``shots``)."""
    if not q_machine.records_ops():
        return
    q_machine._push_record({
        "kind": "measure",
        "name": name,
        "obs": obs,
        "wires": None if wires is None else _wire_list(wires),
        "hyper_parameters": None if hyper_parameters is None else dict(hyper_parameters),
    })


def _run_records(q_machine):
    """What a gate call may change on the machine, to put back after a
    refusal (the machine's run mark, read without materialising its tape's
    records, and its VeltorIR texts)."""
    return q_machine._run_mark(), q_machine.veltorir_str_list


def _restore_run_records(q_machine, saved, state):
    records, ir = saved
    q_machine._rewind_run(records)
    q_machine.veltorir_str_list = ir
    if state is not None and q_machine.states is not state:
        q_machine.states = state
