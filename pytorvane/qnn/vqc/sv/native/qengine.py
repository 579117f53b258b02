"""The native state-vector machine.

The machine base and the recording switches live below every flavour, in
``pytorvane.qnn.vqc.common._machine``; this is their public path.
"""

import os
import sys

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.dtype import kcomplex64, may_be_z_dtype
from pytorvane.qnn.vqc.common._machine import (  # noqa: F401  (the public and the runtime's own names)
    _APPLY_DEFINED_OPS, _IR_NAMES, _JUST_RETURN_OPS, _NO_OP_HISTORY, AbstractQEngine, _ProcessScope,
    _StateRegistry, check_state_size, checked_grad_switch, drop_params_since, get_just_return_ops, not_just_define_op,
    not_save_op_history, op_history_suppressed, plain_buffer_class, return_op_list,
)
from pytorvane.tensor import QTensor, reshape, tile, zeros
from pytorvane.utils._args import as_whole

__all__ = [
    "AbstractQEngine", "QEngine", "get_just_return_ops", "not_just_define_op", "not_save_op_history",
    "return_op_list",
]

_PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def release_state_for_reset(machine, batch_size, row_bytes):
    """Let the machine's state go before a reset to ``batch_size`` rows of
    ``row_bytes`` each makes the new one: two states at once may not fit.
    After a run the state is also the state before measurement, which the
    reset keeps until it succeeds: that reference goes too. A state past the
    machine's memory is refused by the core with the old one kept, and so is
    a batch size the reset refuses."""
    own = machine.__dict__
    buffers = own.get("_buffers")
    if batch_size < 1 or not isinstance(buffers, dict) or dict.get(buffers, "states") is None:
        return
    if batch_size * row_bytes > _PHYSICAL_MEMORY:
        return
    drop_machine_state(machine)


def drop_machine_state(machine):
    """Let the machine's state go, and its state before measurement (after a
    run, the same one) with it: the machine then holds none."""
    own = machine.__dict__
    machine_state = own.get("_machine_state")
    if machine_state is not None:
        machine_state.private = None
    own["_buffers"]["states"] = None  # (the registry forgets the gates waiting for it)
    own["states_before_measure"] = None


class QEngine(AbstractQEngine):
    """The native state-vector machine.

    ``QEngine(num_wires, dtype=kcomplex64, grad_switch="", save_ir=False)``:
    ``num_wires`` qubits, a complex state ``dtype``, ``grad_switch`` "" (the
    default: gradients back through the state) or "adjoint" to differentiate
    by the adjoint method (which also switches gate decomposition on): the
    circuit module is then called through ``QnLayerAdjoint``, outside which
    its measurements have no gradient. A new machine holds one row in the
    all-zero state; call ``reset_states(batch_size)`` at the start of each run.
    """

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch="", save_ir=False):
        grad_switch = checked_grad_switch(grad_switch)
        AbstractQEngine.__init__(self, num_wires, dtype=dtype, save_ir=save_ir)
        self._grad_switch = grad_switch
        self.set_in_qadjoint(False)
        # The adjoint method needs gates of one parameter each: decompose the others.
        self.set_enable_decompose(grad_switch == "adjoint")
        self.reset_states(self.batch_size)

    def reset_states(self, batch_size):
        rows = as_whole(batch_size, "batch_size")
        if self.num_wires < 63:
            itemsize = 16 if may_be_z_dtype(self.dtype) else 8
            release_state_for_reset(self, rows, itemsize << self.num_wires)
        AbstractQEngine.reset_states(self, rows)

    def _give_up_state(self):
        """Let the state go, as the sharded layer's sweep does, when the
        machine holds it alone (nothing else of the process refers to it, its
        core tensor or its memory); returns whether it did. The adjoint sweep
        then writes into it rather than into a copy: the way to differentiate
        a state whose copy (the ket) does not fit beside it and the bras."""
        own = self.__dict__
        buffers = own.get("_buffers")
        machine_state = own.get("_machine_state")
        state = own.get("states_before_measure")
        if not isinstance(buffers, dict) or machine_state is None or not isinstance(state, QTensor) \
                or type(state.data) is not _core.Tensor:
            return False
        raw = state.data
        if raw.requires_grad or raw.is_conj() or not raw.is_contiguous() or not raw._holds_memory_alone():
            return False
        held = 1 + (dict.get(buffers, "states") is state) + (machine_state.private is state)
        # References: the machine's entries, ``state`` here and the count's argument; the QTensor's to its core
        # tensor, ``raw`` here, the caller's and the count's argument.
        if sys.getrefcount(state) != held + 2 or sys.getrefcount(raw) != 4:
            return False
        drop_machine_state(self)
        return True

    def _reset_states(self):
        n = self.num_wires
        check_state_size(n, self.batch_size, self.dtype)
        basis_states = getattr(global_backend, "_basis_states", None)
        if basis_states is not None:  # every row at once, in one call
            buffers = self.__dict__["_buffers"]
            registry = type(buffers) is _StateRegistry and "states" in buffers
            machine_state = self.__dict__["_machine_state"]
            state = basis_states(self.batch_size, n, self.dtype, self.backend)
            if registry:
                # A new state nobody else has seen, in the entry the attribute would write
                # (no gate can have joined the queue since it was emptied).
                buffers.drop_deferred()
                dict.__setitem__(buffers, "states", state)
                machine_state.private = state
            else:
                self._set_states(state)
            return
        state = global_backend._init_zero_state(zeros([2**n], device=self.backend, dtype=self.dtype))
        state = reshape(state, [1] + [2] * n)
        if self.batch_size > 1:
            state = tile(state, [self.batch_size] + [1] * n)
        self._set_states(state)
