"""The native state-vector machine and the recording switches of circuits.

A machine holds a batched state ``states`` of shape ``[batch, 2, ..., 2]``
(wire ``w`` on axis ``w + 1``, wire 0 the most significant bit of a flattened
amplitude index). Gates called with ``q_machine=`` replace it with a new state
and, while the machine records, append one record per gate to ``op_history``.

Switches. Each machine keeps its own switch values in attributes (just-defined
mode, op-history saving, adjoint mark, decomposition, within-measurement) and
its setters store values unchanged. Two process-wide scopes override them:
inside ``not_just_define_op()`` every gate changes the state even in
just-defined mode, inside ``not_save_op_history()`` nothing is recorded. The
getters report the effective value, so inside both scopes a machine behaves
as one outside just-defined mode with recording off.
"""

from contextlib import contextmanager

from pytorvane.dtype import kcomplex64, may_be_z_dtype
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.backends import global_backend
from pytorvane.tensor import broadcast_to, reshape, tile, zeros
from pytorvane.utils._args import as_int, check_exact

__all__ = ["AbstractQEngine", "QEngine", "not_just_define_op", "not_save_op_history"]


class _ProcessScope:
    """A process-wide switch that is on while at least one of its scopes is open."""

    def __init__(self):
        self.depth = 0

    @property
    def active(self) -> bool:
        return self.depth > 0

    @contextmanager
    def scope(self):
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1


_APPLY_DEFINED_OPS = _ProcessScope()
_NO_OP_HISTORY = _ProcessScope()


def not_just_define_op(q_machine=None):
    """Context manager: while open, gates change the state of every machine,
    also of one in just-defined mode. The scope is process-wide; ``q_machine``
    is accepted and not used."""
    return _APPLY_DEFINED_OPS.scope()


def not_save_op_history(q_machine=None):
    """Context manager: while open, no machine records operations. The scope is
    process-wide; ``q_machine`` is accepted and not used."""
    return _NO_OP_HISTORY.scope()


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
    return _NO_OP_HISTORY.active


class AbstractQEngine(Module):
    """Base of every machine flavour.

    ``AbstractQEngine(num_wires, dtype=kcomplex64, save_ir=False, use_tn=False)``
    sets the machine's attributes and switches to their defaults; it builds no
    state: a subclass sets what its ``_reset_states`` hook needs, then calls
    ``reset_states``.
    """

    def __init__(self, num_wires, dtype=kcomplex64, save_ir=False, use_tn=False):
        # A flavour whose other base already initialised the layer keeps its registries.
        if "_modules" not in self.__dict__:
            Module.__init__(self)
        self.num_wires = as_int(num_wires, "num_wires")
        if self.num_wires < 1:
            raise ValueError(f"num_wires should be at least 1, got {self.num_wires}")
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
        self._clear_run_records()

    def _clear_run_records(self):
        self.op_history = []
        self.params_dict = {}
        self.total_params = 0
        self.total_train_params = 0
        self.train_params_indices = []

    # ---- run life cycle --------------------------------------------------------------

    def reset_states(self, batch_size):
        """Start a run of ``batch_size`` rows: clear the records of the last run
        and put every row in the all-zero basis state."""
        batch_size = as_int(batch_size, "batch_size")
        if batch_size < 1:
            raise ValueError(f"batch_size should be at least 1, got {batch_size}")
        self.batch_size = batch_size
        self._clear_run_records()
        self.states_before_measure = None
        self.veltorir_str_list = []
        self._reset_states()

    def _reset_states(self):
        raise NotImplementedError(f"{type(self).__name__} does not define _reset_states()")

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
        assert params.ndim == 2, "params ndim should be 2, got " + str(params.shape)
        n = params.shape[1]
        self.total_params += n
        if params.requires_grad:
            self.total_train_params += n
        input_or_w = "param" if isinstance(params, Parameter) else "input"
        if self.batch_size > params.shape[0]:
            params = broadcast_to(params, [self.batch_size, n])
            input_or_w = "input"
        self.params_dict[id(params)] = {
            "value": params,
            "total_params": self.total_params - 1,
            "total_train_params": self.total_train_params - 1,
            "input_or_w": input_or_w,
            "params_num": n,
        }

    # ---- switches ------------------------------------------------------------------------

    def get_just_defined(self):
        return False if _APPLY_DEFINED_OPS.active else self.just_defined

    def set_just_defined(self, flag):
        self.just_defined = flag

    def get_save_op_history_flag(self):
        return False if _NO_OP_HISTORY.active else self._save_op_history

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
        self._grad_switch = check_exact(grad_switch, str, "grad_switch")

    def records_ops(self) -> bool:
        """Whether an operation called now is recorded: the machine saves its op
        history or only defines operations, no suppression scope is open and
        the operation is not part of a measurement."""
        return (
            not _NO_OP_HISTORY.active
            and not self._if_op_within_measure_proc
            and bool(self._save_op_history or self.just_defined)
        )


class QEngine(AbstractQEngine):
    """The native state-vector machine.

    ``QEngine(num_wires, dtype=kcomplex64, grad_switch="", save_ir=False)``:
    ``num_wires`` qubits, a complex state ``dtype``, ``grad_switch`` "adjoint"
    to differentiate by the adjoint method (which also switches gate
    decomposition on). A new machine holds one row in the
    all-zero state; call ``reset_states(batch_size)`` at the start of each run.
    """

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch="", save_ir=False):
        grad_switch = check_exact(grad_switch, str, "grad_switch")
        AbstractQEngine.__init__(self, num_wires, dtype=dtype, save_ir=save_ir)
        self._grad_switch = grad_switch
        self.set_in_qadjoint(False)
        # The adjoint method needs gates of one parameter each: decompose the others.
        self.set_enable_decompose(grad_switch == "adjoint")
        self.reset_states(self.batch_size)

    def _reset_states(self):
        n = self.num_wires
        check_state_size(n, self.batch_size, self.dtype)
        state = global_backend._init_zero_state(zeros([2**n], device=self.backend, dtype=self.dtype))
        state = reshape(state, [1] + [2] * n)
        if self.batch_size > 1:
            state = tile(state, [self.batch_size] + [1] * n)
        self._set_states(state)
