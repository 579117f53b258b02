"""Adjoint differentiation of circuits on the native state-vector machine.

``QnLayerAdjoint`` wraps a circuit module whose machine was created with
``grad_switch="adjoint"``. Each forward with gradients enabled runs the
circuit once in recording mode and then sweeps the recorded operations
backwards once (``adjoint_diff_calc``), which yields the Jacobian of every
output with respect to every differentiated parameter slot; the output enters
the autograd graph through ``qadjointFunction``, whose backward only contracts
that Jacobian with the incoming gradient. Memory is a few states plus the
Jacobian, whatever the depth of the circuit: the machine's state, which it
keeps for the caller, the sweep's ket (a copy of it) and one bra per
observable term. When the memory left cannot hold the copy, the sweep works
on the machine's own state, if nothing else refers to it, and the machine no
longer holds one afterwards (its ``states`` is None until the next reset, as
after the sharded layer's sweep). When it cannot hold the bras, the gradient
raises MemoryError before anything is allocated or let go.

Only circuits of gates with at most one parameter each are supported; the
adjoint machine decomposes the others into such gates.
"""

from collections import Counter
from typing import List, NamedTuple, Tuple

from pytorvane import _core, tensor
from pytorvane.backends import global_backend
from pytorvane.config import get_if_grad_enabled
from pytorvane.device import DEV_CPU
from pytorvane.dtype import complex_dtype_to_float_dtype
from pytorvane.native.autograd import Function
from pytorvane.nn import Module, ModuleList
from pytorvane.qnn.vqc.common.qreadout.utils import load_measure_obs
from pytorvane.qnn.vqc.common.qgateop import operation_derivative
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.qnn.vqc.common._routes import _RING_KERNELS, _block_class, _blocked_form, _ring_pairs
from pytorvane.qnn.vqc.common.utils import _gate_class, _gate_route
from pytorvane.qnn.vqc.sv.native.qweave import op_history_to_list
from pytorvane.qnn.vqc.sv.native.qengine import QEngine
from pytorvane.qnn.vqc.sv.native.qengine_utils import find_qengine
from pytorvane.tensor import QTensor, adjoint, no_grad, to_tensor
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.utils._host import available_bytes

CoreTensor = _core.Tensor

# What the sharded sweep shares with this one; kept here under their old names too.
from pytorvane.qnn.vqc.sv.common.adjoint_tape import (  # noqa: E402
    TapeDifferentiated as _TapeDifferentiated,
    apply_operation,
    differentiated_parameters as _differentiated_parameters,
    differentiated_slot_count as _differentiated_slot_count,
    observable_bras as _bras,
    several_parameters as _several_parameters,
    tape_columns as _tape_columns,
    trained_records as _trained_records,
)

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd

__all__ = [
    "apply_operation", "reduce_sum_real_jac", "get_multi_output_obs_num", "adjoint_diff_calc",
    "AdjointRunningScope", "adjoint_assign_grad", "QnLayerAdjoint", "qadjoint_common_forward",
    "qadjoint_forward_v2", "qadjointFunction", "QuantumAdjointLayer",
]


# ---- Jacobian rows of one observable's terms -----------------------------------------------


def reduce_sum_real_jac(input_tensor, group_indices_list: List[int]):
    """Sums consecutive blocks of axis 1 of ``input_tensor``, one block per
    group id of ``group_indices_list`` (one id per position of axis 1, groups
    adjacent and in ascending order): [B, T, ...] becomes [B, G, ...]."""
    if type(group_indices_list) is not list:
        raise TypeError(
            f"group_indices_list must be a list, got {type(group_indices_list).__name__}"
        )
    if len(set(group_indices_list)) == len(group_indices_list):
        return input_tensor  # one term per group: nothing to add up
    counts = Counter(group_indices_list)
    split_sizes = [counts[i] for i in sorted(counts)]
    list_of_sub_tensors = tensor.split(input_tensor, split_sizes, dim=1)
    summed_groups = [block.sum(dim=1) for block in list_of_sub_tensors]
    return tensor.stack(summed_groups, dim=1)


def get_multi_output_obs_num(observables):
    """``(n_obs, sub_group_idx)``: the number of terms over all observable
    records, and for each term the position of its record."""
    n_obs = 0
    sub_group_idx = []
    for idx, record in enumerate(observables):
        gsize = len(record["wires"])
        n_obs += gsize
        sub_group_idx += [idx] * gsize
    return n_obs, sub_group_idx


# ---- the sweep -----------------------------------------------------------------------------


class _SweepStep(NamedTuple):
    """One operation of the sweep: the gate class, its wires, dagger flag,
    dtype and hyper-parameters, and the parameter rows it applied (or None)."""

    cls: type
    wires: tuple
    use_dagger: bool
    dtype: object
    hyper_parameters: dict
    params: object

    def gate(self, device, params=None):
        """A gate object of this step's kind holding ``params`` (none for None),
        on ``device``: what the sweep computes matrices from."""
        gate = self.cls(has_params=params is not None, init_params=params, wires=list(self.wires), dtype=self.dtype,
                        use_dagger=self.use_dagger, **self.hyper_parameters)
        if device != DEV_CPU:
            gate.toGPU(device)
        return gate


def _steps_of_ops(ops):
    return [_SweepStep(type(op), tuple(op.wires), bool(op.use_dagger), op.dtype, dict(op.hyper_parameters),
                       getattr(op, "params", None)) for op in ops]


def _steps_of_tape(qm):
    """The sweep's operations read from the gate entries of the machine's tape,
    with the angles the records keep (detached), as the rebuilt gates held them."""
    op_classes = global_backend.op_class_dict()
    return [_SweepStep(_gate_class(entry.name, op_classes), entry.wires, entry.dagger, entry.record["dtype"],
                       entry.hyper_parameters or {}, entry.record["params"])
            for entry in MachineTape(qm).entries() if entry.kind == "op"]


def _kind_of(step):
    """A key shared by the operations whose matrices differ only in their
    parameter values (class, wire count, dagger flag, dtype and
    hyper-parameters), or None when the hyper-parameters cannot be compared."""
    hyper = tuple(sorted((k, tuple(v) if isinstance(v, list) else v) for k, v in step.hyper_parameters.items()))
    key = (step.cls, len(step.wires), step.use_dagger, step.dtype, hyper)
    try:
        hash(key)
    except TypeError:
        return None
    return key


def _core_view(raw):
    """The core tensor of a raw tensor for the sweep's kernel: the tensor
    itself on the native backend; on the torch backend a view of the torch
    tensor's memory (DLPack, no copy; contiguous, so that the kernel's
    in-place updates of a state or of the Jacobian land in the torch tensor)."""
    if raw is None or isinstance(raw, CoreTensor):
        return raw
    return global_backend._core_view(raw)


def _rows(matrices, start, count):
    """Rows [start, start + count) of an [R, d, d] ``QTensor`` as a raw tensor
    (a single row as one [d, d] matrix)."""
    if count == 1:
        return torvane_ad.select_1dim(_core_view(matrices.data), 0, start)
    return matrices[start:start + count].data


def _sweep_matrices(steps, differentiated, device):
    """The raw matrix of every step of ``steps`` and, where ``differentiated``
    says so, the derivative with respect to its parameter (None elsewhere),
    on ``device``.

    Steps of one kind are computed together: a fixed gate's matrix once, and
    the matrices and derivatives of parametric gates from one gate holding
    all their parameter rows, so that the cost of building matrices does not
    grow with the number of gates of a kind."""
    matrices, derivatives = [None] * len(steps), [None] * len(steps)
    groups = {}
    for i, step in enumerate(steps):
        groups.setdefault(_kind_of(step) or ("alone", i), []).append(i)
    for members in groups.values():
        first = steps[members[0]]
        if first.params is None:
            matrix = first.gate(device).matrix.data
            for i in members:
                matrices[i] = matrix
            continue
        rows = [steps[i].params.shape[0] for i in members]
        stacked = tensor.concatenate([steps[i].params for i in members], dim=0) if len(members) > 1 else first.params
        together = first.gate(device, stacked)
        matrix = together.matrix
        derivative = operation_derivative(together) if any(differentiated[i] for i in members) else None
        if matrix.ndim != 3 or matrix.shape[0] != sum(rows):
            # A gate whose matrices do not stack by row: one by one.
            for i in members:
                gate = steps[i].gate(device, steps[i].params)
                matrices[i] = gate.matrix.data
                derivatives[i] = operation_derivative(gate).data if differentiated[i] else None
            continue
        start = 0
        for i, count in zip(members, rows):
            matrices[i] = _rows(matrix, start, count)
            if differentiated[i]:
                derivatives[i] = _rows(derivative, start, count)
            start += count
    return matrices, derivatives


_RUN_LOOKAHEAD = 256


def _runs_on_same_wires(placements):
    """The sweep's operations (given as their (wires, control count, controls
    outside the matrix), in sweep order) grouped into runs that one pass of the core undoes together: an
    operation joins the run of an earlier one on the same wires when every
    operation between them acts on other wires, so that it commutes with
    them and the order of the undoing does not change any state it reads.
    Runs come in the order of their first operations; the look-ahead is
    bounded, so long circuits stay linear."""
    pending = list(range(len(placements)))
    runs = []
    while pending:
        first, rest = pending[0], pending[1:]
        wires = set(placements[first][0]) | set(placements[first][2])
        run, kept, blocked = [first], [], set()
        for position, i in enumerate(rest):
            if position == _RUN_LOOKAHEAD:
                kept.extend(rest[position:])
                break
            if placements[i] == placements[first] and not blocked & wires:
                run.append(i)
                continue
            kept.append(i)
            blocked |= set(placements[i][0]) | set(placements[i][2])
            if blocked & wires:
                # Nothing further on these wires can pass this operation.
                kept.extend(rest[position + 1:])
                break
        runs.append(run)
        pending = kept
    return runs


def _sweep_start(qm, observables, n_params, n_train):
    """``(ket, bras, jac, sub_group_idx)`` of an adjoint sweep from the state
    before measurement: the ket (a copy), one bra per observable term (the
    term applied to that state) and the zero Jacobian [B, T, P] of the
    ``n_train`` trained slots (of ``n_params`` slots)."""
    final_state = to_tensor(qm.states_before_measure)
    n_obs, sub_group_idx = get_multi_output_obs_num(observables)
    _check_room_for_bras(final_state.numel() * final_state.element_size(), n_obs)
    bras = _bras(final_state, observables, n_obs)
    # The sweep updates the ket in place: a copy, taken once the terms are
    # gone, so that at most the bras, the ket and the machine's state are held.
    ket = final_state.clone()
    assert n_params >= 1, "paramters' number shoud > 0"
    assert n_train - 1 >= 0, "trainable_param_number' number shoud >= 0"
    jac = QTensor._to_tensor(global_backend.zeros(
        (qm.batch_size, n_obs, n_train), dtype=complex_dtype_to_float_dtype(dtype_code(final_state)),
        device=device_code(final_state)))
    return ket, bras, jac, sub_group_idx


def _tape_plan(qm):
    """What the sweep needs, read from the machine's tape (the op history
    is not materialised for it): ``(tape, observables, columns, n_params,
    n_train, differentiated)`` (``differentiated`` as
    ``_differentiated_parameters`` gives it), or None when the tape does not
    hold the whole run or has a gate without a matrix there."""
    found = _tape_columns(qm)
    if found is None:
        return None
    tape, records, columns, n_params, n_train, differentiated = found
    observables = load_measure_obs(records, qm.num_wires, return_obs=True)
    return tape, observables, columns, n_params, n_train, differentiated


# States of at least this many bytes are checked against the memory left before the sweep copies one.
_LARGE_STATE_BYTES = 1 << 28


def _copy_fits(nbytes):
    """Whether the memory left holds a copy of a state of ``nbytes``, with a quarter of it to spare."""
    available = available_bytes()
    return available is None or available >= nbytes + nbytes // 4


def asks_memory(nbytes):
    """Whether a sweep over a state of ``nbytes`` checks the memory left before it allocates."""
    return nbytes >= _LARGE_STATE_BYTES


def bras_memory_error(nbytes, terms):
    """The MemoryError of a sweep whose memory left cannot hold ``terms``
    bras of a state of ``nbytes`` (the system would end the process while
    the sweep fills them), or None: they fit, the system does not say, or
    the state is too small to ask."""
    if not asks_memory(nbytes):
        return None
    available = available_bytes()
    if available is None or terms * nbytes <= available:
        return None
    gib = float(1 << 30)
    return MemoryError(
        f"the adjoint gradient needs one state per observable term besides the machine's: {terms} of "
        f"{nbytes / gib:.1f} GiB, and {available / gib:.1f} GiB of memory is left; measure fewer terms "
        "per layer, or shard the state over more processes")


def _check_room_for_bras(nbytes, terms):
    """Raise ``bras_memory_error``'s error, before anything is allocated or let go."""
    error = bras_memory_error(nbytes, terms)
    if error is not None:
        raise error


def _tape_jacobian(qm, plan):
    """The Jacobian of ``adjoint_diff_calc``, swept over the machine's tape in
    the core (no gate object is rebuilt), from ``_tape_plan``'s ``plan``: the
    sweep's tensors made as ``_sweep_start`` makes them, on core tensors
    directly (the machine's state, or the core's view of a torch machine's)."""
    tape, observables, columns, n_params, n_train, _ = plan
    assert n_params >= 1, "paramters' number shoud > 0"
    assert n_train - 1 >= 0, "trainable_param_number' number shoud >= 0"
    letters, wires, coefficients, sub_group_idx = [], [], [], []
    for group, record in enumerate(observables):
        letters += record["observables"]
        wires += record["wires"]
        for c in record["coefficient"]:
            coefficients.append(complex(c))
            sub_group_idx.append(group)
    # Off the autograd graph: the sweep writes its tensors in place (a torch machine's state is viewed in the
    # core, and the Jacobian handed back as a torch tensor over the core's).
    final = global_backend._core_view(qm.states_before_measure)
    nbytes = final.size * final.element_size()  # a small state's copy is taken unasked
    _check_room_for_bras(nbytes, len(letters))
    bras = torvane_ad.apply_pauli_terms(final, letters, wires, coefficients)
    if not asks_memory(nbytes) or _copy_fits(nbytes) or not qm._give_up_state():
        ket = torvane_ad.clone(final, 0)  # the sweep updates it in place
    else:
        ket = final  # the machine let it go: swept in place
    del final
    jac = CoreTensor.zeros((qm.batch_size, len(letters), n_train), ket.device,
                           complex_dtype_to_float_dtype(ket.dtype))
    # Only the Jacobian is read afterwards: the sweep skips the undos no later sum needs.
    tape.adjoint(ket, bras, jac, columns, 0, len(tape), final_states=False)
    return reduce_sum_real_jac(global_backend._from_core(jac), sub_group_idx)


def adjoint_diff_calc(qm: QEngine, num_wires, observables, ops):
    """The Jacobian [B, K, P] of the K measured outputs with respect to the P
    differentiated parameter slots (in forward order) of the circuit that has
    just run on ``qm``, by one backward sweep over ``ops`` (the circuit's
    operations in application order) from the state before measurement.

    The sweep keeps one ket and one bra per observable term; each operation
    is undone on all of them in one pass of the core, which also writes the
    Jacobian column of a differentiated slot.
    """

    def apply_measure_obs_dummy(ket, all_observables):
        # The bras term by term, gate by gate; the sweep builds the same
        # bras in one call per record (``_bras``).
        op_classes = global_backend.op_class_dict()
        terms = []
        for record in all_observables:
            for l in range(len(record["wires"])):
                state = ket
                for wire, name in zip(record["wires"][l], record["observables"][l]):
                    if name != "I":
                        state = apply_operation(state, op_classes[name](wires=[wire], dtype=dtype_code(ket)))
                terms.append(state * record["coefficient"][l])
        return terms

    return _adjoint_sweep(qm, observables, _steps_of_ops(ops))


def _blocked_steps(steps, columns):
    """``(steps, columns, controls)`` of the sweep (in sweep order) with each
    gate on so many wires that its matrix on all of them would be dense (see
    the routes' ``_blocked_form``) written as its frame, its block under its
    controls (keeping the gate's column) and its frame again, and each ring
    of CNOTs as its CNOTs, the last first (as the core's tape undoes it: the
    ring's matrix is dense on all its wires, 2^n x 2^n, whatever its width);
    the controls outside each step's matrix (none for the others)."""
    out = ([], [], [])
    for step, column in zip(steps, columns):
        form = _blocked_form(step.cls.name, list(step.wires), step.hyper_parameters)
        if step.cls.name in _RING_KERNELS and len(step.wires) > 1:
            parts = [(_cnot_step(c, t, step.dtype), None, ())
                     for c, t in reversed(_ring_pairs(list(step.wires), step.use_dagger))]
        elif form is None:
            parts = [(step, column, ())]
        else:
            kind, block, ctrls, frame = form
            flips = [(_cnot_step(c, t, step.dtype), None, ()) for c, t in frame]
            block_step = _SweepStep(_block_class(kind), tuple(block), step.use_dagger, step.dtype, {}, step.params)
            parts = flips + [(block_step, column, tuple(ctrls))] + flips
        for part, listed in zip(zip(*parts), out):
            listed.extend(part)
    return out


def _cnot_step(control, target, dtype):
    """The sweep step of a CNOT (control -1: an X on ``target``)."""
    if control < 0:
        return _SweepStep(_block_class("paulix"), (target,), False, dtype, {}, None)
    return _SweepStep(_block_class("cnot"), (control, target), False, dtype, {}, None)


def _adjoint_sweep(qm, observables, steps):
    # ``adjoint_diff_calc`` over the sweep steps (gate objects or tape entries, read alike).
    with no_grad():
        ket, bras, jac, sub_group_idx = _sweep_start(qm, observables, qm.total_params, qm.total_train_params)
        device = device_code(bras) if bras.is_cuda else DEV_CPU
        reversed_steps = steps[::-1]
        param_number = qm.total_params - 1
        trainable_param_number = qm.total_train_params - 1
        slot_set = qm.train_params_indices
        # Which slot each operation owns and whether it is differentiated, from the last one back.
        columns = []
        for step in reversed_steps:
            column = None
            if _differentiated_slot_count(step):
                if param_number in slot_set:
                    column = trainable_param_number
                    trainable_param_number -= 1
                param_number -= 1
            columns.append(column)
        reversed_steps, columns, ctrls = _blocked_steps(reversed_steps, columns)
        matrices, derivatives = _sweep_matrices(reversed_steps, [column is not None for column in columns], device)
        matrices, derivatives = [_core_view(m) for m in matrices], [_core_view(d) for d in derivatives]
        placements = [(step.wires, _gate_route(step.cls.name)[1], c) for step, c in zip(reversed_steps, ctrls)]
        ket_raw, bras_raw, jac_raw = _core_view(ket.data), _core_view(bras.data), _core_view(jac.data)
        for run in _runs_on_same_wires(placements):
            wires, mat_ctrls, outer = placements[run[0]]
            torvane_core.adjoint_steps(ket_raw, bras_raw, [matrices[i] for i in run],
                                       [derivatives[i] for i in run], list(wires), mat_ctrls, jac_raw,
                                       [0 if columns[i] is None else columns[i] for i in run], list(outer))
    return reduce_sum_real_jac(jac, sub_group_idx)


# ---- the layer -------------------------------------------------------------------------------


class AdjointRunningScope:
    """Switches the machine into recording, define-only and adjoint mode for
    one run and restores the three switches afterwards, also on error. The
    values saved are those the getters report (the process scopes
    included)."""

    def __init__(self, qm) -> None:
        self.old_just_define = True
        self.save_op_history = True
        self.set_in_qadjoint = True
        self.qm = qm

    def __enter__(self) -> None:
        self.old_just_define, self.save_op_history, self.set_in_qadjoint = self.qm._enter_adjoint_run()
        return None

    def __exit__(self, exc_type, exc_value, traceback) -> None:
        self.qm._leave_adjoint_run((self.old_just_define, self.save_op_history, self.set_in_qadjoint))
        return None


def adjoint_assign_grad(g, jac, input_or_w):
    """The gradient of a parameter from the output gradient ``g`` [B, K] and
    its Jacobian columns ``jac`` [B, K, n] (raw tensors): per row [B, n] when
    ``input_or_w`` is True, else summed over the batch, [1, n]."""
    grad = torvane_ad.squeeze(torvane_ad.bmm(torvane_ad.unsqueeze(g, 1), jac), [1])
    if input_or_w is True:
        return grad
    return torvane_ad.sum(grad, [0], True)


class QnLayerAdjoint(Module):
    """Differentiates ``vqc_module`` by the adjoint method.

    Only supports a vqc module consisting of single-parameter quantum gates.
    The module's one machine must have been created with
    ``grad_switch="adjoint"``. With ``use_belmora`` the module is an SDK
    hybrid layer and the machine is that of the circuit module it wraps.
    A forward with gradients leaves the machine's state as the circuit made
    it, or none when the memory left had no room for the sweep's copy of it
    (see the module's notes).
    """

    def __init__(self, vqc_module: Module, use_belmora=False, name=""):
        super().__init__(name)
        self.vqc_module = vqc_module
        self.qm = self.get_q_machine(vqc_module, use_belmora)

    def get_q_machine(self, vqc_module, use_belmora=False):
        def get_qm(vqc_module):
            try:
                q_machine = find_qengine(vqc_module)
            except AssertionError as err:
                import sys

                # A bit-parallel machine is no QEngine: name the layer that differentiates it.
                dist = sys.modules.get("pytorvane.distributed.qubits_reorder.distributed_qengine")
                if dist is not None and any(isinstance(m, dist.DistributedQEngine) for m in vqc_module.modules()):
                    raise AssertionError(str(err) + " The module holds a DistributedQEngine, which QnLayerAdjoint "
                                         "does not differentiate: wrap the module in DistQnLayerAdjoint "
                                         "(pytorvane.distributed.qubits_reorder) instead.") from None
                raise
            assert q_machine._grad_switch == "adjoint", "QnLayerAdjoint needs q_machine.grad_switch to be `adjoint`"
            return q_machine

        if use_belmora is True:
            # The SDK is optional: imported only when asked for.
            from pytorvane.qnn.bm3.hybird_vqc_belmora import HybirdVQCBelmoraQVMLayer

            assert isinstance(vqc_module, HybirdVQCBelmoraQVMLayer), \
                "If use_belmora, `vqc_module` should be instance of HybirdVQCBelmoraQVMLayer"
            return get_qm(vqc_module.vqc_module)
        return get_qm(vqc_module)

    def forward(self, x, *args, **kwargs):
        return global_backend.qadjoint_forward(self, qadjoint_common_forward, x, *args, **dict(kwargs))


def qadjoint_common_forward(self, x, *args, **kwargs):
    """Runs the layer's circuit once in recording mode: its output alone with
    gradients disabled, else the pair (output, Jacobian [B, K, P])."""
    qm = self.qm
    with AdjointRunningScope(qm):
        y = self.vqc_module(x, *args, **kwargs)
    if not get_if_grad_enabled():
        return y
    plan = _tape_plan(qm)
    if plan is not None:
        # The op history stays unread: the layer takes its parameter records from the plan.
        self.__dict__["_tape_differentiated"] = plan[-1]
        return y, _tape_jacobian(qm, plan)
    # The tape's entries where the core cannot sweep the tape itself (another backend's state, a gate
    # without a core form): the same sweep from each entry's kind, wires and recorded angles.
    observables = load_measure_obs(qm.op_history, qm.num_wires, return_obs=True)
    return y, _adjoint_sweep(qm, observables, _steps_of_tape(qm))


def qadjoint_forward_v2(self, common_fw, x, *args, **kwargs):
    """The layer's output: ``common_fw``'s output, attached to the autograd
    graph through ``qadjointFunction`` when gradients are enabled."""
    result = common_fw(self, x, *args, **kwargs)
    if not get_if_grad_enabled():
        return result
    y, jac = result
    params_dict = self.__dict__.pop("_tape_differentiated", None)
    if params_dict is None:
        params_dict = _differentiated_parameters(self.qm)
    inputs = _trained_records(params_dict)[0]
    # Plain attributes: written in place, past the layer's attribute routing.
    self.__dict__.update(params_dict=params_dict, jac=jac, y=y, inputs=inputs)
    raw = qadjointFunction.preprocess(*inputs) if inputs else ()
    if not isinstance(raw, tuple):
        raw = (raw,)
    output = qadjointFunction.apply(self, *raw)
    return to_tensor(output)


class qadjointFunction(Function):
    """Puts the adjoint layer's output into the autograd graph: forward hands
    back the output already computed, backward contracts the output gradient
    with the Jacobian of that same forward call."""

    @staticmethod
    def forward(ctx, qlayer, *tensors):
        ctx.qlayer = qlayer
        # The Jacobian and the parameter records of this very call: a later
        # forward of the layer replaces the layer's own, not these.
        ctx.jac = qlayer.jac
        # (columns, per_row): each differentiated parameter's Jacobian column and
        # whether it holds one value per batch row.
        ctx.grad_records = _trained_records(qlayer.params_dict)[1:]
        return qlayer.y.data.detach()

    @staticmethod
    def backward(ctx, grad_output):
        # Every parameter's gradient in one core call: the output gradient
        # times the Jacobian of this forward, a parameter's column per row
        # ([B, 1]) or summed over the rows when the rows share it ([1, 1]).
        # The output may be wider than the machine's precision (a hybrid SDK
        # layer returns its measured values in the input's dtype): the
        # product runs in the Jacobian's.
        return (None, *torvane_core.adjoint_gradients(grad_output, ctx.jac.data, *ctx.grad_records))


QuantumAdjointLayer = QnLayerAdjoint
