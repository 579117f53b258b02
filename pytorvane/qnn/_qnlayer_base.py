"""The base of the SDK-v2 hybrid layers (jacobians, calculation flags,
weights, checks, the batched road's run) and its differentiable run."""

import random

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.nn import Module
from pytorvane.qnn._qnlayer_checks import (
    CoreTensor,
    _check_num_of_qlayer_g,
    _check_num_of_qlayer_p,
    _get_bsz_num_x_qlayer_bp,
    _init_factory_kwargs_and_backend,
    _validate_torvane_output,
)
from pytorvane.qnn.utils.utils import _validate_torvane_grad, _validate_torvane_input
from pytorvane.tensor import to_tensor
from pytorvane.utils.initializer import get_random_seed

from .bm_utils import calc_exp_asyn_batched, calc_qreadout_asyn_batched, calc_split_circuits_exp_asyn_batched


# The namespace the layers read _module_function's names from at each call:
# pytorvane.qnn.qnlayer's, handed over once it is loaded, so that a name
# replaced there is the one the layers call.
_names = {}


def _use_names_of(namespace):
    global _names
    _names = namespace


def _module_function(name):
    return _names[name]


# The names of each road's submit and query routines in the task utilities.
_TASK_ROUTINES = {"vantry": ("submit_task_asyn_batched_vantry", "query_by_taskid_sync_batched_vantry"),
                  "cpuqvm": ("submit_task_cpuqvm", "query_by_taskid_cpuqvm")}

class QnLayerBase(Module):
    """Base of the SDK-v2 hybrid layers: jacobians, calculation flags, weights, checks."""

    def __init__(self, name=""):
        if not isinstance(name, str):
            raise TypeError(f"name should be a string, got {type(name).__name__}")
        super().__init__(name)
        self.history_expectation = []
        self.history_g = []
        self._jacobian = None
        self._x_jacobian = None
        self.grad_have_calc_ed = 0
        self.w_grad_have_calc = 0
        self.x_grad_have_calc = 0
        self.backend = -1
        self._if_bm3 = False
        self.calc_split_circuits_exp_asyn_batched = _module_function("calc_split_circuits_exp_asyn_batched")
        self.calc_exp_asyn_batched = _module_function("calc_exp_asyn_batched")
        self.calc_qreadout_asyn_batched = _module_function("calc_qreadout_asyn_batched")

    def _set_task_options(self, bm_utils, submit_kwargs, query_kwargs, shots):
        """Hands the layer its task utilities and their options: an empty
        options dictionary gains the key "default" (in the caller's own
        dictionary), and the layer starts as a real, not a dummy, run."""
        self.bm_utils = bm_utils
        if len(submit_kwargs) == 0:
            submit_kwargs["default"] = 1
        if len(query_kwargs) == 0:
            query_kwargs["default"] = 1
        bm_utils.update_submit_json(submit_kwargs)
        bm_utils.update_query_json(query_kwargs)
        self.set_dummy(False)
        self.submit_kwargs = submit_kwargs
        self.query_kwargs = query_kwargs
        self.shots = shots

    def _use_task_routines(self, is_dummy, road):
        """The work of ``set_dummy``: a real (not dummy) run takes the submit
        and query routines of ``road`` ("vantry" or "cpuqvm") from the task
        utilities, and this module's folds of their results; a dummy run
        keeps what the layer holds."""
        if is_dummy:
            return
        submit, query = _TASK_ROUTINES[road]
        self.query_by_taskid_sync_batched = getattr(self.bm_utils, query)
        self.submit_task_asyn_batched = getattr(self.bm_utils, submit)
        self.calc_split_circuits_exp_asyn_batched = calc_split_circuits_exp_asyn_batched
        self.calc_exp_asyn_batched = calc_exp_asyn_batched
        self.calc_qreadout_asyn_batched = calc_qreadout_asyn_batched

    def _common_vantry_layer_init_(self, dtype, veltor_qprog_func, para_num, initializer, pauli_str_dict,
                                   diff_method, submit_kwargs, query_kwargs, shots, BM_UTILS):
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = veltor_qprog_func
        self._non_param_cir, self.m_para = _module_function("_init_param")(
            para_num=para_num, initializer=initializer, factory_kwargs=factory_kwargs)
        self.pauli_str_dict = pauli_str_dict
        self._diff_method = diff_method
        self._set_task_options(BM_UTILS(shots), submit_kwargs, query_kwargs, shots)
        # Gradient draws of random coordinate descent: a generator of this
        # layer, seeded once (from the user's seed when one is set).
        self._rng = random.Random(get_random_seed())

    def reset_jac_exp(self):
        self.history_expectation = []
        self._jacobian = None
        self._x_jacobian = None
        self.history_g = []

    def reset_grad_calc_status(self):
        self.grad_have_calc_ed = 0
        self.w_grad_have_calc = 0
        self.x_grad_have_calc = 0

    # ---- checks, forwarding to the module functions ----
    def _check_bsz_of_qlayer_input(self, x):
        return _module_function("_check_bsz_of_qlayer_input")(x)

    def _check_num_of_qlayer_g(self, g):
        return _module_function("_check_num_of_qlayer_g")(g)

    def _check_num_of_qlayer_p(self, p):
        return _module_function("_check_num_of_qlayer_p")(p)

    def _get_bsz_num_x_qlayer_bp(self, xdata):
        return _module_function("_get_bsz_num_x_qlayer_bp")(xdata)

    def _init_param(self, para_num, initializer, factory_kwargs):
        return _module_function("_init_param")(para_num, initializer, factory_kwargs)

    def _init_factory_kwargs_and_backend(self, device, dtype):
        return _module_function("_init_factory_kwargs_and_backend")(device, dtype)

    def check_diff_method(self, diff_method):
        return _module_function("check_diff_method")(diff_method)

    def _validate_torvane_input(self, x):
        return _module_function("_validate_torvane_input")(x)

    def _validate_torvane_grad(self, g):
        return _module_function("_validate_torvane_grad")(g)

    def _validate_torvane_weights(self, weights):
        return _module_function("_validate_torvane_weights")(weights)

    def _create_x_cat_w_matrix_for_ps_grad(self, x, param, batchsize):
        weights = self._validate_torvane_weights(param)
        return np.concatenate([x, np.repeat(np.expand_dims(weights, 0), batchsize, 0)], 1)

    # ---- the batched road ----
    def _default_forward(self, x, *args, **kwargs):
        return global_backend.bm2_base_default_forward(self, x, *args, **kwargs)

    def _preprocess_before_run(self, x):
        assert self.backend == x.device, (
            f"{type(self).__name__}.backend: {self.backend} != x.device: {x.device}.Use "
            f"{type(self).__name__}().to({x.device})")
        self.reset_jac_exp()
        batchsize = self._check_bsz_of_qlayer_input(x)
        # An empty batch has nothing to run and no row to shape the output from.
        if batchsize == 0:
            raise ValueError(" input for qnlayer should have at least one row")
        param = self._validate_torvane_weights(self.m_para)
        return batchsize, param

    def _build_program(self, row, param, if_bm3):
        if if_bm3:
            return self.m_prog_func(row, param)
        return self.m_prog_func(row, param, self.m_machine, self.qlists, self.clists)

    def _default_vqc_run(self, x, batchsize, param, if_bm3=False):
        input = self._validate_torvane_input(x)  # one conversion for all rows
        if batchsize == 1:
            # The function takes one row, as for every other batch size (a
            # validator may already give the single row as a 1-D array).
            programs = [self._build_program(input if input.ndim == 1 else input[0, :], param, if_bm3)]
            batch_or_not = False
        else:
            programs = [self._build_program(input[b, :], param, if_bm3) for b in range(batchsize)]
            batch_or_not = True
        submit_results = self.submit_task_asyn_batched(self.m_machine, programs, self.shots, self.pauli_str_dict)
        taskid, coffs, qcir_offset = submit_results[0], submit_results[1], submit_results[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        outputs = self._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        self.history_expectation = outputs
        return self._post_process_output(input, outputs, batch_or_not)

    def _post_process_output(self, input, batch_exp, batch_or_not=False):
        self.history_expectation = _validate_torvane_output(self.history_expectation, dtype=input.dtype,
                                                            batch_or_not=batch_or_not)
        return _validate_torvane_output(batch_exp, dtype=input.dtype, batch_or_not=batch_or_not)

    def _contract_jacobian(self, g, weight_or_x):
        """Marks the input (or weight) gradient as taken and contracts ``g`` with its stored Jacobian."""
        if weight_or_x is False:
            if self.x_grad_have_calc == 0:
                self.x_grad_have_calc = 1
        elif self.w_grad_have_calc == 0:
            self.w_grad_have_calc = 1
        if self.x_grad_have_calc == 1 and self.w_grad_have_calc == 1:
            self.reset_grad_calc_status()
        if weight_or_x is False:
            return np.einsum("ij,ijk->ik", g, self._x_jacobian)
        return np.einsum("ij,ijk->k", g, self._jacobian)

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        return self._to_grad_device(self._contract_jacobian(g, weight_or_x), device)

    # ---- per-sample jacobians ----
    def _per_sample_jacobian(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                             history_expectation, kernel, count):
        g = _validate_torvane_grad(g)
        batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
        num = count(num_x)
        num_grad = _check_num_of_qlayer_g(g)
        jac = np.zeros([batchsize, num_grad, num])
        for b in range(batchsize):
            x = _validate_torvane_input(xdata)
            # One row for the circuit function, a batch of one included.
            x = x[b, :] if x.ndim > 1 else x
            for idx in range(num):
                jac[b, :, idx] = np.transpose(kernel(prog_func, qubits, cbits, machine, x, idx, b, param,
                                                     history_expectation, delta, diff_method))
        return g, jac

    def _to_grad_device(self, out, device):
        grad = CoreTensor(out, DEV_CPU)
        if self.backend != DEV_CPU:
            grad = grad.GPU(device)
        return grad

    def _default_grad_of_w(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                           history_expectation, _jacobian):
        device = g.device
        num_para = _check_num_of_qlayer_p(param)
        g, jac = self._per_sample_jacobian(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                           history_expectation, _module_function("_fun_of_calc_w_grad"),
                                           lambda num_x: num_para)
        self._jacobian = jac
        return self._to_grad_device(np.einsum("ij,ijk->k", g, jac), device)

    def _default_grad_of_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                           history_expectation, _x_jacobian):
        device = g.device
        g, jac = self._per_sample_jacobian(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                           history_expectation, _module_function("_fun_of_calc_x_grad"),
                                           lambda num_x: num_x)
        self._x_jacobian = jac
        return self._to_grad_device(np.einsum("ij,ijk->ik", g, self._x_jacobian), device)

    def _fun_of_calc_x_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return _module_function("_fun_of_calc_x_grad_v2")(prog_func, x_, idx, b, param, history_expectation, delta,
                                                          diff_method)

    def _fun_of_calc_w_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return _module_function("_fun_of_calc_w_grad_v2")(prog_func, x_, idx, b, param, history_expectation, delta,
                                                          diff_method)


class bm2baseFun(Function):
    """The batched layers' differentiable run: forward submits the batch,
    backward asks the layer's ``_all_grad`` for the input and weight gradients."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        batchsize, param = qlayer._preprocess_before_run(x)
        batch_exp = qlayer._default_vqc_run(x, batchsize, param, qlayer._if_bm3)
        out = CoreTensor(batch_exp, x.device, x.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        qlayer._x_requires_grad = getattr(x, "requires_grad", True)
        qlayer._w_requires_grad = getattr(w, "requires_grad", True)
        # This output's backward needs the flags of this forward, whatever a
        # later forward of the layer writes.
        ctx.x_requires_grad = qlayer._x_requires_grad
        ctx.w_requires_grad = qlayer._w_requires_grad
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        qlayer._x_requires_grad = ctx.x_requires_grad
        qlayer._w_requires_grad = ctx.w_requires_grad
        x_grad = qlayer._all_grad(grad_output, qlayer.m_prog_func, x_data, w_data, qlayer.history_expectation,
                                  qlayer._x_jacobian, qlayer._jacobian, False)
        w_grad = qlayer._all_grad(grad_output, qlayer.m_prog_func, x_data, w_data, qlayer.history_expectation,
                                  qlayer._x_jacobian, qlayer._jacobian, True)
        return x_grad, w_grad, None


def bm2_base_default_forward_v2(self, x, *args, **kwargs):
    x1, w1 = bm2baseFun.preprocess(x, self.m_para)
    return to_tensor(bm2baseFun.apply(x1, w1, self))
