"""Base class of the native backends.

``Torvane_Native_Impl_Backend`` holds the operations of the native backend
that are not differentiable kernels of the core: conversion to numpy, device
and dtype checks and conversions, the in-place masked fill, the value copy of
state dictionaries, and the hooks through which the variational-circuit
runtime applies gates and replays recorded circuits. The module also defines
the memoised predicates that tell whether one gate may take a fused GPU
kernel instead of the general matrix application.
"""

import math
import sys
from typing import Union

import numpy as np

from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbfloat16, kcomplex64
from pytorvane import _circuit_runtime as circuit_runtime, _core
from pytorvane.native.utils import tensor_class
from pytorvane.utils._args import api_functions
from pytorvane.utils._fused_probes import FusedProbes

long = int
integer_types = (int, long, np.int32, np.int64)

CoreTensor = _core.Tensor
torvane_core = _core.torvane
_torvane = _core.torvane

numeric_types = (float, int, np.generic)
MAX_FLOAT = sys.float_info.max
MIN_FLOAT = -sys.float_info.max

if_grad_enabled = -1

# The backends module, imported on the first gate call (it imports this
# module); the active backend is read from it at every call.
_BACKENDS = []


def _backends_module():
    if not _BACKENDS:
        import pytorvane.backends as backends

        _BACKENDS.append(backends)
    return _BACKENDS[0]


# ---- fast-path gate predicates ------------------------------------------------
# The fused kernels serve complex64 states on the state's own device: they
# take float32 angles, which would cost a complex128 state its precision.

_product = math.prod  # the probes' shape product, under the name callers know
_probes = FusedProbes(lambda dtype, device_is_gpu: dtype == kcomplex64, "_can_use_")
_can_use_cnot_impl = _probes.cnot()
_can_use_bs1p_fused_crz_impl = _probes.fused_rotation("crz")
_can_use_bs1p_ry_impl = _probes.single_gate("ry")
_can_use_bs1p_rx_impl = _probes.single_gate("rx")
_can_use_bs1p_rz_impl = _probes.single_gate("rz")
_can_use_bs1p_crx_impl = _probes.single_gate("crx")
_can_use_bs1p_cry_impl = _probes.single_gate("cry")
_can_use_bs1p_crz_impl = _probes.single_gate("crz")
_can_use_bs1p_fused_crx_impl = _probes.fused_rotation("crx")
_can_use_bs1p_fused_cry_impl = _probes.fused_rotation("cry")
_can_use_bs1p_fused_cnot_impl = _probes.fused_cnot()


def _marginal_prob(prob, num_wires, wires, reshape, sums, transpose, flatten):
    """Both backends' ``marginal_prob``, over the calling backend's reshape,
    sums, transpose and flatten."""
    wires = [int(w) for w in wires]
    if wires == list(range(num_wires)):
        return prob
    inactive = sorted(set(range(num_wires)) - set(wires))
    order = [0] + [int(r) + 1 for r in np.argsort(np.argsort(wires))]
    prob = reshape(prob, [prob.shape[0]] + [2] * num_wires)
    if inactive:  # an empty axis list would sum over every axis
        prob = sums(prob, dim=[w + 1 for w in inactive])
    prob = transpose(prob, order)
    return flatten(prob, 1)


class Torvane_Native_Impl_Backend:
    """Static operations shared by the native backends."""

    # Gate-name table, built on the first call of op_class_dict().
    _op_class_dict = None

    @classmethod
    def op_class_dict(cls):
        """The table from gate names to the gate classes of ``pytorvane.qnn.vqc``."""
        if cls._op_class_dict is not None:
            return cls._op_class_dict
        cls._op_class_dict = circuit_runtime.gate_table()
        return cls._op_class_dict

    @classmethod
    def _entries_are_core(cls, names):
        """Whether each of the entries ``names`` of this backend class is the
        native core's own: the object of the most basic class defining it, not
        one put on a class above it (a patch, an override). The circuit runtime
        runs the core's entries without calling the backend, and calls a
        replaced one as the backend's."""
        mro = cls.__mro__
        for name in names:
            for base in reversed(mro):
                if name in base.__dict__:
                    if getattr(cls, name) is not getattr(base, name):
                        return False
                    break
            else:
                return False
        return True

    @staticmethod
    def _state_dict_copy_helper(param, input_param):
        """Copy the value of ``input_param`` (a tensor or a numpy array) into ``param``."""
        QTensor = tensor_class()
        if isinstance(input_param, np.ndarray):
            input_param = QTensor(input_param, device=param.device, dtype=param.dtype)
        try:
            param._copy_c_data_from(input_param)
        except Exception as e:
            raise RuntimeError(str(e.args)) from e

    @staticmethod
    def check_same_device(t1, t2):
        return t1.device == t2.device

    @staticmethod
    def check_same_dtype(t1, t2):
        return t1.dtype == t2.dtype

    @staticmethod
    def convert_to_device_dtype(t, device, dtype):
        """A new tensor of the values of ``t`` (a tensor or array data) on
        ``device`` in ``dtype``; ``t`` is unchanged."""
        QTensor = tensor_class()
        if isinstance(t, QTensor):
            # The constructor takes raw data; a copy of it, outside the graph,
            # so the source keeps its storage and its device.
            t = t.data.detach().clone()
        return QTensor(t, device=device, dtype=dtype)

    @staticmethod
    def get_qengine():
        """The state-vector machine class of the native runtime."""
        return circuit_runtime.native_machine()

    @staticmethod
    def masked_fill_(self, mask, value: Union[float, int, complex]):
        """Set the elements of ``self`` where ``mask`` is true to ``value``; returns ``self``."""
        _torvane.masked_fill_(self.data, mask.data, value)
        return self

    @staticmethod
    def to_numpy(t, copy=True):
        """A numpy array with the values of ``t`` (a copy unless ``copy`` is false
        and numpy can share the memory)."""
        if not t.is_dense:
            raise ValueError("Not support non-dense QTensor to numpy.")
        assert t.dtype != kbfloat16, "Not support kbfloat16 QTensor to numpy"
        data = t.data
        if data.is_conj():
            data = data.resolve_conj()
        if data.device != DEV_CPU:
            data = data.CPU()
        return np.array(data, copy=copy)

    _can_use_cnot = staticmethod(_can_use_cnot_impl)
    _can_use_bs1p_fused_crz = staticmethod(_can_use_bs1p_fused_crz_impl)
    _can_use_bs1p_ry = staticmethod(_can_use_bs1p_ry_impl)
    _can_use_bs1p_rx = staticmethod(_can_use_bs1p_rx_impl)
    _can_use_bs1p_rz = staticmethod(_can_use_bs1p_rz_impl)
    _can_use_bs1p_crx = staticmethod(_can_use_bs1p_crx_impl)
    _can_use_bs1p_cry = staticmethod(_can_use_bs1p_cry_impl)
    _can_use_bs1p_crz = staticmethod(_can_use_bs1p_crz_impl)
    _can_use_bs1p_fused_crx = staticmethod(_can_use_bs1p_fused_crx_impl)
    _can_use_bs1p_fused_cry = staticmethod(_can_use_bs1p_fused_cry_impl)
    _can_use_bs1p_fused_cnot = staticmethod(_can_use_bs1p_fused_cnot_impl)

    @staticmethod
    def _init_zero_state(state):
        """Put the first amplitude of a zero state vector to 1; returns ``state``."""
        state[0] = 1 + 0j
        return state

    @staticmethod
    def _apply_operation(name, mat, q_machine, wires, params, use_dagger, state):
        """Apply a gate to ``state`` through the circuit runtime's shared routine."""
        return circuit_runtime.apply_operation(_backends_module().global_backend, name, mat, q_machine, wires,
                                               params, use_dagger, state)

    @staticmethod
    def _save_op_history_params(params):
        """The form in which op-history records keep gate parameters: a
        detached copy on the CPU (one core call)."""
        raw = params.data
        if type(raw) is not _core.Tensor:  # a raw tensor of another backend
            return params.detach().cpu()
        return tensor_class()._to_tensor(raw.detach().cpu_raii(DEV_CPU))

    @staticmethod
    def _execute_ops_from_history(op_history, module_list, q_machine, obs=None):
        """Apply the gate objects of ``module_list`` in order to ``q_machine``'s state."""
        for m in module_list:
            if m.backend != q_machine.backend:
                m.to(q_machine.backend)
            m(q_machine=q_machine)


# Calls that cannot be bound report in the API's words.
api_functions(Torvane_Native_Impl_Backend)
# The runtime's replay of records (the torch backend's too): a measurement may replay a run in its place.
Torvane_Native_Impl_Backend._execute_ops_from_history.replays_in_order = True
