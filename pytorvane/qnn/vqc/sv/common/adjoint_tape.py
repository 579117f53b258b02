"""What the single-process and the sharded adjoint sweeps share: applying
one recorded operation to a state, the bras of the measured observables,
the Jacobian columns of a recorded run read from the machine's core tape,
and the parameter records the sweep differentiates.
"""

from collections.abc import Mapping

from pytorvane import _core, tensor
from pytorvane.backends import global_backend
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common.utils import (
    _check_data_device_before_apply_qgateop,
    _check_data_dtype_before_apply_qgateop,
    _gate_class,
    apply_gate_operation_impl,
)
from pytorvane.tensor import QTensor, adjoint
from pytorvane.tensor.utils import device_code, dtype_code

CoreTensor = _core.Tensor
torvane_ad = _core.torvane.autograd

__all__ = ["apply_operation", "differentiated_slot_count", "several_parameters", "observable_bras", "tape_columns",
           "core_sweeps",
           "TapeDifferentiated", "trained_records", "differentiated_parameters"]


def _rotation_probe_args(ket, op):
    """The eight hashable arguments the backend's rotation probes take."""
    name = op.name.lower() if hasattr(op, "name") else ""
    has_params = getattr(op, "has_params", False)
    use_dagger = getattr(op, "use_dagger", False)
    if has_params and op.params is not None:
        param_shape, params_is_cuda = tuple(op.params.shape), op.params.is_cuda
    else:
        # Ten elements: no rotation probe accepts an operation without an angle tensor.
        param_shape, params_is_cuda = (10,), False
    return name, ket.dtype, True, param_shape, use_dagger, params_is_cuda, "", has_params


def apply_operation(ket, op, if_adjoint=False):
    """use for adjoint only

    The state after the operation module ``op`` (its adjoint when
    ``if_adjoint``) is applied to the batched state ``ket``; ``ket`` itself is
    unchanged. On a GPU state CNOTs and single-wire RX, RY, RZ run on the
    backend's fused kernels where its probes allow them; everything else
    applies the operation's matrix.
    """
    if op.dtype is None:
        op.dtype = dtype_code(ket)
    # The backend's capability probes (memoised) decide which fused kernel may run.
    backend = global_backend
    if (hasattr(op, "name") and op.name.lower() == "cnot" and ket.is_cuda
            and hasattr(backend, "_can_use_cnot") and backend._can_use_cnot(ket.dtype, True)):
        wires = op.wires
        if len(wires) == 2:
            # CNOT is its own inverse.
            return backend.cnot_forward(ket, wires[1], [wires[0]])
    if ket.is_cuda and op.wires is not None:
        wire_list = [op.wires] if isinstance(op.wires, int) else list(op.wires)
        if len(wire_list) == 1:
            probe_args = _rotation_probe_args(ket, op)
            for axis in ("ry", "rx", "rz"):
                if getattr(backend, f"_can_use_bs1p_{axis}")(*probe_args):
                    theta = op.params.reshape((1,))
                    if if_adjoint:
                        theta = -theta
                    return getattr(backend, f"bs_1p_{axis}_forward")(ket, theta, wire_list[0], [])
            m = op.matrix
            if if_adjoint:
                m = adjoint(m)
            if not m.is_cuda:
                m = tensor.copy_to_device(m, device_code(ket))
            return apply_gate_operation_impl(ket, m, op.wires)
    m = op.matrix
    if if_adjoint is True:
        m = adjoint(m)
    wires = op.wires
    if ket.is_cuda and not m.is_cuda:
        m = tensor.copy_to_device(m, device_code(ket))
    if isinstance(m, QTensor) and not isinstance(ket, QTensor):
        m = m.data  # a raw state (torch backend): the matrix's raw tensor, compared like with like
    _check_data_device_before_apply_qgateop(m, ket)
    _check_data_dtype_before_apply_qgateop(m, ket)
    return apply_gate_operation_impl(ket, m, wires)


def differentiated_slot_count(step):
    """How many parameter slots ``step`` owns in the sweep: as many as the
    parameter columns it applied, which is what the machine counted when it
    recorded the gate (none for a fixed gate). One derivative covers one slot
    only, so a gate that applied several columns is refused."""
    params = step.params
    if params is None:
        return 0
    if params.shape[-1] > 1:
        raise several_parameters(step.cls.__name__, list(step.wires), params.shape[-1])
    return 1


def several_parameters(gate, wires, count):
    """The refusal of a gate (its class name) that applies ``count`` parameter columns."""
    return ValueError(
        f"adjoint differentiation supports gates of one parameter only; {gate} on wires {wires} applies {count}: "
        "switch gate decomposition on (q_machine.set_enable_decompose(True)) so that it is replaced by "
        "one-parameter gates"
    )


def observable_bras(final_state, observables, n_obs):
    """[B, T, 2, ..., 2]: one bra per observable term, the term (coefficient
    included) applied to the final state."""
    if isinstance(final_state.data, CoreTensor):
        # Every term written straight into its column by the core.
        letters, wires, coefficients = [], [], []
        for record in observables:
            letters += record["observables"]
            wires += record["wires"]
            coefficients += [complex(c) for c in record["coefficient"]]
        return QTensor._to_tensor(torvane_ad.apply_pauli_terms(final_state.data, letters, wires, coefficients))
    op_classes = global_backend.op_class_dict()
    dtype, device = dtype_code(final_state), device_code(final_state)
    bras = tensor.empty([final_state.shape[0], n_obs] + list(final_state.shape[1:]), dtype=dtype, device=device)
    j = 0
    for record in observables:
        for l in range(len(record["wires"])):
            state = final_state
            for wire, name in zip(record["wires"][l], record["observables"][l]):
                if name != "I":
                    state = apply_operation(state, op_classes[name](wires=[wire], dtype=dtype))
            bras[:, j] = state * record["coefficient"][l]
            j += 1
    return bras


def tape_columns(qm):
    """What the sweep needs of ``qm``'s run, read from its core tape in one
    pass (the op history is not materialised for it): ``(tape, records,
    columns, n_params, n_train, differentiated)``, ``records`` the run's
    records without a gate (its measurements), ``differentiated`` as
    ``differentiated_parameters`` gives it. None when the core tape does not
    hold the whole run or has a gate without a matrix there."""
    whole = qm._whole_tape()
    if whole is None:
        return None
    tape, (n_registered, *registered) = whole
    if not tape.runnable(0, len(tape), True) or not core_sweeps(qm.states):
        return None
    # One pass of the core over the entries; it stops at a gate of several parameters.
    columns, n_params, n_train, counted, records, differentiated, several = tape.sweep_columns(
        qm.batch_size, n_registered)
    if counted is not None and list(counted) != registered:
        return None  # parameters registered besides the recorded gates
    if any(record.get("kind") not in ("obs", "measure") for record in records):
        return None
    if several is not None:
        info, count = several
        raise several_parameters(_gate_class(info[0], global_backend.op_class_dict()).__name__, list(info[1]), count)
    return tape, records, columns, n_params, n_train, TapeDifferentiated(*differentiated)


def core_sweeps(state):
    """Whether the core sweeps a run ending in ``state`` (a backend tensor)
    on that tensor itself: a core tensor's, or a view of a CPU tensor of
    another library (a torch machine's, whose tape entries view its angles
    likewise)."""
    raw = state.data
    return isinstance(raw, CoreTensor) or (hasattr(raw, "__dlpack__") and raw.device.type == "cpu")


class TapeDifferentiated(Mapping):
    """The records ``differentiated_parameters`` gives, of the differentiated
    tape entries: ``positions`` (the entries), ``angles`` (their angle
    tensors, Jacobian columns 0, 1, ... in order), ``per_row`` (one angle
    row per batch row) and ``shapes`` (the angles' shapes at the call, as
    tuples). The record dicts are made only when read as a mapping; the
    layer's gradient takes the lists as they are."""

    def __init__(self, positions, angles, per_row, shapes):
        self.positions, self.angles, self.per_row, self.shapes = positions, angles, per_row, shapes
        self._records = None

    def _built(self):
        if self._records is None:
            self._records = {
                position: {"value": value, "total_train_params": column, "input_or_w": "input" if row else "param"}
                for column, (position, value, row) in enumerate(zip(self.positions, self.angles, self.per_row))}
        return self._records

    def __getitem__(self, position):
        return self._built()[position]

    def __iter__(self):
        return iter(self.positions)

    def __len__(self):
        return len(self.positions)

    def __repr__(self):
        return repr(self._built())


def trained_records(records):
    """``(values, columns, per_row)`` of the parameter records (as
    ``differentiated_parameters`` gives them) whose value requires a
    gradient: the tensors, their Jacobian columns and whether each holds one
    value per batch row."""
    if type(records) is TapeDifferentiated:
        # Every angle the tape pass kept requires a gradient; copies, so that the lists stay the mapping's.
        return list(records.angles), list(range(len(records.angles))), list(records.per_row)
    values, columns, per_row = [], [], []
    for record in records.values():
        if record["value"].data.requires_grad:
            values.append(record["value"])
            columns.append(record["total_train_params"])
            per_row.append(record["input_or_w"] == "input")
    return values, columns, per_row


def differentiated_parameters(qm):
    """One record per recorded gate whose parameter is differentiated, in
    forward order, keyed by the gate's position in the op history:
    {"value": the tensor the gate applied (on the autograd graph),
    "total_train_params": its Jacobian column, "input_or_w": "input" for one
    value per batch row, else "param" (one value shared by the rows)}.

    Read from the op history rather than from the machine's ``params_dict``,
    whose records are keyed by tensor identity: a tensor applied by several
    gates (a shared angle, or one handed to several sub-gates of a
    decomposition) keeps only its last record there, and the other gates'
    columns would be lost."""
    column_of = {slot: column for column, slot in enumerate(sorted(qm.train_params_indices))}
    records = {}
    for position, entry in enumerate(MachineTape(qm).entries()):  # any machine that keeps an op history
        value = entry.params
        if entry.kind != "op" or not entry.record.get("trainable") or value is None:
            continue
        per_row = qm.batch_size > 1 and value.shape[0] == qm.batch_size
        records[position] = {
            "value": value,
            "total_train_params": column_of[entry.param_slots[0]],
            "input_or_w": "input" if per_row else "param",
        }
    return records
