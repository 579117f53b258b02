"""The machine base of every flavour and the recording switches of circuits.

A machine holds a batched state ``states`` of shape ``[batch, 2, ..., 2]``
(wire ``w`` on axis ``w + 1``, wire 0 the most significant bit of a flattened
amplitude index). Gates called with ``q_machine=`` replace it with a new state
and, while the machine records, append one record per gate to ``op_history``.

Design decisions of the runtime, in one place:

* Switches. Each machine keeps its own switch values in attributes
  (``just_defined``, ``_save_op_history``, ``_in_qadjoint``,
  ``_enable_decompose``, ``_if_op_within_measure_proc``) and its setters store
  values unchanged (a non-boolean value survives a save-and-restore). What
  the core's gate call reads of a machine (``save_ir``, the four recording
  switches, ``_grad_switch``, the tape, the state only the machine holds,
  the deferred queue and the state registry) lives in one core object, its
  ``_machine_state``
  (``_core.torvane.MachineState``); the attributes are properties over its
  fields, so the core and Python read one value each. Two
  process-wide scopes, counted so that they nest, override them: inside
  ``not_just_define_op()`` every gate changes the state even in just-defined
  mode, inside ``not_save_op_history()`` nothing is recorded, registered or
  written as VeltorIR. The getters of just-defined mode and of saving report
  the effective value; the attributes keep the machine's own. Inside both
  scopes a machine thus behaves as one outside just-defined mode with
  recording off. ``return_op_list()`` switches on, for its scope, that
  measurements of a just-defined machine hand back the rebuilt circuit
  instead of measuring (``get_just_return_ops()``). The adjoint mark has no
  effect of its own.
* One gate call (see ``qgateop.Operator.forward``): decomposition first (the
  parts in reverse order for a daggered gate, taking the call's angles; a
  part that refuses puts the machine back as it was), then, when the machine
  records (saving on or just-defined mode, which implies recording; no
  suppression scope; not within a measurement), parameter registration, one
  op-history record and the VeltorIR statement; the state changes unless
  the machine is effectively in just-defined mode. A call that raises
  changes neither state nor records.
* The tape. A recorded gate appends one entry to the machine's typed tape
  in the core (its compiled gate: kernel, wires, fixed matrix or term table;
  and the angle tensor it applied). On the torch backend the compiled gate is
  one the runtime applies and the entry keeps the torch angle tensor itself
  (on its autograd graph, no copy): the core runs none of its gates, and
  the readers take its records. The run's records
  (``op_history``, ``params_dict``, ``total_params``, ``total_train_params``,
  ``train_params_indices``) are made from the tape when one of them is read,
  exactly as eager records would have been written, in call order with the
  records of measurements; the tape keeps the records it made (the entries
  past them are its pending part). The op history is the records kept before
  the tape (written before its first gate, or assigned) followed by the
  tape's records. While it is exactly that, with no gate among the first,
  replays of the recorded circuit (measurements of a just-defined machine),
  the adjoint sweep and QNG's layer states run from the tape in the core; an
  op history assigned, trimmed or extended past the tape is read as records
  instead. A gate recorded without a tape gate ends the tape: its records
  stay in the op history and the next gate starts a new tape. An entry holds
  its tensors: it never outlives them.
* In place. The machine's buffer registry knows whether its state was handed
  out: reading it (the attribute, ``buffers()``) hands it out; a state a gate
  kernel made and nobody read since is the machine's own, and the next gate
  writes into it (the core still writes a new state when a gradient needs the
  old values). ``state_dict()`` leaves the state out.
* Run life cycle. ``reset_states(batch)`` starts a run: it clears the op
  history, the parameter bookkeeping, ``states_before_measure`` and restarts
  the VeltorIR texts (one per row), then calls the ``_reset_states`` hook; a
  reset that fails (a state too large) leaves the last run as it was.
  ``AbstractQEngine.__init__`` never resets: a flavour sets what its hook
  reads first. The layer base is initialised only when no other base did.
* Constructors. ``AbstractQEngine(num_wires, dtype, save_ir, use_tn)`` and
  ``QEngine(num_wires, dtype, grad_switch, save_ir)``: the third positional
  differs between the two, both orders are kept.
* Decomposition defaults to on for an adjoint machine (``grad_switch ==
  "adjoint"``): the adjoint method differentiates gates of one parameter.
  A gate of several parameters recorded on an adjoint machine without
  decomposition is refused with a ``ValueError``.
* VeltorIR. With ``save_ir`` the machine writes, for each recorded gate, one
  statement per batch row into ``veltorir_str_list`` (row b takes row b of
  per-row parameters, row 0 of shared ones): ``QINIT n`` and ``CREG n``
  head each text; a statement is ``NAME q[a],q[b]`` followed by
  ``,(angle,...)`` in fixed point for parametric gates; a daggered gate is
  wrapped in ``DAGGER`` / ``ENDDAGGER``; a multi-controlled X is an ``X`` in a
  ``CONTROL`` / ``ENDCONTROL`` block (controls that act on 0 flipped around
  it). Measurements write no lines (observables travel separately). A gate
  given only as a dense matrix has no statement: recording it on a machine
  with ``save_ir`` raises ``ValueError``. A state written in with another
  row count gives every row the run's text when the rows' texts agree, and
  is refused when they differ.
"""

import copy
import inspect
from collections import OrderedDict
from functools import lru_cache, wraps
from operator import attrgetter

from pytorvane import _core
from pytorvane.dtype import kcomplex64, may_be_z_dtype, torvane_complex_dtypes, torvane_complex_float_dtypes
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.backends import global_backend
from pytorvane.qnn.vqc.common._state_registry import (  # noqa: F401  (DEFER_LIMIT: kept at its path)
    DEFER_LIMIT, _MachineState, _StateRegistry, defer_by_default,
)
from pytorvane.qnn.vqc.common._routes import core_backend
from pytorvane.qnn.vqc.common._tape import MachineTape
from pytorvane.tensor import QTensor, astype, broadcast_to, reshape, to_tensor
from pytorvane.tensor.utils import check_backend_tensor, dtype_code
from pytorvane.utils._args import as_whole, check_exact

_DTYPE_CODE = type(kcomplex64)

__all__ = [
    "AbstractQEngine", "get_just_return_ops", "not_just_define_op", "not_save_op_history",
    "return_op_list",
]


class _ProcessScope(_core.torvane.ProcessScope):
    """A process-wide switch that is on while at least one of its scopes is
    open. The switch is its own context manager (a counter in the core, so
    scopes nest, and the core's gate call reads it as a field): a ``with``
    costs two core calls. The runtime's own hot readers test ``depth`` (a
    property costs a call)."""

    __slots__ = ()

    @property
    def active(self) -> bool:
        return self.depth > 0

    def scope(self):
        return self


_APPLY_DEFINED_OPS = _ProcessScope()
_NO_OP_HISTORY = _ProcessScope()

_GRAD_SWITCHES = ("", "adjoint")


def checked_grad_switch(value):
    """``value`` when it names a way the machines differentiate: "" (automatic
    differentiation through the state) or "adjoint" (the adjoint sweep of
    ``QnLayerAdjoint``). Any other text would be taken silently and only show
    later as gradients of the wrong kind, so it is refused here."""
    value = check_exact(value, str, "grad_switch")
    if value not in _GRAD_SWITCHES:
        raise ValueError(f'grad_switch should be "" (automatic differentiation) or "adjoint" (with QnLayerAdjoint), '
                         f"got {value!r}")
    return value


def not_just_define_op(q_machine=None):
    """Context manager: while open, gates change the state of every machine,
    also of one in just-defined mode. The scope is process-wide; ``q_machine``
    is accepted and not used."""
    return _APPLY_DEFINED_OPS


def not_save_op_history(q_machine=None):
    """Context manager: while open, no machine records operations. The scope is
    process-wide; ``q_machine`` is accepted and not used."""
    return _NO_OP_HISTORY


_JUST_RETURN_OPS = _ProcessScope()


def return_op_list():
    """Context manager: while open, a measurement of a machine in just-defined
    mode returns ``(gate modules, measurement)`` rebuilt from the op history
    instead of measuring. The previous setting comes back on exit."""
    return _JUST_RETURN_OPS


def get_just_return_ops() -> bool:
    """Whether a ``return_op_list`` scope is open."""
    return _JUST_RETURN_OPS.depth > 0


# The largest byte count a tensor of the core can span.
_MAX_TENSOR_BYTES = 2**63 - 1


def check_state_size(num_wires, batch_size, dtype):
    """ValueError, before anything is built, when ``batch_size`` rows of
    ``2**num_wires`` amplitudes of ``dtype`` cannot be held in one tensor."""
    itemsize = 16 if may_be_z_dtype(dtype) else 8
    # 2**num_wires is only formed once it is known to be small.
    if num_wires >= 63 or (batch_size * itemsize) << num_wires > _MAX_TENSOR_BYTES:
        raise ValueError(
            f"num_wires={num_wires}: a state of {batch_size} x 2**{num_wires} amplitudes is too large to allocate"
        )


def op_history_suppressed() -> bool:
    """Whether a ``not_save_op_history`` scope is open."""
    return _NO_OP_HISTORY.depth > 0


# ---- VeltorIR text ------------------------------------------------------------------------

# Statement names by canonical gate name, from the core's gate registry (a
# name it does not declare, such as "p", is written upper-cased).
_IR_NAMES = {row["name"]: row["ir_name"] for row in _core.torvane.gate_registry() if row["ir_name"]}


def _ir_header(num_wires):
    return f"QINIT {num_wires}\nCREG {num_wires}\n"


def _host_rows(params):
    return [list(map(float, row)) for row in global_backend.to_numpy(params.detach()).reshape(params.shape[0], -1)]


def _ir_operands(wires):
    return ",".join(f"q[{w}]" for w in wires)


def _ir_gate_text(name, wires, angles, use_dagger, hyper_parameters):
    hyper_parameters = hyper_parameters or {}
    if name == "multicontrolledx":
        controls, target = wires[:-1], wires[-1]
        values = hyper_parameters.get("control_values") or [1] * len(controls)
        flips = "".join(f"X q[{c}]\n" for c, v in zip(controls, values) if not v)
        text = f"{flips}CONTROL {_ir_operands(controls)}\nX q[{target}]\nENDCONTROL\n{flips}"
    elif "matrix" in hyper_parameters:
        raise ValueError(f"gate {name!r} is given by a dense matrix and has no VeltorIR statement")
    else:
        text = f"{_IR_NAMES.get(name, name.upper())} {_ir_operands(wires)}"
        if angles is not None:
            text += ",(" + ",".join(f"{a:.17f}" for a in angles) + ")"
        text += "\n"
    return f"DAGGER\n{text}ENDDAGGER\n" if use_dagger else text


# What reset_states changes besides the state.
_RUN_ATTRIBUTES = ("batch_size", "op_history", "params_dict", "total_params", "total_train_params",
                   "train_params_indices", "states_before_measure", "veltorir_str_list")


def _detach_run_tensors(value, memo, is_weight):
    """Enter in the deep-copy ``memo`` a detached copy of every tensor that
    ``value`` (a tensor, or lists, tuples and dicts of them) holds and that
    requires gradients, weights apart (``is_weight``: they copy as parameters
    of their own): a copied run holds its values outside the original's autograd
    graph (torch copies no graph node; a native tensor's deep copy is a
    differentiable clone, through which a backward would reach the
    original)."""
    if isinstance(value, dict):
        value = value.values()
    elif not isinstance(value, (list, tuple)):
        raw = value.data if isinstance(value, QTensor) else value
        if getattr(raw, "requires_grad", False) is True and id(value) not in memo and not is_weight(value):
            copied = raw.detach().clone()
            memo[id(value)] = type(value)._to_tensor(copied) if isinstance(value, QTensor) else copied
        return
    for item in value:
        _detach_run_tensors(item, memo, is_weight)


def _tape_of(own):
    """The tape of the machine whose attributes are ``own`` (its ``__dict__``), or None."""
    machine_state = own.get("_machine_state")
    return None if machine_state is None else machine_state.tape


def _machine_field(field):
    """A machine attribute kept in its ``MachineState`` field ``field``, where
    the core's gate call reads it (the field of a machine whose base
    constructor has not run yet is made on the first assignment)."""
    read = attrgetter(field)

    def get(self):
        machine_state = self.__dict__.get("_machine_state")
        if machine_state is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{field}' yet")
        return read(machine_state)

    def set(self, value):
        own = self.__dict__
        machine_state = own.get("_machine_state")
        if machine_state is None:
            machine_state = own["_machine_state"] = _MachineState()
        setattr(machine_state, field, value)

    return property(get, set, doc=f"The machine's ``MachineState.{field}``.")


# The machine attributes kept in its ``MachineState`` and their fields.
_SWITCH_FIELDS = {
    "save_ir": "save_ir",
    "just_defined": "just_defined",
    "_enable_decompose": "enable_decompose",
    "_save_op_history": "save_op_history",
    "_if_op_within_measure_proc": "in_measure",
    "_grad_switch": "grad_switch",
}


def _run_record(name):
    """The run attribute ``name`` as a property: read, it first materialises
    what the machine's tape holds; assigned, it replaces the value."""

    def get(self):
        own = self.__dict__
        tape = _tape_of(own)
        if tape is not None and tape.pending:
            self._write_records(tape)
        try:
            return own[name]
        except KeyError:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'") from None

    def set(self, value):
        own = self.__dict__
        tape = _tape_of(own)
        if tape is not None and tape.pending:
            self._write_records(tape)
        own[name] = value

    return property(get, set, doc=f"The run's ``{name}`` (see the module notes on the tape).")


@lru_cache(maxsize=None)
def plain_buffer_class(cls):
    """Whether machines of ``cls`` keep ``states`` as a plain entry of the
    layer's buffer registry (no attribute hook of their own)."""
    return (cls.__setattr__ is Module.__setattr__ and cls.__getattr__ is Module.__getattr__
            and cls._buffer_setter in (Module._buffer_setter, AbstractQEngine._buffer_setter)
            and not hasattr(cls, "states"))


def drop_params_since(params_dict, train_params_indices, n_params, n_train):
    """Drop a machine's parameter registrations (its ``params_dict`` and
    ``train_params_indices``, passed as kept so that a tape's pending
    records are not materialised) made after it held ``n_params`` of them,
    ``n_train`` trainable."""
    for key in list(params_dict)[n_params:]:  # entries are kept in insertion order
        del params_dict[key]
    del train_params_indices[n_train:]


# The switch accessors of an adjoint run; machines that keep the base's have their switches where the
# base keeps them, which _enter_adjoint_run / _leave_adjoint_run then read and write themselves.
_SCOPE_ACCESSORS = ("get_just_defined", "set_just_defined", "get_save_op_history_flag", "set_save_op_history_flag",
                    "get_in_qadjoint", "set_in_qadjoint")


@lru_cache(maxsize=None)
def _base_switch_accessors(cls):
    return all(getattr(cls, name, None) is getattr(AbstractQEngine, name) for name in _SCOPE_ACCESSORS)


def _takes_reason(apply_gate):
    try:
        parameters = inspect.signature(apply_gate).parameters.values()
    except (TypeError, ValueError):
        return True
    return len(parameters) > 3 or any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters)


def _reason_dropped(apply_gate):
    # A flavour's _apply_gate(gate, params) of before the core handed its reason on.
    @wraps(apply_gate)
    def _apply_gate(self, gate, params, reason=None):
        return apply_gate(self, gate, params)

    return _apply_gate


# Methods a flavour overrides to handle gate calls its own way (see AbstractQEngine._flavour_kind).
_OWN_GATE_HANDLING = ("_apply_gate", "add_params_infos", "records_ops", "get_just_defined", "get_enable_decompose")


def _core_graph_is_the_backends():
    """Whether the active backend's autograd graph is the core's own (its
    tensors are the core's: the native backend), so that a run of the core's
    kernels on its tensors is on the graph."""
    return core_backend(global_backend)


def _angles_at_call(params, raw):
    """A tensor of the kind of the angle tensor ``params`` over ``raw``, the
    copy of its values that a tape entry made at the call."""
    if type(params.data) is _core.Tensor:
        return type(params)._to_tensor(raw)
    from pytorvane.torch._core_bridge import torch_of  # another library's angles: a torch machine's

    values = torch_of(raw)
    return QTensor.create_from_torch(values) if isinstance(params, QTensor) else values


class AbstractQEngine(Module):
    """Base of every machine flavour.

    ``AbstractQEngine(num_wires, dtype=kcomplex64, save_ir=False, use_tn=False)``
    sets the machine's attributes and switches to their defaults; it builds no
    state: a subclass sets what its ``_reset_states`` hook needs, then calls
    ``reset_states``.

    What operators and measurements call on a machine to record (a flavour
    may extend each, calling the base): ``_record_gate(tape_gate, params)``
    puts one gate call on the tape, ``_push_record(record, history)`` writes
    any other record, and ``_run_mark()`` / ``_rewind_run(mark)`` take and
    put back what a gate call may change in the run's records, so that a
    refused call changes nothing. ``tape`` is the view of the run's records
    and of its core tape.

    What they ask of it, read where the machine keeps it (nothing handed out
    or materialised): the state and its native registry (``_peek_state()``,
    ``_state_registry()``); the core tape behind the ``tape`` view
    (``_held_tape()``, ``_whole_tape()``, ``_play_tape(replay)``); a gate call's
    VeltorIR (``_ir_texts(...)``, ``_write_ir(texts)``); the recording
    switches (``_kept_switches()``, ``_enter_adjoint_run()`` /
    ``_leave_adjoint_run(saved)``); the qubit-reorder form of a sharded
    machine (``_reorder_layout()``); and a value measured off the backend as
    the machine's tensor (``_to_machine_tensor(value)``).
    """

    # Every run starts from reset_states: a checkpoint holds the circuit's
    # parameters, not the last batch's state (2^n amplitudes per row).
    _transient_buffers = frozenset({"states"})

    def __init__(self, num_wires, dtype=kcomplex64, save_ir=False, use_tn=False):
        # A flavour whose other base already initialised the layer keeps its registries.
        if "_modules" not in self.__dict__:
            Module.__init__(self)
        own = self.__dict__
        machine_state = own.get("_machine_state")
        if machine_state is None:
            machine_state = own["_machine_state"] = _MachineState()
        machine_state.kind = type(self)._flavour_kind
        buffers = own.get("_buffers")
        if type(buffers) is OrderedDict and plain_buffer_class(type(self)):
            own["_buffers"] = _StateRegistry(buffers, machine_state)
            if defer_by_default():
                machine_state.deferred = _core.torvane.GateTape()
        self.num_wires = as_whole(num_wires, "num_wires")
        if self.num_wires < 1:
            raise ValueError(f"num_wires should be at least 1, got {self.num_wires}")
        if isinstance(dtype, _DTYPE_CODE) and dtype not in torvane_complex_dtypes:
            raise ValueError(f"a machine's state is complex: dtype should be kcomplex64 or kcomplex128, got {dtype}")
        self.dtype = dtype
        self.batch_size = 1
        self.save_ir = bool(save_ir)
        self.use_tn = bool(use_tn)
        self.use_qr = False
        self._grad_switch = ""
        self.just_defined = False
        self._save_op_history = False
        self._in_qadjoint = False
        self._enable_decompose = False
        self._if_op_within_measure_proc = False
        self.states_before_measure = None
        self.veltorir_str_list = []
        self._tn_cir = None
        self.measure = None
        self._custom_comm = None
        self._clear_run_records()

    # ---- the flavour interface: what operators and measurements ask a machine to do ----------

    # How the core's gate call serves this flavour (its ``MachineState.kind``, set by the constructor): native
    # and partial-register machines it runs itself, torch machines through their gates' torch kernels, the
    # others apply each gate through ``_apply_gate``.
    _flavour_kind = _MachineState.NATIVE

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        apply_gate = cls.__dict__.get("_apply_gate")
        if apply_gate is not None and not _takes_reason(apply_gate):
            cls._apply_gate = _reason_dropped(apply_gate)
        if "_flavour_kind" in cls.__dict__:
            return
        # A flavour that applies, records or switches gates its own way is not one the core stands in for.
        if any(name in cls.__dict__ for name in _OWN_GATE_HANDLING):
            cls._flavour_kind = _MachineState.OWN
        elif "_tape_template" in cls.__dict__:
            cls._flavour_kind = _MachineState.PARTIAL

    def _apply_gate(self, gate, params, reason=None):
        """Apply one call of ``gate`` (with the call's ``params``, None for its
        own), or record it while the machine only records. ``reason``: why the
        core's gate call, having decided the call, hands it here (see
        ``Operator._general_call``); None: not decided yet. A flavour that
        extends it hands the reason on (one written without it is still
        served: its calls are then decided again)."""
        return gate._apply_to(self, params, reason)

    def _check_measurement(self, measurement):
        """Refuse, before anything runs, a measurement this machine cannot
        answer; a machine holding its whole state answers every one."""

    def _keep_measurement(self, measurement):
        """Keep ``measurement`` as the machine's ``measure``: a reference past
        the layer's attribute routing, so that the measurement is not filed as
        the machine's child and the user's layer tree stays as it was built."""
        self.__dict__["measure"] = measurement

    def _to_machine_tensor(self, value):
        """A value a measurement computed off the machine's backend (a JAX
        array of a tensor-network circuit) as a tensor the machine hands out;
        the base's values are its tensors already."""
        return value

    def _tape_template(self):
        """The stand-in of the whole register that a machine holding part of
        it compiles its recorded gates against; None: its state."""
        return None

    def _peek_state(self):
        """The state where the machine keeps it, not handed out (None before it has one)."""
        buffers = self.__dict__.get("_buffers")
        return None if buffers is None else dict.get(buffers, "states")

    def _state_registry(self):
        """The native registry keeping the state (see ``_state_registry``), or
        None for a flavour that keeps its state otherwise."""
        buffers = self.__dict__.get("_buffers")
        return buffers if type(buffers) is _StateRegistry else None

    def _kept_switches(self):
        """``(just_defined, save_op_history)`` as the machine keeps them (not the
        effective values the getters report), to be put back with the setters."""
        machine_state = self.__dict__["_machine_state"]
        return machine_state.just_defined, machine_state.save_op_history

    def _enter_adjoint_run(self):
        """Switch recording, define-only and adjoint mode on for one adjoint
        run; returns ``(just_defined, save_op_history, in_qadjoint)`` as the
        getters reported them, for ``_leave_adjoint_run``."""
        own = self.__dict__
        if _base_switch_accessors(type(self)) and "_in_qadjoint" in own:
            # The getters' and setters' work done here: the fields of the machine state and the plain flag.
            machine_state = own["_machine_state"]
            saved = machine_state.defines, machine_state.saves_history, own["_in_qadjoint"]
            machine_state.save_op_history = machine_state.just_defined = True
            own["_in_qadjoint"] = True
            return saved
        saved = self.get_just_defined(), self.get_save_op_history_flag(), self.get_in_qadjoint()
        self.set_save_op_history_flag(True)
        self.set_just_defined(True)
        self.set_in_qadjoint(True)
        return saved

    def _leave_adjoint_run(self, saved):
        """Put back the switches ``_enter_adjoint_run`` returned."""
        just_defined, save_op_history, in_qadjoint = saved
        own = self.__dict__
        if _base_switch_accessors(type(self)) and "_in_qadjoint" in own:
            machine_state = own["_machine_state"]
            machine_state.just_defined = just_defined
            machine_state.save_op_history = save_op_history
            own["_in_qadjoint"] = in_qadjoint
            return
        self.set_just_defined(just_defined)
        self.set_save_op_history_flag(save_op_history)
        self.set_in_qadjoint(in_qadjoint)

    def _reorder_layout(self):
        """``(all_qubit, global_qubit, local_qubit)`` of a machine put into
        qubit-reorder form, each None while it was not given."""
        own = self.__dict__
        return own.get("all_qubit"), own.get("global_qubit"), own.get("local_qubit")

    def extra_repr(self):
        dtype = self.dtype
        dtype = f"k{dtype}" if isinstance(dtype, _DTYPE_CODE) else str(dtype)
        return (f"num_wires={self.num_wires}, dtype={dtype}, batch_size={self.batch_size}, "
                f"grad_switch={self._grad_switch!r}")

    def _clear_run_records(self):
        # Plain attributes: written in place, past the layer's attribute routing.
        own = self.__dict__
        own.update(op_history=[], params_dict={}, total_params=0, total_train_params=0, train_params_indices=[],
                   _tape=None)
        own["_machine_state"].tape = None

    # ---- what the core's gate call reads (see MachineState) ----------------------------------

    save_ir = _machine_field(_SWITCH_FIELDS["save_ir"])
    just_defined = _machine_field(_SWITCH_FIELDS["just_defined"])
    _enable_decompose = _machine_field(_SWITCH_FIELDS["_enable_decompose"])
    _save_op_history = _machine_field(_SWITCH_FIELDS["_save_op_history"])
    _if_op_within_measure_proc = _machine_field(_SWITCH_FIELDS["_if_op_within_measure_proc"])
    _grad_switch = _machine_field(_SWITCH_FIELDS["_grad_switch"])

    @property
    def _tape(self):
        """The run's core tape (None before its first recorded gate): its
        ``MachineState.tape``, also kept in the instance dict for readers of
        the machine's plain attributes."""
        return _tape_of(self.__dict__)

    @_tape.setter
    def _tape(self, tape):
        own = self.__dict__
        own["_machine_state"].tape = tape
        own["_tape"] = tape

    # ---- the typed tape ------------------------------------------------------------------

    op_history = _run_record("op_history")
    params_dict = _run_record("params_dict")
    total_params = _run_record("total_params")
    total_train_params = _run_record("total_train_params")
    train_params_indices = _run_record("train_params_indices")

    @property
    def tape(self):
        """The read-only view of what this run recorded: its entries and its
        op-history ``records()`` (see ``common._tape``)."""
        return MachineTape(self)

    def _record_gate(self, tape_gate, params):
        """Record one gate call on the tape: its compiled gate and the angle
        tensor it applied (or None). Parameter registration and the record
        itself are written when the run's records are next read."""
        own = self.__dict__
        machine_state = own["_machine_state"]
        tape = machine_state.tape
        if tape is None:
            tape = machine_state.tape = own["_tape"] = _core.torvane.GateTape()
        tape.append(tape_gate, params)

    # The core-tape readers behind the ``tape`` view (see ``common._tape``): each runs once per
    # measurement or adjoint step and reads the attributes itself rather than through helper calls.

    def _held_tape(self):
        """``(core tape, offset)`` while the core tape holds the op history (see
        ``common._tape``), else None; nothing is materialised."""
        own = self.__dict__
        machine_state = own.get("_machine_state")
        tape = None if machine_state is None else machine_state.tape
        if tape is None:
            return None
        # The history ends with exactly the records made of the tape's entries, and no gate is before them.
        history = own["op_history"]
        start = tape.start_in(history)
        if start is None or (start and any(record.get("kind") == "op" for record in history[:start])):
            return None
        return tape, start

    def _whole_tape(self):
        """``(core tape, registered)`` while the core tape holds the whole run,
        else None (see ``MachineTape.whole``); nothing is materialised."""
        own = self.__dict__
        machine_state = own.get("_machine_state")
        tape = None if machine_state is None else machine_state.tape
        if tape is None or tape.start_in(own["op_history"]) != 0:  # held from its first record on
            return None
        return tape, (tape.materialised, own["total_params"], own["total_train_params"])

    def _play_tape(self, replay):
        """Replace the state by ``replay(view)`` (the view's replay of the core
        tape) on the core's view of the state (the backend's ``_core_view``),
        read and written where the machine keeps it. On a backend whose graph
        is not the core's (torch's) the replay is off the graph: it runs only
        where nothing on it needs to see the run, on an adjoint machine (the
        sweep differentiates its measurement from the same tape) or with
        gradients off. False, having changed nothing, when there is no core
        tape, the run must be on a graph the core does not record, the state
        is not one the core views (``_core_view`` gives None: off the CPU), or
        ``replay`` gives None."""
        own = self.__dict__
        machine_state = own.get("_machine_state")
        if (machine_state is None or machine_state.tape is None
                or (machine_state.grad_switch != "adjoint" and not _core_graph_is_the_backends()
                    and global_backend.get_grad_enabled())):
            return False
        buffers = own["_buffers"]
        registry = isinstance(buffers, _StateRegistry)
        # Read where it is kept (the waiting gates run first); the new state is one nobody has seen. A state
        # nobody else holds is written in place (no second state-sized buffer).
        state = buffers.settle() if registry else self.states
        view = global_backend._core_view(state)
        if view is None:
            return False
        new = replay(view, in_place=registry and machine_state.private is state)
        if new is None:
            return False
        new_state = state if new is view else global_backend._from_core(new)
        if not registry:
            self.states = new_state
            return True
        OrderedDict.__setitem__(buffers, "states", new_state)
        machine_state.private = new_state
        return True

    def __deepcopy__(self, memo):
        # The copy holds the run as it stands (state, records, VeltorIR), its tensors detached from the
        # original's autograd graph: a graph belongs to the run that made it, and a backward through the copy
        # must not reach the original. A forward of the copy starts a new run, as every forward does.
        state = self.__getstate__()
        buffers = state.get("_buffers")
        current = None if buffers is None else buffers.get("states")  # after the gates waiting on it
        _detach_run_tensors([current] + [state.get(name) for name in _RUN_ATTRIBUTES], memo, self._is_weight)
        cls = type(self)
        twin = memo[id(self)] = cls.__new__(cls)
        twin.__setstate__(copy.deepcopy(state, memo))
        return twin

    def __getstate__(self):
        # Copies and pickles take the records materialised: the tape stays behind.
        # (The machine state itself copies without its tape, the private state and waiting gates.)
        own = self.__dict__
        tape = _tape_of(own)
        if tape is not None and tape.pending:
            self._write_records(tape)
        state = dict(own)
        if "_tape" in state:
            state["_tape"] = None
        return state

    def __setstate__(self, state):
        # A machine pickled before its switches moved into the core object
        # carries them in its attributes: move them there, or the properties
        # would hide them behind the defaults.
        # Its state registry was rebuilt with a machine state of its own and
        # the old fields in its attributes: the machine takes that object, so
        # both read one "handed out" marker and one queue.
        if "_machine_state" not in state:
            state = dict(state)
            registry = state.get("_buffers")
            old_fields = registry.__dict__ if isinstance(registry, _StateRegistry) else {}
            machine_state = old_fields.get("_machine_state") or _MachineState()
            old_fields.pop("private", None)
            if old_fields.pop("deferred", None) is not None:
                machine_state.deferred = _core.torvane.GateTape()
            state["_machine_state"] = machine_state
            for attribute, field in _SWITCH_FIELDS.items():
                if attribute in state:
                    setattr(machine_state, field, state.pop(attribute))
        self.__dict__.update(state)

    def _push_record(self, record, history=None):
        """Append ``record`` to ``history`` (default: the run's op history):
        the run's own after everything recorded so far, its tape's pending
        entries included. The one way operators and measurements write a
        record."""
        own = self.__dict__
        if history is not None and history is not own.get("op_history"):
            history.append(record)
            return
        tape = own["_machine_state"].tape
        if tape is None:
            own["op_history"].append(record)
            return
        if record.get("kind") == "op":
            # A gate the tape does not hold: the tape no longer stands for the run. Its records stay in the
            # op history, before this one; the next gate starts a new tape.
            if tape.pending:
                self._write_records(tape)
            self._tape = None
            own["op_history"].append(record)
            return
        tape.append_record(record)

    def _write_records(self, tape):
        """Make the op-history records of the tape's pending entries, in call
        order, exactly as eager records would have been written: register each
        gate's parameters, append each record to the op history, and keep
        them on the tape as its records."""
        own = self.__dict__
        history = own["op_history"]
        save_params = global_backend._save_op_history_params
        made = []
        for info, params, raw in tape.entries(tape.materialised):
            if info is None:
                made.append(params)
                continue
            name, wires, use_dagger, hyper_parameters, dtype = info
            slots, trainable, stored = [], False, None
            if params is not None:
                first, trained_before = own["total_params"], own["total_train_params"]
                self._register_params(params)
                slots = list(range(first, own["total_params"]))
                trainable = own["total_train_params"] != trained_before
                if trainable:
                    own["train_params_indices"].extend(slots)
                # The angles' values at the call, which the entry keeps (a torch tensor's as a core copy);
                # angles the core does not hold are the entry's object itself.
                stored = save_params(params if raw is None else _angles_at_call(params, raw))
            made.append({
                "kind": "op", "name": name, "wires": list(wires), "params": stored, "params_with_autograd": params,
                "use_dagger": use_dagger, "hyper_parameters": None if hyper_parameters is None else dict(hyper_parameters),
                "dtype": dtype, "param_index": slots, "trainable": trainable,
            })
        tape.add_records(made)
        history.extend(made)

    def _run_mark(self):
        """What a gate call may change in the run's records, read where it is
        kept, so that nothing on the tape is materialised; ``_rewind_run(mark)``
        puts it all back."""
        own = self.__dict__
        history, tape = own["op_history"], own["_machine_state"].tape
        return (history, len(history), len(own["params_dict"]), own["total_params"], own["total_train_params"],
                len(own["train_params_indices"]), tape, None if tape is None else len(tape),
                None if tape is None else tape.materialised)

    def _rewind_run(self, mark):
        """Drop the records, parameter registrations and tape entries written
        since ``_run_mark`` gave ``mark``: entries pending then are pending
        again, even when a read materialised them meanwhile."""
        history, n_records, n_params, total, total_train, n_train, tape, n_entries, materialised = mark
        own = self.__dict__
        del history[n_records:]
        drop_params_since(own["params_dict"], own["train_params_indices"], n_params, n_train)
        if tape is not None:
            tape.truncate(n_entries, materialised)
        own.update(op_history=history, total_params=total, total_train_params=total_train)
        self._tape = tape

    # ---- run life cycle --------------------------------------------------------------

    def reset_states(self, batch_size):
        """Start a run of ``batch_size`` rows: clear the records of the last run
        and put every row in the all-zero basis state."""
        batch_size = as_whole(batch_size, "batch_size")
        if batch_size < 1:
            raise ValueError(f"batch_size should be at least 1, got {batch_size}")
        # A refused reset (a state too large, say) leaves the last run as it was.
        own = self.__dict__
        kept = dict(own)
        machine_state = own["_machine_state"]
        kept_tape = machine_state.tape
        try:
            self._clear_run_records()
            own.update(batch_size=batch_size, states_before_measure=None, veltorir_str_list=[])
            self._reset_states()
            if machine_state.save_ir:
                self.veltorir_str_list = [_ir_header(self.num_wires)] * batch_size
        except BaseException:
            own.update({key: kept[key] for key in _RUN_ATTRIBUTES if key in kept})
            self._tape = kept_tape
            raise

    def _reset_states(self):
        raise NotImplementedError(f"{type(self).__name__} does not define _reset_states()")

    def _buffer_setter(self, name, tensor):
        if name == "states" and tensor is not None:
            tensor = self._checked_state(tensor)
        Module._buffer_setter(self, name, tensor)

    def _checked_state(self, state):
        """A state written into the machine as the machine keeps it, checked
        where it is written rather than at the gate that next reads it: a
        machine of n wires holds a [B, 2, ..., 2] tensor (n twos) of its own
        complex dtype on the active backend. Rows given flat ([B, 2**n]) are
        viewed so, real or complex values of another precision converted to the
        machine's dtype, and the batch size is taken from the state; any other
        shape or dtype is refused, with the machine unchanged. A machine holding
        part of the register (a shard, which may hold a single amplitude) checks
        the dtype and the axes of two."""
        own = self.__dict__
        n, dtype = own.get("num_wires"), own.get("dtype")
        if n is None or dtype is None:  # (written by a flavour before the base constructor ran)
            return state
        check_backend_tensor(state, "the machine's state")
        shape = list(state.shape)
        whole = type(self)._flavour_kind != _MachineState.PARTIAL
        if not isinstance(dtype, _DTYPE_CODE):
            dtype = global_backend.get_torvane_dtype(dtype)
        code = dtype_code(state)
        flat = whole and n > 1 and len(shape) == 2 and shape[1] == 2**n
        if (len(shape) < (2 if whole else 1) or shape[0] < 1 or code not in torvane_complex_float_dtypes
                or (not flat and (any(d != 2 for d in shape[1:]) or (whole and len(shape) != n + 1)))):
            axes = ", ".join(["2"] * n) if whole else "2, ..., 2"
            raise ValueError(f"{type(self).__name__}: the state of a machine of {n} wires is a [batch, {axes}] "
                             f"tensor of {dtype}, got one of shape {shape} and dtype {state.dtype}")
        texts = None
        if whole and shape[0] != own.get("batch_size"):  # (every torch gate call writes its state: ints first)
            texts = own.get("veltorir_str_list")
            if texts and len(texts) != shape[0]:
                texts = self._texts_for_rows(texts, shape[0])
        if flat or code != dtype:
            raw = not isinstance(state, QTensor)
            tensor = QTensor._to_tensor(state) if raw else state
            if flat:
                tensor = reshape(tensor, [shape[0]] + [2] * n)
            if code != dtype:
                tensor = astype(tensor, dtype)
            # A raw state is given back raw. Under the torch backends the conversions already give raw torch
            # tensors, whose ``.data`` would be a detached view: the converted state stays on the graph.
            state = tensor.data if raw and isinstance(tensor, QTensor) else tensor
        if whole:
            own["batch_size"] = shape[0]
            if texts is not None:
                own["veltorir_str_list"] = texts
        return state

    def _texts_for_rows(self, texts, rows):
        """The run's VeltorIR ``texts`` for a state of ``rows`` rows written in: texts that agree say every
        row ran the same gates, and each new row takes that text; texts that differ by row match no rows of
        another count, and the state is refused (``ValueError``)."""
        first = texts[0]
        if any(text != first for text in texts):
            raise ValueError(f"{type(self).__name__}: the {len(texts)} VeltorIR texts of this run differ by row, "
                             f"and a state of {rows} rows has no text for each of its rows: call "
                             f"reset_states({rows}) before writing it")
        return [first] * rows

    def _store_state(self, state):
        """Store the new state a gate's kernel made from the machine's own (of
        its shape and dtype already: not checked again)."""
        buffers = self.__dict__.get("_buffers")
        if type(buffers) is _StateRegistry and "states" in buffers:
            buffers["states"] = state
        else:
            self.states = state

    def _set_states(self, state):
        # A buffer, so that moving the machine moves its state.
        if "states" in self._buffers:
            self.states = state
        else:
            self.register_buffer("states", state)

    # ---- parameter bookkeeping ---------------------------------------------------------

    def add_params_infos(self, params):
        """Record a parameter tensor (rows by batch, columns by parameter) that
        an operation applies: count its columns and file a record under the
        identity of the tensor kept (a copy broadcast to the batch when the
        tensor has fewer rows)."""
        if params is None:
            return
        tape = _tape_of(self.__dict__)
        if tape is not None and tape.pending:
            self._write_records(tape)  # registrations keep the call order
        self._register_params(params)

    @staticmethod
    def _is_weight(params):
        """Whether ``params`` is a layer's weight (recorded as "param") rather than an input."""
        return isinstance(params, Parameter)

    def _register_params(self, params):
        # add_params_infos past the tape's pending records (which it writes first).
        own = self.__dict__
        shape = params.shape
        assert len(shape) == 2, "params ndim should be 2, got " + str(shape)
        n = shape[1]
        input_or_w = "param" if self._is_weight(params) else "input"
        trained = params.requires_grad
        if self.batch_size > shape[0]:
            params = broadcast_to(params, [self.batch_size, n])
            input_or_w = "input"
        # Counters are plain attributes: written in place, past the layer's attribute routing.
        own["total_params"] = total = own["total_params"] + n
        if trained:
            own["total_train_params"] += n
        own["params_dict"][id(params)] = {
            "value": params,
            "total_params": total - 1,
            "total_train_params": own["total_train_params"] - 1,
            "input_or_w": input_or_w,
            "params_num": n,
        }

    # ---- VeltorIR ----------------------------------------------------------------------------

    def _ir_texts(self, name, wires, params, use_dagger, hyper_parameters):
        """The VeltorIR text of one gate call for every batch row (see the
        module notes), for a call that writes it (the core's verdict says
        so); ``ValueError`` for a gate that has no statement."""
        rows = [None] if params is None else _host_rows(params)
        texts = [_ir_gate_text(name, wires, row, use_dagger, hyper_parameters) for row in rows]
        if len(texts) == 1:
            return texts * max(len(self.veltorir_str_list), 1)
        if len(texts) != len(self.veltorir_str_list):
            raise ValueError(f"gate {name!r} has {len(texts)} parameter rows, the machine has "
                             f"{len(self.veltorir_str_list)} batch rows")
        return texts

    def _write_ir(self, texts):
        """Append the texts ``_ir_texts`` gave, one to each row's VeltorIR."""
        if not self.veltorir_str_list:  # a run that did not start with reset_states
            self.veltorir_str_list = [_ir_header(self.num_wires)] * len(texts)
        self.veltorir_str_list = [row + text for row, text in zip(self.veltorir_str_list, texts)]

    # ---- deferred execution -------------------------------------------------------------------

    def get_defer_gates(self):
        """Whether gates needing no gradient wait to run together at the next read of the state."""
        buffers = self.__dict__.get("_buffers")
        return isinstance(buffers, _StateRegistry) and buffers.deferred is not None

    def set_defer_gates(self, flag):
        """Let gates needing no gradient wait (True) or apply each at its call
        (False, for debugging); the waiting gates run first. Only machines
        keeping their state in the native registry defer."""
        buffers = self.__dict__.get("_buffers")
        if not isinstance(buffers, _StateRegistry):
            return
        buffers.settle()
        buffers.deferred = _core.torvane.GateTape() if flag else None

    # ---- communicator ------------------------------------------------------------------------

    def set_custom_comm(self, comm):
        """The communicator that distributed computations use (None: the default)."""
        self._custom_comm = comm

    def get_custom_comm(self):
        return self._custom_comm

    # ---- switches ------------------------------------------------------------------------

    def get_just_defined(self):
        return self.__dict__["_machine_state"].defines

    def set_just_defined(self, flag):
        self.just_defined = flag

    def get_save_op_history_flag(self):
        return self.__dict__["_machine_state"].saves_history

    def set_save_op_history_flag(self, flag):
        self._save_op_history = flag

    def get_in_qadjoint(self):
        return self._in_qadjoint

    def set_in_qadjoint(self, flag):
        self._in_qadjoint = flag

    def get_enable_decompose(self):
        return self._enable_decompose

    def set_enable_decompose(self, flag):
        self._enable_decompose = flag

    def get_if_op_within_measure_proc(self):
        return self._if_op_within_measure_proc

    def set_if_op_within_measure_proc(self, flag):
        self._if_op_within_measure_proc = flag

    @property
    def grad_switch(self):
        return self._grad_switch

    @grad_switch.setter
    def grad_switch(self, value):
        self.set_grad_switch(value)

    def set_grad_switch(self, grad_switch):
        """"adjoint" to differentiate by the adjoint method, "" for automatic differentiation."""
        self._grad_switch = checked_grad_switch(grad_switch)

    def _took_state(self, old, new):
        """Mark ``new``, the state a gate made from ``old``, as the machine's
        own where nobody else has seen it (the core gate call's rule)."""
        self.__dict__["_machine_state"].took_state(old, new)

    def records_ops(self) -> bool:
        """Whether an operation called now is recorded: the machine saves its op
        history or only defines operations, no suppression scope is open and
        the operation is not part of a measurement."""
        # The rule of the core's gate call (MachineState.records), asked where the switches are kept.
        return self.__dict__["_machine_state"].records
