"""A variational-circuit module run on the SDK-v3 cloud.

``VQCVantryLayer`` wraps a module that holds a ``QEngine(..., save_ir=True)``.
The machine is put in just-defined mode, so running the module records one
VeltorIR text per batch row instead of simulating; the texts of a batch go to
the cloud in one submission and the expectations of ``pauli_str_dict`` come
back as the layer output. Gradients follow the parameter-shift rule: every
input column and trainable scalar that takes part is captured shifted by
+pi/2 and -pi/2, and all texts of one backward pass go out in one further
submission.
"""

from typing import Dict, List, Union
import warnings

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.nn import Module
from pytorvane.tensor import QTensor, no_grad, to_tensor
from pytorvane.qnn.vqc.sv.native.qengine import AbstractQEngine, return_op_list
from pytorvane.qnn.vqc.common.qreadout.measure_full import MeasureAll as _MeasureAll
from pytorvane.qnn.bm3.bm_utils import (  # noqa: F401  (module-level names of the layer's task utilities)
    BM_VANTRY_UTILS,
    calc_exp_asyn_batched,
    calc_qreadout_asyn_batched,
    calc_split_circuits_exp_asyn_batched,
)
from pytorvane.qnn.bm3.qnlayer import (
    QnLayerBase,
    _check_bsz_of_qlayer_input,
    _init_factory_kwargs_and_backend,  # noqa: F401
    _postprocess_multi_type_outputs,
    _validate_torvane_grad,
    _validate_torvane_input,
)

__all__ = ["VQCVantryLayer"]

CoreTensor = _core.Tensor

_measureall_warn_shown = False
_HALF_PI = np.pi / 2

_MEASUREALL_WARNING = (
    "MeasureAll is not supported in VQCVantryLayer and has been skipped. Use `pauli_str_dict` in VQCVantryLayer "
    "to specify observables instead. Example: VQCVantryLayer(vqc_module, token, pauli_str_dict={'Z0': 1, 'Z1': 1})")

# What a backward needs of its own forward; kept on the autograd context, since
# the layer's attributes only show the latest forward.
_FORWARD_STATE = ("_saved_x", "_batchsize", "num_x", "requires_grad_flag_map", "num_train_params", "_param_map",
                  "_saved_tensors_for_grad_device")


class _NoMeasureAllContext:
    """Mutes every ``MeasureAll`` of the process while a circuit is captured:
    the layer's observables are evaluated on the cloud instead."""

    _original_call = None

    @staticmethod
    def _patched_call(self_measure, q_machine):
        global _measureall_warn_shown
        if not _measureall_warn_shown:
            _measureall_warn_shown = True
            warnings.warn(_MEASUREALL_WARNING, UserWarning, stacklevel=4)
        return None

    def __enter__(self):
        _NoMeasureAllContext._original_call = _MeasureAll.__call__
        _MeasureAll.__call__ = _NoMeasureAllContext._patched_call
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        if _NoMeasureAllContext._original_call is not None:
            _MeasureAll.__call__ = _NoMeasureAllContext._original_call
            _NoMeasureAllContext._original_call = None
        return None


def _check_type(name, value, expected):
    if type(value) is not expected:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
                        f"got {type(value).__name__})")


class VQCVantryFunction(Function):
    """Forward: capture, one submission, results as a core tensor. Backward:
    the parameter-shift gradients of the input and the flat weights."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        x_qtensor = qlayer._saved_x
        batchsize = qlayer._batchsize
        veltorirs = qlayer._run_vqc_forward(x_qtensor, batchsize)
        qlayer._set_num_x()
        num_x = qlayer.num_x
        x_flag = getattr(x, "requires_grad", True)
        w_flags = []
        for _, param in qlayer.vqc_module.named_parameters():
            if not global_backend.inplace_requires_grad(param):
                continue
            w_flags.extend([getattr(param, "requires_grad", True)] * param.shape[1])
        qlayer.requires_grad_flag_map = np.concatenate(
            [np.full(num_x, bool(x_flag), dtype=bool), np.array(w_flags, dtype=bool)])
        submit_results = qlayer.submit_task_asyn_batched(qlayer.m_machine, veltorirs, qlayer.shots,
                                                         qlayer.pauli_str_dict)
        taskid, coffs, qcir_offset = submit_results[0], submit_results[1], submit_results[2]
        output = qlayer.query_by_taskid_sync_batched(qlayer.m_machine, taskid)
        outputs = qlayer._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        qlayer.history_expectation = outputs
        input_valid = _validate_torvane_input(x_qtensor)
        batch_exp = qlayer._post_process_output(input_valid, outputs, batchsize > 1)
        qlayer._saved_tensors_for_grad_device = (x, w)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        ctx.forward_state = {name: getattr(qlayer, name) for name in _FORWARD_STATE}
        return CoreTensor(batch_exp, x.device, x.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        # Differentiate against this forward's state, then give the layer back its latest one.
        latest = {name: getattr(qlayer, name, None) for name in _FORWARD_STATE}
        qlayer.__dict__.update(ctx.forward_state)
        try:
            grad_x = qlayer._all_grad(grad_output, x_data, weight_or_x=False)
            grad_w = qlayer._all_grad(grad_output, x_data, weight_or_x=True)
        finally:
            qlayer.__dict__.update(latest)
        return grad_x, grad_w, None


def _vqc_vantry_default_forward(self, x):
    self._saved_x = x
    self._batchsize = _check_bsz_of_qlayer_input(x)
    w_core = self._collect_trainable_params_as_core_tensor()
    x_core = x.data
    output = VQCVantryFunction.apply(x_core, w_core, self)
    return to_tensor(output)


class VQCVantryLayer(QnLayerBase):
    """Runs ``vqc_module`` (holding a ``QEngine(..., save_ir=True)``) on the
    cloud and measures ``pauli_str_dict``; differentiable by parameter shift.

    Example::

        class QModel(Module):
            def __init__(self, num_wires, dtype):
                super().__init__()
                self.qm = QEngine(num_wires, dtype=dtype, save_ir=True)
                self.rx = RX(has_params=True, trainable=False, wires=0)
                self.u1 = U1(has_params=True, trainable=True, wires=[1])
                self.cnot = CNOT(wires=[0, 1])

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.rx(q_machine=self.qm, params=x[:, [0]])
                self.u1(q_machine=self.qm)
                self.cnot(q_machine=self.qm)
                return x

        layer = VQCVantryLayer(QModel(2, kcomplex64), token, pauli_str_dict={'Z0': 1, 'Z1': 1}, shots=1000,
                               submit_kwargs={"test_vantry_fake": True})
        layer(x).backward()
    """

    def __init__(self, vqc_module: Module, vantry_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", submit_kwargs: Dict = {}, query_kwargs: Dict = {}):
        _check_type("vantry_token", vantry_token, str)
        _check_type("name", name, str)
        _check_type("submit_kwargs", submit_kwargs, dict)
        _check_type("query_kwargs", query_kwargs, dict)
        if isinstance(shots, bool) or not isinstance(shots, (int, float, np.integer, np.floating)):
            raise TypeError(f"Argument 'shots' has incorrect type (expected int, got {type(shots).__name__})")
        shots = int(shots)
        super().__init__(name)
        self._module_layer_init_(vqc_module, vantry_token, pauli_str_dict, shots, "parameter_shift", submit_kwargs,
                                 query_kwargs)
        self._find_and_setup_qengine()

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "vantry")

    def _find_and_setup_qengine(self):
        qm = self._find_qengine(self.vqc_module)
        if qm is None:
            raise ValueError("vqc_module must contain a QEngine instance")
        if not qm.save_ir:
            raise ValueError("QEngine in vqc_module must have save_ir=True. Create it with QEngine(..., save_ir=True)")
        self.qm = qm
        self.qm.set_just_defined(True)

    def _find_qengine(self, module):
        for _, child in module._modules.items():
            if isinstance(child, AbstractQEngine):
                return child
            found = self._find_qengine(child)
            if found is not None:
                return found
        return None

    def _run_vqc_forward(self, x, batchsize):
        self.qm.reset_states(batchsize)
        with return_op_list(), _NoMeasureAllContext():
            self.vqc_module(x)
        return list(self.qm.veltorir_str_list)

    def _collect_trainable_params_as_core_tensor(self):
        train_params = [(name, param) for name, param in self.vqc_module.named_parameters()
                        if global_backend.inplace_requires_grad(param)]
        # A shift names one column of a one-row parameter; other shapes would
        # send shifts and gradients to the wrong entries.
        for name, param in train_params:
            if len(param.shape) != 2 or param.shape[0] != 1:
                raise ValueError(f"trainable parameter '{name}' should have shape [1, m], got {list(param.shape)}")
        param_map, offset = {}, 0
        for _, param in train_params:
            n = param.shape[1]
            for i in range(n):
                param_map[offset + i] = (param, i)
            offset += n
        self.num_train_params = offset
        self._param_map = param_map
        w_parts = [param.data.reshape([-1]) for _, param in train_params]
        if not w_parts:
            return CoreTensor(np.array([], dtype=np.complex64), self._saved_x.device)
        if len(w_parts) == 1:
            return w_parts[0]
        return _core.torvane.autograd.cat(w_parts, 0)

    def _set_num_x(self):
        self.num_x = self._saved_x.shape[1] if self._saved_x.ndim == 2 else 1

    # ---- forward road ----
    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _default_forward(self, x, *args, **kwargs):
        return _vqc_vantry_default_forward(self, x)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)

    # ---- backward ----
    def _all_grad(self, g, xdata, weight_or_x):
        device = g.device
        g = _validate_torvane_grad(g)
        if self.grad_have_calc_ed == 0:
            batchsize, num_x = self._get_bsz_num_x_qlayer_bp(xdata)
            num_train_params = self.num_train_params
            num_grad = self._check_num_of_qlayer_g(g)
            _x_jacobian = np.zeros([batchsize, num_grad, num_x])
            _jacobian = np.zeros([batchsize, num_grad, num_train_params])
            x_ = _validate_torvane_input(xdata)
            if x_.ndim == 1:
                x_ = x_.reshape(1, -1)
            total_grad_dims = num_x + num_train_params
            flag_map = getattr(self, "requires_grad_flag_map", None)
            if flag_map is None:
                flag_map = np.ones(total_grad_dims, dtype=bool)
            active_strides = [s for s in range(total_grad_dims) if flag_map[s]]
            if active_strides:
                output_irs = []
                for stride in active_strides:
                    output_irs.extend(self._get_shifted_veltorirs(x_, stride, _HALF_PI, batchsize, num_x))
                    output_irs.extend(self._get_shifted_veltorirs(x_, stride, -_HALF_PI, batchsize, num_x))
                submit_results = self.submit_task_asyn_batched(self.m_machine, output_irs, self.shots,
                                                               self.pauli_str_dict)
                taskid, coffs, qcir_offset = submit_results[0], submit_results[1], submit_results[2]
                output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
                outputs = self._postprocess_multi_type_outputs(qcir_offset, output, coffs)
                for active_idx, stride in enumerate(active_strides):
                    base_plus = active_idx * 2 * batchsize
                    base_minus = base_plus + batchsize
                    for p in range(batchsize):
                        output_plus = np.array(outputs[base_plus + p], dtype=x_.dtype)
                        output_sub = np.array(outputs[base_minus + p], dtype=x_.dtype)
                        delta = (output_plus - output_sub) / 2
                        if stride < num_x:
                            _x_jacobian[p, :, stride] = delta.T
                        else:
                            _jacobian[p, :, stride - num_x] = delta.T
            self._x_jacobian = _x_jacobian
            self._jacobian = _jacobian
            self.grad_have_calc_ed = 1
        saved_x, saved_w = getattr(self, "_saved_tensors_for_grad_device", (None, None))
        if saved_w is not None and weight_or_x:
            device = saved_w.device
        elif saved_x is not None:
            device = saved_x.device
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        # The layer itself stays on the CPU, so the gradient follows the saved tensors' device.
        out = CoreTensor(self._contract_jacobian(g, weight_or_x), DEV_CPU)
        if device != DEV_CPU:
            out = out.GPU(device)
        return out

    def _get_shifted_veltorirs(self, x, stride, sign, batchsize, num_x):
        if stride < num_x:
            return self._shift_input_and_forward(x, stride, sign, batchsize)
        return self._shift_param_and_forward(stride - num_x, sign, batchsize)

    def _shift_input_and_forward(self, x, input_col, sign, batchsize):
        x_shifted = np.array(x, copy=True)
        x_shifted[:, input_col] = x_shifted[:, input_col] + sign
        # The module sees a tensor of the array's own dtype, as in the forward.
        return self._run_vqc_forward(QTensor(x_shifted), batchsize)

    def _shift_param_and_forward(self, param_idx, sign, batchsize):
        param, col = self._param_map[param_idx]
        with no_grad():
            old_val = param[:, col].clone()
            param[:, col] = param[:, col] + sign
        try:
            return self._run_vqc_forward(self._saved_x, batchsize)
        finally:
            # Put the saved values back even when the capture fails.
            with no_grad():
                param[:, col] = old_val
