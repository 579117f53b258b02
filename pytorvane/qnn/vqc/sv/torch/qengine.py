"""The state-vector machine of the torch flavour.

``QEngine`` is a torch module and the native machine at once: a torch model
holds it as a submodule, and every operation apart from the constructor and
the parameter bookkeeping is the native machine's. Its state is a torch
tensor (a buffer, moved with the module).
"""

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from collections import OrderedDict
from functools import lru_cache

from pytorvane import _core
from pytorvane.backends import cache_manager, global_backend, global_backend_name
from pytorvane.dtype import kcomplex64
from pytorvane.nn.torch import TorchModule
from pytorvane.nn.torch.module import _TORCH_BACKENDS
from pytorvane.qnn.vqc.common._machine import check_state_size, checked_grad_switch
from pytorvane.qnn.vqc.common._state_registry import _StateRegistry, defer_by_default
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NQEngine
from pytorvane.tensor import QTensor
from pytorvane.utils._args import as_whole

__all__ = ["QEngine", "add_params_infos"]

# What routes a machine's state between its attribute and its buffer registry.
_STATE_ROUTING = ("__setattr__", "__getattr__", "__getattribute__", "states")


def _raw(t):
    return t.data if isinstance(t, QTensor) else t


def add_params_infos(q_machine, params):
    """Record the parameter tensor ``params`` ([batch rows, columns], or None)
    that an operation applies to ``q_machine`` (its ``add_params_infos``)."""
    return q_machine.add_params_infos(params)


def is_torch_weight(params):
    """Whether ``params`` (a torch tensor, or a QTensor holding one) is a torch
    weight itself: a broadcast copy is an input whose gradient reaches the
    weight through torch's autograd."""
    return type(_raw(params)) is torch.nn.Parameter


class _TorchStateRegistry(_StateRegistry):
    """The state registry of a torch machine: the gates waiting in its
    queue run as one torch autograd node at the state's first read
    (``direct_gates.run_deferred``); the machine applies every other gate
    at its call."""

    def _run_waiting(self, queue, read):
        from pytorvane.torch.direct_gates import run_deferred

        machine_state = self._machine_state
        state = run_deferred(queue, OrderedDict.get(self, "states"))
        # The run's node may hold the queue (its backward sweeps it): the next gates wait in a new one.
        machine_state.deferred = _core.torvane.GateTape()
        OrderedDict.__setitem__(self, "states", state)
        machine_state.private = state  # the run's state, not seen by anyone
        return state

    def __setitem__(self, key, value):
        # A torch machine takes any state its gates' kernels read (they check it).
        if key == "states":
            self.drop_deferred()
            self._machine_state.private = None  # (see _StateRegistry.__setitem__)
        OrderedDict.__setitem__(self, key, value)


# torch.compile traces Python frames, and a circuit's gates run in the core and
# come back to Python: traced, their bookkeeping breaks deep in the gate code.
# Every run starts with a reset, where the refusal is said instead. Dynamo's
# frame hook is set for the whole compiled call, also where it runs a part
# eagerly after a graph break, so the hook is what tells it.
_COMPILE_MESSAGE = ("a circuit does not run under torch.compile: its gates are applied by the package's core, "
                    "outside torch's graphs. Call the model uncompiled, or compile the torch layers around the "
                    "circuit alone (torch.compile(model.fc), say)")


def _compiling():
    return torch._C._dynamo.eval_frame.get_eval_frame_callback() is not None


def _new_basis_states(rows, n, device, dtype):
    """``rows`` rows of ``n`` qubits in the all-zero basis state, on the device and in the dtype (codes)."""
    state = global_backend.zeros([rows] + [2] * n, device, dtype)
    state.view(rows, -1).select(1, 0).fill_(1)
    return state


# A small state is copied from one kept per shape, device and dtype: one torch call, where making it takes four
# (a few microseconds against the few tens of a small circuit's step). Large ones are made anew: the copy would
# cost as much, and the kept one its memory.
_KEPT_BASIS_AMPLITUDES = 1 << 12
_basis_states = cache_manager.register(lru_cache(maxsize=32)(cache_manager.kept(_new_basis_states)))


class QEngine(TorchModule, NQEngine):
    """The state-vector machine under the torch backend.

    ``QEngine(num_wires, dtype=kcomplex64, grad_switch="", save_ir=False)``:
    ``num_wires`` qubits, the complex ``dtype`` of the state, ``grad_switch``
    "adjoint" for the adjoint method ("" for autograd through the state),
    ``save_ir`` to capture the applied gates as VeltorIR text. Built only
    while the torch backend is active.
    """

    _flavour_kind = _core.torvane.MachineState.TORCH

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # The core's gate call reads and writes the state in the buffer registry, as this class's attribute
        # routing does: a machine routing it its own way has its gates applied the Python way.
        if "_flavour_kind" not in cls.__dict__ and any(name in cls.__dict__ for name in _STATE_ROUTING):
            cls._flavour_kind = _core.torvane.MachineState.OWN

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch="", save_ir=False):
        num_wires = as_whole(num_wires, "num_wires")
        grad_switch = checked_grad_switch(grad_switch)
        save_ir = bool(save_ir)
        TorchModule.__init__(self)
        own = self.__dict__
        if type(self)._flavour_kind == _core.torvane.MachineState.TORCH:
            # The core's gate call queues gates beside the state, in the registry (see _TorchStateRegistry).
            machine_state = own["_machine_state"] = _core.torvane.MachineState()
            own["_buffers"] = _TorchStateRegistry(own["_buffers"], machine_state)
            if defer_by_default():
                machine_state.deferred = _core.torvane.GateTape()
        NQEngine.__init__(self, num_wires, dtype, grad_switch, save_ir)
        self.is_torch_qm = True

    _is_weight = staticmethod(is_torch_weight)

    def _store_state(self, state):
        # (A machine routing its state its own way sees it set.)
        buffers = self.__dict__.get("_buffers")
        raw = _raw(state)
        if (type(self)._flavour_kind == _core.torvane.MachineState.TORCH and type(raw) is torch.Tensor
                and buffers is not None and "states" in buffers):
            buffers["states"] = raw
        else:
            self._set_states(state)  # (registered as the buffer where it is not yet)

    def _reset_states(self):
        if _compiling():
            raise RuntimeError(_COMPILE_MESSAGE)
        if global_backend_name in _TORCH_BACKENDS:
            # Every row at once: a few torch calls, where building one row and tiling it takes many.
            n, rows = self.num_wires, self.batch_size
            check_state_size(n, rows, self.dtype)
            if rows << n <= _KEPT_BASIS_AMPLITUDES:
                state = _basis_states(rows, n, self.backend, self.dtype).clone()
            else:
                state = _new_basis_states(rows, n, self.backend, self.dtype)
            self._store_state(state)  # made as the machine keeps it: nothing to check
        else:
            NQEngine._reset_states(self)
        buffers = self.__dict__["_buffers"]
        if isinstance(buffers, _StateRegistry):
            # A new state nobody else has seen: the run's gates may wait for its first read.
            buffers.private = OrderedDict.get(buffers, "states")

    def __setattr__(self, name, value):
        # Every gate call sets the state: a plain torch tensor goes straight
        # into the state's buffer, which is what the general path would do.
        if name == "states" and value is not None:
            value = self._checked_state(value)
            buffers = self.__dict__.get("_buffers")
            if type(value) is torch.Tensor and buffers is not None and "states" in buffers:
                buffers["states"] = value
                return
        TorchModule.__setattr__(self, name, value)
