"""Hybrid quantum-classical layers on the quantum programming SDK v2 (``pybelmora``).

``QnLayerBase`` is the base of every SDK-v2 hybrid layer. The batched layers
(``QnLayerV3`` on a local simulator, ``QuantumBatchAsyncVantryLayer`` on the
cloud machine) call the user's circuit function once per batch row, run all
programs of the batch as one submission through their ``BM_VANTRY_UTILS``,
fold the results into expectations or probabilities per row and differentiate
by parameter-shift rules, all shifted programs of a backward pass run as one
more batch. The per-sample derivative kernels serve the layers that run their
circuit once per sample.

The SDK is imported by the constructors and functions that need it, never at load.
"""

import random
import warnings

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.nn import Module, Parameter
from pytorvane.qnn.utils.utils import (  # noqa: F401
    _to_numpy_maybe_b16,
    _validate_torvane_grad,
    _validate_torvane_input,
    _validate_torvane_weights,
)
from pytorvane.utils.initializer import *  # noqa: F401,F403
from pytorvane.utils.initializer import get_random_seed, quantum_uniform

CoreTensor = _core.Tensor

from pytorvane.dtype import get_readable_dtype_str  # noqa: E402
from pytorvane.tensor import QTensor, to_tensor  # noqa: E402
from pytorvane.utils.utils import default_noise_config  # noqa: E402,F401
from pytorvane.qnn.bm3.bm_utils import calc_exp_asyn_batched_qwc  # noqa: E402

from .bm_utils import (  # noqa: E402
    BM_VANTRY_UTILS,
    calc_exp_asyn_batched,
    calc_qreadout_asyn_batched,
    calc_split_circuits_exp_asyn_batched,
)

__all__ = [
    "QnLayerBase", "NoiseQnLayer", "QnLayer", "QnLayerV2", "QuantumBatchAsyncVantryLayer", "BelmoraQProgVQCLayer",
    "BelmoraQWeaveVQCLayer", "BelmoraQWeaveVQCLayerLite", "_init_factory_kwargs_and_backend",
    "_get_bsz_num_x_qlayer_bp", "_validate_torvane_grad", "_postprocess_multi_type_outputs",
    "_update_jac_use_default_ps", "_get_default_ps_irs", "_init_param", "_update_data_for_default_ps",
    "_create_x_cat_w_matrix_for_ps_grad", "_validate_torvane_input", "_check_num_of_qlayer_p",
    "_check_num_of_qlayer_g", "_check_bsz_of_qlayer_input",
]

_HALF_PI = np.pi / 2
# Four-term shift rule of a controlled rotation.
_C_PLUS = (np.sqrt(2) + 1) / (4 * np.sqrt(2))
_C_MINUS = (np.sqrt(2) - 1) / (4 * np.sqrt(2))


def _module_function(name):
    return globals()[name]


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
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=initializer,
                                                       factory_kwargs=factory_kwargs)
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


def _check_layer_args(**typed):
    """Exact ``str``/``dict`` arguments; numbers truncated to ``int``; else ``TypeError``."""
    out = {}
    for name, (value, kind) in typed.items():
        if kind is int:
            if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, complex):
                out[name] = int(value)
                continue
        elif type(value) is kind:
            out[name] = value
            continue
        raise TypeError(f"{name} should be {kind.__name__}, got {type(value).__name__}")
    return out


class QuantumBatchAsyncVantryLayer(QnLayerBase):
    """Batched hybrid layer on the cloud machine of the SDK (``Vantry``),
    opened with the user's API token. The SDK-v2 cloud road runs batches only
    in fake-cloud mode (submit option "test_vantry_fake" True)."""

    def __init__(self, veltor_qprog_func, vantry_token, para_num, num_qubits, num_cbits, pauli_str_dict=None,
                 shots=1000, initializer=None, dtype=None, name="", diff_method="parameter_shift",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        args = _check_layer_args(vantry_token=(vantry_token, str), para_num=(para_num, int),
                                 num_qubits=(num_qubits, int), num_cbits=(num_cbits, int), shots=(shots, int),
                                 name=(name, str), diff_method=(diff_method, str),
                                 submit_kwargs=(submit_kwargs, dict), query_kwargs=(query_kwargs, dict))
        import pybelmora

        QnLayerBase.__init__(self, name)
        self._if_bm3 = False
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, args["para_num"], initializer, pauli_str_dict,
                                        diff_method, submit_kwargs, query_kwargs, args["shots"], BM_VANTRY_UTILS)
        self._open_vantry(vantry_token, args["num_qubits"], args["num_cbits"])

    def _open_vantry(self, vantry_token, num_qubits, num_cbits):
        """The SDK-v2 cloud machine, logged in with ``vantry_token``, and its qubits and bits."""
        import pybelmora

        try:
            self.m_machine = pybelmora.Vantry()
            if self.bm_utils.server_ip_address != "":
                self.m_machine.set_vantry_url(self.bm_utils.server_ip_address)
            self.m_machine.set_configure(72, 72)
            self.m_machine.init_qvm(vantry_token, True)
            self.qlists = self.m_machine.qAlloc_many(num_qubits)
            self.clists = self.m_machine.cAlloc_many(num_cbits)
        except Exception as err:
            # The SDK's text may quote the token: masked when printed, and its
            # exception stays out of the traceback.
            print(str(err).replace(vantry_token, "***") if vantry_token else str(err))
            raise ValueError("QuantumBatchAsyncVantryLayer can not initialize Vantry()"
                             "                             with api token "
                             ".                            Please vertify api token ") from None

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "vantry")

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        return self._full_grad(g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian,
                               weight_or_x)

    def _full_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = self._validate_torvane_grad(g)
        if self.grad_have_calc_ed != 0:
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        batch, num_x = self._get_bsz_num_x_qlayer_bp(xdata)
        num_grad = self._check_num_of_qlayer_g(g)
        num_para = self._check_num_of_qlayer_p(param)
        x_jac = np.zeros([batch, num_grad, num_x])
        w_jac = np.zeros([batch, num_grad, num_para])
        x = self._validate_torvane_input(xdata)
        if x.ndim == 1:
            x = x.reshape([1, x.size])
        x_amp_w = self._create_x_cat_w_matrix_for_ps_grad(x, param, batch)
        x_need = getattr(self, "_x_requires_grad", True)
        w_need = getattr(self, "_w_requires_grad", True)
        shifted = np.tile(x_amp_w, [2 * num_x + 2 * num_para, 1])
        for j in range(num_x + num_para):
            _update_data_for_default_ps(shifted, j, batch)
        drawn = None
        if self._diff_method == "random_coordinate_descent":
            drawn = num_x + self._rng.randint(0, num_para - 1)
        if not x_need and not w_need and drawn is None:
            self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        evaluated = []
        for j in range(num_x + num_para):
            if j < num_x:
                take = bool(x_need)
            else:
                take = j == drawn if drawn is not None else bool(w_need)
            if take:
                evaluated.append(j)
        programs = []
        for j in evaluated:
            for k in range(batch):
                for row in (shifted[j * 2 * batch + k], shifted[j * 2 * batch + k + batch]):
                    programs.append(self._build_program(row[:num_x], row[num_x:], self._if_bm3))
        outputs = self._run_programs(programs)
        full = _expand_results(outputs, evaluated, num_x + num_para, batch)
        for j in range(num_x + num_para):
            _update_jac_use_default_ps(2 * batch * j, batch, full, x, num_x, j, x_jac, w_jac)
        self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _run_programs(self, programs):
        submit_results = self.submit_task_asyn_batched(self.m_machine, programs, self.shots, self.pauli_str_dict)
        taskid, coffs, qcir_offset = submit_results[0], submit_results[1], submit_results[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        return self._postprocess_multi_type_outputs(qcir_offset, output, coffs)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


def _expand_results(outputs, built_blocks, total_blocks, batch):
    """Results of the built blocks placed at their blocks' positions; the
    others read as zeros of the results' width."""
    width = len(outputs[0]) if outputs and isinstance(outputs[0], list) else 1
    full = [[0] * width for _ in range(total_blocks * 2 * batch)]
    for c, s in enumerate(built_blocks):
        full[2 * batch * s:2 * batch * (s + 1)] = outputs[c * 2 * batch:(c + 1) * 2 * batch]
    return full


class QnLayerV3(QnLayerBase):
    """Batched hybrid layer on a local SDK simulator, differentiated by the
    two-term shift rule, and the four-term rule for angles that feed a
    controlled rotation."""

    def __init__(self, veltor_qprog_func, para_num, num_qubits, num_cbits, pauli_str_dict=None, shots=1000,
                 initializer=None, dtype=None, name=""):
        args = _check_layer_args(para_num=(para_num, int), num_qubits=(num_qubits, int),
                                 num_cbits=(num_cbits, int), shots=(shots, int), name=(name, str))
        import pybelmora

        QnLayerBase.__init__(self, name)
        query_kwargs = {}
        submit_kwargs = {"default": 1, "test_vantry_fake": True}
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, args["para_num"], initializer, pauli_str_dict,
                                        "parameter_shift", submit_kwargs, query_kwargs, args["shots"],
                                        BM_VANTRY_UTILS)
        self.bind_dict = None
        # A machine that cannot be made is reported here, not by a later forward.
        self.m_machine = pybelmora.CPUQVM()
        self.m_machine.init_qvm()
        self.qlists = self.m_machine.qAlloc_many(args["num_qubits"])
        self.clists = self.m_machine.cAlloc_many(args["num_cbits"])

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "cpuqvm")

    def forward(self, x, *args, **kwargs):
        if self.bind_dict is None:
            _, num_x = _get_bsz_num_x_qlayer_bp(x)
            num_para = _check_num_of_qlayer_p(self.m_para)
            self.bind_dict = self._bind_para_and_op(num_x, num_para)
        return self._default_forward(x, *args, **kwargs)

    def _bind_para_and_op(self, x_num, w_num):
        import pybelmora

        idx = np.arange(0, x_num + w_num)
        prog = self.m_prog_func(idx[:x_num], idx[x_num:], self.m_machine, self.qlists, self.clists)
        if not isinstance(prog, str):
            prog = pybelmora.convert_qprog_to_veltorir(prog, self.m_machine)
        crx_idx, cry_idx, crz_idx = get_crx_cry_crz(prog)
        bind_dict = {}
        for position in crx_idx + cry_idx + crz_idx:
            bind_dict[position] = "crxyz"
        return bind_dict

    def _get_default_ps_irs(self, prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                            clists):
        return _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                                   clists)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = _validate_torvane_grad(g)
        if self.grad_have_calc_ed != 0:
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
        num_grad = _check_num_of_qlayer_g(g)
        num_para = _check_num_of_qlayer_p(param)
        x_jac = np.zeros([batchsize, num_grad, num_x])
        w_jac = np.zeros([batchsize, num_grad, num_para])
        x_ = _validate_torvane_input(xdata)
        if x_.ndim == 1:
            x_ = x_.reshape([1, x_.size])
        x_amp_w = _create_x_cat_w_matrix_for_ps_grad(x_, param, batchsize)
        num_cols = num_x + num_para
        len_loop = 2 * batchsize * num_x + 2 * batchsize * num_para
        bind_dict = self.bind_dict or {}
        controlled = sorted(bind_dict)
        crxyz_para = len(controlled)
        x_need = bool(getattr(self, "_x_requires_grad", True))
        w_need = bool(getattr(self, "_w_requires_grad", True))

        def get_ps_offset_list(op_list):
            if op_list in "crxyz":
                return [_HALF_PI, -_HALF_PI, 1.5 * np.pi, -1.5 * np.pi]
            raise NotImplementedError

        shifted = np.tile(x_amp_w, [2 * (num_cols + crxyz_para), 1])
        for s in range(num_cols):
            if s not in bind_dict:
                _update_data_for_default_ps(shifted, s, batchsize)
                continue
            k = controlled.index(s)
            offsets = get_ps_offset_list(bind_dict[s])
            near, far = 2 * s * batchsize, len_loop + 2 * k * batchsize
            shifted[near:near + batchsize, s] += offsets[0]
            shifted[near + batchsize:near + 2 * batchsize, s] += offsets[1]
            shifted[far:far + batchsize, s] += offsets[2]
            shifted[far + batchsize:far + 2 * batchsize, s] += offsets[3]

        def column_of(block):
            return block if block < num_cols else controlled[block - num_cols]

        def needed(col):
            return x_need if col < num_x else w_need

        built = [s for s in range(num_cols + crxyz_para) if needed(column_of(s))]
        if built:
            programs = []
            for s in built:
                for p in range(batchsize):
                    programs.extend(self._get_default_ps_irs(self.m_prog_func, shifted, s, batchsize, p, num_x,
                                                             self.m_machine, self.qlists, self.clists))
            outputs = _expand_results(self._run_programs(programs), built, num_cols + crxyz_para, batchsize)
            for s in range(num_cols):
                if not needed(s):
                    continue
                idx = 2 * s * batchsize
                if s not in bind_dict:
                    _update_jac_use_default_ps(idx, batchsize, outputs, x_, num_x, s, x_jac, w_jac)
                    continue
                far = len_loop + 2 * controlled.index(s) * batchsize
                for p in range(batchsize):
                    near_diff = _as_row(outputs[idx + 2 * p], x_) - _as_row(outputs[idx + 2 * p + 1], x_)
                    far_diff = _as_row(outputs[far + 2 * p], x_) - _as_row(outputs[far + 2 * p + 1], x_)
                    _write_column(_C_PLUS * near_diff - _C_MINUS * far_diff, p, s, num_x, x_jac, w_jac)
        self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    _run_programs = QuantumBatchAsyncVantryLayer._run_programs

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


BelmoraQProgVQCLayer = QnLayerV3


# ---- per-sample output and derivative kernels ------------------------------------------------------


def _validate_torvane_output(output_data, dtype, batch_or_not=False, tranpose=False):
    """A host array [rows, outputs] of a circuit result (see the layer road)."""
    if isinstance(output_data, QTensor):
        if output_data.device == DEV_CPU:
            out = output_data.to_numpy()
        else:
            out = output_data.copy().toCPU().to_numpy()
    elif isinstance(output_data, CoreTensor):
        out = np.array(output_data if output_data.device == DEV_CPU else output_data.CPU())
    else:
        try:
            if np.iscomplexobj(output_data) and not np.issubdtype(np.dtype(dtype), np.complexfloating):
                raise TypeError("complex values do not fit a real dtype")
            out = np.array(output_data, dtype=dtype)
        except Exception:
            out = np.array(output_data)
            if out.dtype == np.complex128 and np.dtype(dtype) == np.float32:
                out = out.astype(np.complex64)
            elif out.dtype == np.complex64 and np.dtype(dtype) == np.float64:
                out = out.astype(np.complex128)
    if out.ndim == 0:
        out = out.reshape([1, 1])
    elif out.ndim == 1:
        out = out.reshape([out.shape[0], 1]) if batch_or_not else out.reshape([1, out.shape[0]])
    return out


def _check_diff(diff_method):
    if diff_method not in ("finite_diff", "parameter_shift"):
        raise ValueError("not supported diff_method")


def _shifted(values, idx, amount):
    values = np.array(values, copy=True)
    if values.ndim > 1:
        values[0, idx] += amount
    else:
        values[idx] += amount
    return values


def _v1_result(r):
    if isinstance(r, tuple) and len(r) == 2:
        r = r[0]
    return np.array(r)


def _derivative(run, fresh_copy, idx, b, history_expectation, delta, diff_method):
    _check_diff(diff_method)
    if diff_method == "finite_diff":
        return (run(_shifted(fresh_copy(), idx, delta)) - history_expectation[b, :]) / delta
    plus = run(_shifted(fresh_copy(), idx, _HALF_PI))
    minus = run(_shifted(fresh_copy(), idx, -_HALF_PI))
    return (plus - minus) / 2


def _fun_of_calc_x_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    return _derivative(lambda x: _v1_result(prog_func(x, param, qubits, cbits, machine)), lambda: np.array(x_),
                       idx, b, history_expectation, delta, diff_method)


def _fun_of_calc_w_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    return _derivative(lambda w: _v1_result(prog_func(x_, w, qubits, cbits, machine)),
                       lambda: _validate_torvane_weights(param), idx, b, history_expectation, delta, diff_method)


def _fun_of_calc_x_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _derivative(lambda x: np.array(prog_func(x, param)), lambda: np.array(x_), idx, b, history_expectation,
                       delta, diff_method)


def _fun_of_calc_w_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _derivative(lambda w: np.array(prog_func(x_, w)), lambda: _validate_torvane_weights(param), idx, b,
                       history_expectation, delta, diff_method)


# ---- checks and helpers ------------------------------------------------------------------------------


def _check_bsz_of_qlayer_input(x):
    if x.ndim != 2:
        raise ValueError(" input for qnlayer should be 2 dim [batch , input]")
    return x.shape[0]


def _check_num_of_qlayer_g(g):
    if g.ndim > 2:
        raise ValueError("grad for quantum circutis should not more than 2 dim")
    n = 1
    for d in tuple(g.shape)[1:]:
        n *= d
    return n


def _check_num_of_qlayer_p(param):
    n = 1
    for d in tuple(param.shape):
        n *= d
    return n


def _get_bsz_num_x_qlayer_bp(xdata):
    if xdata.ndim == 1:
        return 1, xdata.shape[0]
    return xdata.shape[0], xdata.shape[1]


def _init_param(para_num, initializer, factory_kwargs):
    if para_num == 0:
        return True, QTensor([1])
    init = initializer if initializer else quantum_uniform
    return False, Parameter((para_num,), initializer=init, **factory_kwargs)


def _init_factory_kwargs_and_backend(device, dtype):
    return DEV_CPU, {"device": DEV_CPU, "dtype": dtype}


def check_diff_method(diff_method):
    if not (diff_method == "finite_diff" or diff_method == "parameter_shift"):
        raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")


def check_same_dtype_qlayer(x, m_para):
    if x.dtype != m_para.dtype:
        raise ValueError("input and QnLayer's parameters should have same dtype,input is "
                         + str(get_readable_dtype_str(x.dtype)) + ", parameter is "
                         + str(get_readable_dtype_str(m_para.dtype)))


# ---- shift rules ---------------------------------------------------------------------------------------


def _update_data_for_default_ps(x_amp_w_preload_all, stride, batchsize):
    start = 2 * stride * batchsize
    x_amp_w_preload_all[start:start + batchsize, stride] += _HALF_PI
    x_amp_w_preload_all[start + batchsize:start + 2 * batchsize, stride] -= _HALF_PI


def _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists, clists):
    plus = x_amp_w_preload_all[stride * 2 * batchsize + p]
    minus = x_amp_w_preload_all[stride * 2 * batchsize + p + batchsize]
    output_plus_ir = prog_func(plus[:num_x], plus[num_x:], machine, qlists, clists)
    output_sub_ir = prog_func(minus[:num_x], minus[num_x:], machine, qlists, clists)
    return output_plus_ir, output_sub_ir


def _as_row(result, x_):
    return np.array(result, dtype=x_.dtype)


def _write_column(delta, p, s, num_x, _x_jacobian, _jacobian):
    if s < num_x:
        _x_jacobian[p, :, s] = np.transpose(delta)
    else:
        _jacobian[p, :, s - num_x] = np.transpose(delta)


def _update_jac_use_default_ps(idx, batchsize, outputs, x_, num_x, stride, _x_jacobian, _jacobian):
    for p in range(batchsize):
        delta = (_as_row(outputs[idx + 2 * p], x_) - _as_row(outputs[idx + 2 * p + 1], x_)) / 2
        _write_column(delta, p, stride, num_x, _x_jacobian, _jacobian)


def _create_x_cat_w_matrix_for_ps_grad(x_, param, batchsize):
    weights = _validate_torvane_weights(param)
    return np.concatenate([x_, np.repeat(np.expand_dims(weights, 0), batchsize, 0)], 1)


# ---- folding the results of a batch ----------------------------------------------------------------------


def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs, measure_number=-100):
    """One folded result per batch row: probabilities, one expectation, or one per observable."""
    pauli_str_dict = self.pauli_str_dict
    if not pauli_str_dict:
        return self.calc_qreadout_asyn_batched(output, measure_number)
    if not isinstance(pauli_str_dict, list):
        return self.calc_exp_asyn_batched(output, qcir_offset, coffs, pauli_str_dict,
                                          self.bm_utils.sub_circuits_split_size)
    n = len(pauli_str_dict)
    if getattr(self.bm_utils, "_qwc_group_infos", None) is not None:
        values = calc_exp_asyn_batched_qwc(output, qcir_offset, self.bm_utils._qwc_group_infos,
                                           self.bm_utils._qwc_identity_map, int(n))
        rows = len(values) // n
        return np.array(values[:rows * n]).reshape(rows, n).tolist()
    if self.bm_utils.sub_circuits_split_size > 1:
        assert self.bm_utils.sub_circuits_split_size == n
        pauli_str_dict_t = self.bm_utils.reorg_hami(pauli_str_dict)
        return self.calc_split_circuits_exp_asyn_batched(output, qcir_offset, coffs, pauli_str_dict_t,
                                                         self.bm_utils.sub_circuits_split_size)

    def _simple_pauli_sum_run(pauli_str_dict, qcir_offset, output, coffs, shots):
        per_observable = [
            self.calc_exp_asyn_batched(output, qcir_offset[i::len(pauli_str_dict)], coffs, obs)
            for i, obs in enumerate(pauli_str_dict)
        ]
        return np.array(per_observable).T.tolist()

    return _simple_pauli_sum_run(pauli_str_dict, qcir_offset, output, coffs, self.shots)


def get_crx_cry_crz(str_ir):
    """Angles (as written) of rotations that stand alone in a control block."""
    import re

    control = re.compile(r"CONTROL q\[")
    end = re.compile(r"ENDCONTROL")
    rotations = [re.compile(r"RX q\["), re.compile(r"RY q\["), re.compile(r"RZ q\[")]
    number = re.compile(r"\((\d+(\.\d+)?)\)")
    lines = str_ir.split("\n")
    found = ([], [], [])
    for idx, line in enumerate(lines):
        for rotation, bucket in zip(rotations, found):
            if (2 < idx < len(lines) - 1 and rotation.match(line) and control.match(lines[idx - 1])
                    and end.match(lines[idx + 1])):
                bucket.append(int(float(number.search(line).group(1))))
    return found


# ---- per-sample layers ---------------------------------------------------------------------------------
# These layers run the user's circuit function once per input row and
# differentiate by re-running it with one input or weight shifted. A forward's
# recorded outputs stay on its own autograd context, so the backward of an
# earlier output still compares against its own forward (the layer's
# ``history_expectation`` only shows the latest one).

_EMPTY_BATCH = " input for qnlayer should have at least one row"
_DUNMORE_TYPES = ("DunmoreMachine", "dunmoremachine")
_DUNMORE_DEFAULT_ENDPOINT = "https://127.0.0.1:10080"
_LOCAL_MACHINES = {"cpu": "CPUQVM", "CPU": "CPUQVM", "gpu": "GPUQVM", "GPU": "GPUQVM"}
_BLANKS_33 = " " * 33
_VANTRY_INIT_ERROR = (
    "QnLayer supports pybelmora CPUQVM with machine_type_or_cloud_token == 'CPU' or 'cpu',"
    + _BLANKS_33 + "supports pybelmora GPUQVM with machine_type_or_cloud_token == 'GPU' or 'gpu'."
    + _BLANKS_33 + "and Vantry() with machine_type_or_cloud_token == api token,can not initialize Vantry()"
    + _BLANKS_33 + "with api token " + "." + " " * 32 + "Please vertify api token ")
_NOISE_DEFAULT_WARNING = ("No noise config set,use default noise model,which apply BITFLIP_KRAUS_OPERATOR"
                          + " " * 29 + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01")


def _check_delta(delta):
    if isinstance(delta, (bool, np.bool_)) or not isinstance(delta, (int, float, np.integer, np.floating)):
        raise TypeError(f"delta should be a real number, got {type(delta).__name__}")
    return float(delta)


def _run_rows(layer, x, w, call, check_device=False):
    """One forward of a per-sample layer: ``call(row, param)`` once per input
    row, in row order; a host array [batch, outputs] in the input's dtype.
    Every check that can reject the input runs before the history is cleared,
    except the shape check, which clears it first."""
    param = _validate_torvane_weights(w)
    if not layer._non_param_cir:
        check_same_dtype_qlayer(x, layer.m_para)
    if check_device and layer.backend != x.device:
        raise RuntimeError("QnLayer and input should be in same device. Use toGPU()")
    layer.reset_jac_exp()
    batchsize = _check_bsz_of_qlayer_input(x)
    if batchsize == 0:
        raise ValueError(_EMPTY_BATCH)
    host = _validate_torvane_input(x)
    batch_exp = []
    for b in range(batchsize):
        # The circuit function takes one 1-D row, a batch of one included.
        out = call(host[b, :], param)
        layer.history_expectation.append(out)
        batch_exp.append(out)
    return layer._post_process_output(host, batch_exp, batchsize != 1)


class _PerSampleFun(Function):
    """Forward runs ``_forward_rows`` of the subclass; backward asks the layer
    for the input and weight gradients against this forward's recorded outputs."""

    @staticmethod
    def _forward_rows(qlayer, x, w):
        raise NotImplementedError

    @classmethod
    def _forward(cls, ctx, x, w, qlayer):
        out = CoreTensor(cls._forward_rows(qlayer, x, w), x.device, x.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        ctx.history_expectation = qlayer.history_expectation
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        head = (grad_output, qlayer.m_prog_func, x_data, w_data, qlayer._diff_method, qlayer.delta)
        if isinstance(qlayer, QnLayerV2):
            middle = ()
        else:
            middle = (qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine)
        grad_x = qlayer._grad_x(*head, *middle, ctx.history_expectation, qlayer._x_jacobian)
        grad_w = qlayer._grad_w(*head, *middle, ctx.history_expectation, qlayer._jacobian)
        return grad_x, grad_w, None


class _MachineLayer(QnLayerBase):
    """Shared parts of the per-sample layers that own an SDK-v2 machine."""

    def _finish_init(self, para_num, factory_kwargs, diff_method, delta):
        self._non_param_cir, self.m_para = _init_param(para_num=para_num, initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                history_expectation, _x_jacobian):
        param = _validate_torvane_weights(param)
        grad = self._default_grad_of_x(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                       history_expectation, _x_jacobian)
        return _as_dtype_of(grad, xdata)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                history_expectation, _jacobian):
        param = _validate_torvane_weights(param)
        grad = self._default_grad_of_w(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                       history_expectation, _jacobian)
        return _as_dtype_of(grad, xdata)

    def _call_circuit(self, row, param):
        return self.m_prog_func(row, param, self.m_qubits, self.m_cbits, self.m_machine)


def _as_dtype_of(grad, xdata):
    """Gradients take the input's element type (the layer's parameters share it)."""
    return grad if grad.dtype == xdata.dtype else grad.toDtype(xdata.dtype)


class bmqlayerFun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_qlayer_forward(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bmqlayerFun._forward(ctx, x, w, qlayer)


def _common_bm2_qlayer_forward(self, x, w):
    return _run_rows(self, x, w, self._call_circuit)


def bm2_qlayer_forward_v2(self, x):
    x1, w1 = bmqlayerFun.preprocess(x, self.m_para)
    return to_tensor(bmqlayerFun.apply(x1, w1, self))


class QnLayer(_MachineLayer):
    """Hybrid layer whose quantum part is the user's circuit function
    ``qprog_with_measure(input, param, qubits, cbits, machine)``, run once per
    input row on an SDK-v2 machine the layer owns: "cpu"/"CPU" the CPU
    simulator, "gpu"/"GPU" the GPU simulator, a dictionary with "type"
    "DunmoreMachine" the operating-system machine, any other string the cloud
    machine (the string is the API token). Differentiated by the
    parameter-shift rule or finite differences."""

    def __init__(self, qprog_with_measure, para_num, machine_type_or_cloud_token, num_of_qubits, num_of_cbits=1,
                 diff_method="parameter_shift", delta=0.01, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), num_of_qubits=(num_of_qubits, int),
                                    num_of_cbits=(num_of_cbits, int), diff_method=(diff_method, str),
                                    name=(name, str))
        if not isinstance(machine_type_or_cloud_token, (str, dict)):
            raise TypeError("machine_type_or_cloud_token should be str or dict, got "
                            + type(machine_type_or_cloud_token).__name__)
        delta = _check_delta(delta)
        import pybelmora

        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        self._make_machine(pybelmora, machine_type_or_cloud_token)
        self.m_qubits = self.m_machine.qAlloc_many(checked["num_of_qubits"])
        self.m_cbits = self.m_machine.cAlloc_many(checked["num_of_cbits"])
        self._finish_init(checked["para_num"], factory_kwargs, diff_method, delta)
        self._attr = {"machine_type": machine_type_or_cloud_token, "qubits_num": checked["num_of_qubits"]}
        self._normal_output_shape = None

    def _make_machine(self, pb, kind):
        if isinstance(kind, dict):
            assert "type" in kind.keys()
            assert kind["type"] in _DUNMORE_TYPES, (
                "dict like machine_type_or_cloud_token supports `DunmoreMachine`,`dunmoremachine`")
            self.m_machine = pb.DunmoreMachine()
            max_qubit = kind["max_qubit"] if "max_qubit" in kind.keys() else 72
            max_cbit = kind["max_cbit"] if "max_cbit" in kind.keys() else 72
            self.m_machine.set_config(max_qubit, max_cbit)
            hostname = _DUNMORE_DEFAULT_ENDPOINT
            if "hostname" in kind.keys():
                hostname = kind["hostname"]
                if not isinstance(hostname, str):
                    raise TypeError(f"hostname should be str, got {type(hostname).__name__}")
            self.m_machine.init_qvm(hostname, True)
        elif kind not in _LOCAL_MACHINES:
            try:
                self.m_machine = pb.Vantry()
                self.m_machine.set_configure(72, 72)
                self.m_machine.init_qvm(kind)
            except Exception:
                # The token stays out of the message.
                raise ValueError(_VANTRY_INIT_ERROR)
        else:
            self.m_machine = getattr(pb, _LOCAL_MACHINES[kind])()
            self.m_machine.init_qvm()

    def forward(self, x):
        return global_backend.bm2_qlayer_forward(self, x)

    def __del__(self):
        try:
            machine = self.m_machine
            if machine is not None:
                machine.finalize()
        except Exception:
            raise ValueError("self.m_machine can not be destroyed")


BelmoraQWeaveVQCLayer = QnLayer


class bmqlayerv2Fun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_qlayerv2_forward(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bmqlayerv2Fun._forward(ctx, x, w, qlayer)


def _common_bm2_qlayerv2_forward(self, x, w):
    return _run_rows(self, x, w, self.m_prog_func, check_device=True)


def bm2_qlayerv2_forward_v2(self, x):
    x1, w1 = bmqlayerv2Fun.preprocess(x, self.m_para)
    return to_tensor(bmqlayerv2Fun.apply(x1, w1, self))


class QnLayerV2(QnLayerBase):
    """Hybrid layer whose circuit function ``qprog_with_measure(input, param)``
    builds and runs its own machine; run once per input row, differentiated by
    the parameter-shift rule or finite differences."""

    def __init__(self, qprog_with_measure, para_num, diff_method="parameter_shift", delta=0.01, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), diff_method=(diff_method, str), name=(name, str))
        delta = _check_delta(delta)
        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        self._non_param_cir, self.m_para = _init_param(para_num=checked["para_num"], initializer=quantum_uniform,
                                                       factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta
        self._attr = {}
        self._attr["machine_type"] = "Defined by user's VQC"
        self._attr["qubits_num"] = "Defined by user's VQC"

    def forward(self, x):
        return global_backend.bm2_qlayerv2_forward(self, x)

    def _v2_jacobian(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, of_weights):
        param = _validate_torvane_weights(param)
        device = g.device
        g = _validate_torvane_grad(g)
        batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
        num_out = _check_num_of_qlayer_g(g)
        width = _check_num_of_qlayer_p(param) if of_weights else num_x
        kernel = self._fun_of_calc_w_grad_v2 if of_weights else self._fun_of_calc_x_grad_v2
        jac = np.zeros([batchsize, num_out, width], dtype=g.dtype)
        host = _validate_torvane_input(xdata)
        for b in range(batchsize):
            # One 1-D row for the circuit function, a batch of one included.
            row = host[b, :] if host.ndim > 1 else host
            for i in range(width):
                jac[b, :, i] = np.transpose(kernel(prog_func, row, i, b, param, history_expectation, delta,
                                                   diff_method))
        if of_weights:
            self._jacobian = jac
            grad = np.einsum("ij,ijk->k", g, jac)
        else:
            self._x_jacobian = jac
            grad = np.einsum("ij,ijk->ik", g, jac)
        # The input's float type: a layer without parameters has an integer placeholder.
        grad = grad.astype(host.dtype, copy=False)
        return self._to_grad_device(grad, device)

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        return self._v2_jacobian(g, prog_func, xdata, param, diff_method, delta, history_expectation, False)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        return self._v2_jacobian(g, prog_func, xdata, param, diff_method, delta, history_expectation, True)


BelmoraQWeaveVQCLayerLite = QnLayerV2


class bm2noiseFun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_noise_fw(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bm2noiseFun._forward(ctx, x, w, qlayer)


def _common_bm2_noise_fw(self, x, w):
    return _run_rows(self, x, w, self._call_circuit)


def bm2_noise_default_forward_v2(self, x):
    x1, w1 = bm2noiseFun.preprocess(x, self.m_para)
    return to_tensor(bm2noiseFun.apply(x1, w1, self))


class NoiseQnLayer(_MachineLayer):
    """``QnLayer`` on the SDK's noisy simulator ("noise" is the only machine
    type), under the noise model that ``noise_set_config(machine, qubits)``
    installs, or the default model when it is None."""

    def __init__(self, qprog_with_measure, para_num, machine_type, num_of_qubits, num_of_cbits=1,
                 diff_method="parameter_shift", delta=0.01, noise_set_config=None, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), num_of_qubits=(num_of_qubits, int),
                                    num_of_cbits=(num_of_cbits, int), diff_method=(diff_method, str),
                                    name=(name, str))
        delta = _check_delta(delta)
        import pybelmora

        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        if machine_type != "noise":
            raise ValueError("machine only tested on noise simulation")
        self.m_machine = pybelmora.NoiseQVM()
        self.m_machine.init_qvm()
        self.m_qubits = self.m_machine.qAlloc_many(checked["num_of_qubits"])
        self.m_cbits = self.m_machine.cAlloc_many(checked["num_of_cbits"])
        if noise_set_config is None:
            warnings.warn(_NOISE_DEFAULT_WARNING)
            default_noise_config(self.m_machine, self.m_qubits)
        else:
            noise_set_config(self.m_machine, self.m_qubits)
        self._finish_init(checked["para_num"], factory_kwargs, diff_method, delta)

    def forward(self, x):
        return global_backend.bm2_noise_default_forward(self, x)


# ---- the public gradient helper ------------------------------------------------------------------------


def grad(quantum_prog_func, input_params, *args):
    """Parameter-shift gradient of ``quantum_prog_func(params, *args)``: one row
    (f(theta + pi/2) - f(theta - pi/2)) / 2 per parameter, in row-major order."""
    params = np.array(input_params) if isinstance(input_params, list) else input_params
    params_shape = tuple(params.shape)
    num_of_params = int(np.prod(params_shape, dtype=np.int64))
    params_flat = params.flatten()
    grad_list = []
    for idx in range(num_of_params):
        outputs = []
        for shift in (_HALF_PI, -_HALF_PI):
            weights = _validate_torvane_weights(params_flat)
            if weights.dtype not in (np.float32, np.float64):
                raise ValueError("Only supports float32 or float64.")
            weights[idx] = weights[idx] + shift
            outputs.append(np.array(quantum_prog_func(weights.reshape(params_shape), *args)))
        grad_list.append((outputs[0] - outputs[1]) / 2)
    if isinstance(input_params, np.ndarray):
        return np.array(grad_list, dtype=input_params.dtype)
    if isinstance(input_params, QTensor):
        return QTensor(np.array(grad_list), device=input_params.device, dtype=input_params.dtype)
    return QTensor(np.array(grad_list), device=DEV_CPU)

