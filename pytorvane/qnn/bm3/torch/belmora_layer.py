"""Hybrid SDK layers for models of the torch backend, on the quantum programming SDK v2.

Each layer joins a torch side (``_TorchQnLayer``: the torch module base and
validators that turn torch tensors into numpy arrays) with an SDK layer of the
native backend, which supplies the state and the numeric work: the cloud
layer ``TorchVantryQnLayer`` runs a batch as one cloud task, the per-sample
layer ``TorchBelmoraQnLayer`` calls the user's circuit function once per row.
A torch autograd function carries each forward and backward pass.

The state a backward pass needs (the outputs of its forward; the cloud
layers' Jacobians and flags) is kept on the autograd context of its forward,
so a layer called twice before one backward differentiates each call at its
own point. The layer's fields show the latest pass.
"""

import warnings
from collections import OrderedDict, defaultdict, deque  # noqa: F401
from typing import Callable, Dict, List, Union  # noqa: F401

import numpy as np

try:
    import torch
except Exception:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.device import DEV_CPU
from pytorvane.dtype import kbfloat16, kfloat32
from pytorvane.nn.torch import TorchModule
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import quantum_uniform
from pytorvane.qnn.hybird_vqc_belmora import HybirdVQCBelmoraQVMLayer as NHybirdVQCBelmoraQVMLayer  # noqa: F401
from pytorvane.qnn.bm_utils import BM_VANTRY_UTILS
from pytorvane.qnn.qnlayer import QuantumBatchAsyncVantryLayer as NQuantumBatchAsyncVantryLayer
from pytorvane.qnn.qnlayer import QnLayerV2 as NQnLayerV2

_EMPTY_BATCH = " input for qnlayer should have at least one row"
_NO_PARAMS_WARNING = "Circuits without varational parameters can not autograd."


def _convert_to_numpy(input_data):
    """A host numpy array of a ``QTensor``, a torch tensor or a numpy array
    (the same object for an array); bfloat16 is widened to float32."""
    if isinstance(input_data, QTensor):
        if input_data.dtype == kbfloat16:
            input_data = input_data.astype(kfloat32)
        if isinstance(input_data, QTensor):
            return input_data.to_numpy()
        # Under the torch backend ``astype`` hands back the raw torch tensor.
    if isinstance(input_data, torch.Tensor):
        if input_data.dtype == torch.bfloat16:
            input_data = input_data.type(torch.float32)
        if input_data.is_cuda:
            return input_data.detach().cpu().numpy()
        return input_data.detach().numpy()
    if isinstance(input_data, np.ndarray):
        return input_data
    raise NotImplementedError


def _validate_torvane_input(input_data):
    """The input as numpy: a scalar as [1, 1], a single row [1, n] as 1-D, else unchanged."""
    x = _convert_to_numpy(input_data)
    shape = x.shape
    if len(shape) == 0:
        return x.reshape((1, 1))
    if len(shape) == 1:
        return x
    if len(shape) == 2 and shape[0] == 1:
        return x.reshape(shape[1])
    if len(shape) >= 3:
        raise ValueError("Input data for quantum circuits should not more than two dim.")
    return x


def _validate_torvane_weights(weights):
    """The weights as numpy (at most one dimension), or an ``OrderedDict`` of arrays."""
    if isinstance(weights, OrderedDict):
        return OrderedDict((key, _convert_to_numpy(value)) for key, value in weights.items())
    if len(weights.shape) > 1:
        raise ValueError("parameter data in quantum circuits should not more than 1 dim")
    return _convert_to_numpy(weights)


def _as_saved_tensor(weights):
    """The torch tensor of the weights: a layer without parameters holds a
    ``QTensor`` placeholder, which autograd cannot save."""
    return weights.data if isinstance(weights, QTensor) else weights


def _check_cloud_layer_args(vantry_token, name, diff_method, submit_kwargs, query_kwargs, **counts):
    """The cloud layers' argument checks in the order of their parameters:
    the token, the integer arguments ``counts`` (in the order given), the
    name, the differentiation method and the option dictionaries. Returns
    the integers, in that order."""
    check_exact(vantry_token, str, "vantry_token")
    numbers = [as_int(value, arg) for arg, value in counts.items()]
    check_exact(name, str, "name")
    check_exact(diff_method, str, "diff_method")
    check_exact(submit_kwargs, dict, "submit_kwargs")
    check_exact(query_kwargs, dict, "query_kwargs")
    return numbers


def _init_per_sample_layer(layer, layer_class, qprog_with_measure, para_num, diff_method, delta, dtype, name):
    """The constructor of the per-sample layer class ``layer_class``: the
    argument checks, the torch side, the next base after ``layer_class`` and
    the common fields."""
    para_num = as_int(para_num, "para_num")
    check_exact(diff_method, str, "diff_method")
    delta = as_float(delta, "delta")
    check_exact(name, str, "name")
    _TorchQnLayer.__init__(layer)
    super(layer_class, layer).__init__(name)
    layer._common_pybelmora_init_(dtype, qprog_with_measure, para_num, diff_method, delta)


class _TorchQnLayer(TorchModule):
    """Torch side of the SDK layers: validators that accept torch tensors,
    and the constructor part of the per-sample layers."""

    def _validate_torvane_weights(self, w):
        return _validate_torvane_weights(w)

    def _validate_torvane_input(self, x):
        return _validate_torvane_input(x)

    def _validate_torvane_grad(self, g):
        return _convert_to_numpy(g)

    def _common_pybelmora_init_(self, dtype, qprog_with_measure, para_num, diff_method, delta):
        backend, factory_kwargs = self._init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        self._non_param_cir, self.m_para = self._init_param(para_num=para_num, initializer=quantum_uniform,
                                                            factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        self.check_diff_method(diff_method)
        self.delta = delta
        self._attr = {}
        self._attr["machine_type"] = "Defined by user's VQC"
        self._attr["qubits_num"] = "Defined by user's VQC"


# ---- the cloud layer ---------------------------------------------------------------------------------


class TorchVantryQnLayer(_TorchQnLayer, NQuantumBatchAsyncVantryLayer):
    """Torch layer that runs the user's circuit on the quantum cloud service.

    ``veltor_qprog_func(input, param, m_machine, qlists, clists)`` builds one
    SDK-v2 program for one input row; a forward submits the programs of all
    rows as one batched task, a backward one more task with the shifted
    programs of the parameter-shift rule (+-pi/2). ``vantry_token`` is the API
    token, handed only to the SDK. ``pauli_str_dict`` (None, a dictionary or a
    list of them) names the measured observables; with None the program
    measures into the classical bits itself and the outputs are probabilities.
    """

    def __init__(self, veltor_qprog_func, vantry_token, para_num, num_qubits, num_cbits, pauli_str_dict=None,
                 shots=1000, initializer=None, dtype=None, name="", diff_method="parameter_shift",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        para_num, num_qubits, num_cbits, shots = _check_cloud_layer_args(
            vantry_token, name, diff_method, submit_kwargs, query_kwargs, para_num=para_num, num_qubits=num_qubits,
            num_cbits=num_cbits, shots=shots)
        import pybelmora

        _TorchQnLayer.__init__(self)
        super().__init__(name)
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, para_num, initializer, pauli_str_dict,
                                        diff_method, submit_kwargs, query_kwargs, shots, BM_VANTRY_UTILS)
        self._if_bm3 = False
        self._open_vantry(vantry_token, num_qubits, num_cbits)

    def forward(self, x):
        x = unary_operators_preprocess(x)
        torch_y = TorchVantryFunctionHelper.apply(x, self.m_para, self)
        return to_tensor(torch_y)

    def _return_grad_data_of_all_grad_fun(self, g, device, weight_or_x):
        grad = self._contract_jacobian(g, weight_or_x)
        return torch.tensor(grad, device=self.m_para.data.device)


# Layer fields a cloud backward reads and writes; kept per autograd context.
_CLOUD_GRAD_STATE = ("_x_requires_grad", "_w_requires_grad", "grad_have_calc_ed", "x_grad_have_calc",
                     "w_grad_have_calc", "_x_jacobian", "_jacobian")


class TorchVantryFunctionHelper(torch.autograd.Function):
    """Forward: one batched cloud run of the rows. Backward: the weight and
    input gradients from the shift-rule Jacobians of that forward."""

    @staticmethod
    def forward(ctx, x, weights, qlayer):
        qlayer.reset_jac_exp()
        batchsize = qlayer._check_bsz_of_qlayer_input(x)
        if batchsize == 0:
            raise ValueError(_EMPTY_BATCH)
        param = qlayer._validate_torvane_weights(weights)
        batch_exp = qlayer._default_vqc_run(x, batchsize, param, qlayer._if_bm3)
        qlayer._x_requires_grad = getattr(x, "requires_grad", True)
        qlayer._w_requires_grad = getattr(weights, "requires_grad", True)
        qlayer.reset_grad_calc_status()
        ctx.qlayer = qlayer
        ctx.save_for_backward(x, _as_saved_tensor(weights))
        ctx.history_expectation = qlayer.history_expectation
        ctx.grad_state = {name: getattr(qlayer, name) for name in _CLOUD_GRAD_STATE}
        return torch.tensor(batch_exp, device=x.device)

    @staticmethod
    def backward(ctx, grad_output):
        input_data, weights = ctx.saved_tensors
        qlayer = ctx.qlayer
        # This forward's Jacobians and flags, not those of the layer's latest pass.
        for name, value in ctx.grad_state.items():
            setattr(qlayer, name, value)
        weight_grad = input_grad = None
        if weights.requires_grad:
            weight_grad = qlayer._all_grad(grad_output, qlayer.m_prog_func, input_data, weights,
                                           ctx.history_expectation, qlayer._x_jacobian, qlayer._jacobian, True)
        if input_data.requires_grad:
            input_grad = qlayer._all_grad(grad_output, qlayer.m_prog_func, input_data, weights,
                                          ctx.history_expectation, qlayer._x_jacobian, qlayer._jacobian, False)
        ctx.grad_state = {name: getattr(qlayer, name) for name in _CLOUD_GRAD_STATE}
        return input_grad, weight_grad, None


# ---- the per-sample layer --------------------------------------------------------------------------------


class TorchBelmoraQnLayer(_TorchQnLayer, NQnLayerV2):
    """Torch layer whose circuit function ``qprog_with_measure(input, param)``
    builds, runs and measures its own program for one input row (1-D) and the
    weights (1-D, ``para_num`` values) and returns the row's outputs. Called
    once per row in the forward pass; differentiated by the parameter-shift
    rule ("parameter_shift") or one-sided finite differences of step ``delta``
    ("finite_diff")."""

    def __init__(self, qprog_with_measure, para_num, diff_method="parameter_shift", delta=0.01, dtype=None,
                 name=""):
        _init_per_sample_layer(self, TorchBelmoraQnLayer, qprog_with_measure, para_num, diff_method, delta, dtype,
                               name)

    def forward(self, x):
        x = unary_operators_preprocess(x)
        torch_y = TorchBelmoraFunctionHelper.apply(x, self.m_para, self)
        return to_tensor(torch_y)

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        return TorchBelmoraQnLayer._per_sample_grad(self, g, prog_func, xdata, param, diff_method, delta,
                                                    history_expectation, False)

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        return TorchBelmoraQnLayer._per_sample_grad(self, g, prog_func, xdata, param, diff_method, delta,
                                                    history_expectation, True)

    def _per_sample_grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, of_weights):
        """The weight gradient [P] (``of_weights``) or the input gradient [B, N]:
        the Jacobian column by column from the derivative hooks, contracted with ``g``."""
        x_np = self._validate_torvane_input(xdata)
        w_np = self._validate_torvane_weights(param)
        g_np = self._validate_torvane_grad(g)
        batchsize, num_x = self._get_bsz_num_x_qlayer_bp(x_np)
        num_out = self._check_num_of_qlayer_g(g_np)
        if of_weights:
            width, hook = self._check_num_of_qlayer_p(w_np), self._fun_of_calc_w_grad_v2
        else:
            width, hook = num_x, self._fun_of_calc_x_grad_v2
        jac = np.zeros([batchsize, num_out, width], dtype=g_np.dtype)
        rows = _validate_torvane_input(x_np)
        for b in range(batchsize):
            row = rows if batchsize == 1 else rows[b, :]
            for k in range(width):
                jac[b, :, k] = np.transpose(hook(prog_func, row, k, b, w_np, history_expectation, delta,
                                                 diff_method))
        if of_weights:
            self._jacobian = jac
            grad = np.einsum("ij,ijk->k", g_np, jac)
        else:
            self._x_jacobian = jac
            grad = np.einsum("ij,ijk->ik", g_np, jac)
        # The weights fix dtype and device; a circuit without parameters has an
        # integer placeholder, so its input gradient keeps the input's dtype.
        like = xdata if self._non_param_cir else param
        return torch.tensor(grad, dtype=like.dtype, device=like.device)


class TorchBelmoraFunctionHelper(torch.autograd.Function):
    """Forward: the user's function once per row. Backward: the layer's
    ``_grad`` and ``_grad_x`` against the outputs of this forward."""

    @staticmethod
    def preprocess(ctx, x, weights, qlayer):
        if x.dtype != weights.dtype and qlayer._non_param_cir is not True:
            raise ValueError("input and QnLayer's parameters should have same dtype: " + str(x.dtype) + " and "
                             + str(weights.dtype))
        qlayer.reset_jac_exp()
        batchsize = qlayer._check_bsz_of_qlayer_input(x)
        if batchsize == 0:
            raise ValueError(_EMPTY_BATCH)
        batch_exp = []
        param = qlayer._validate_torvane_weights(weights)
        return param, batchsize, batch_exp

    @staticmethod
    def post_process(ctx, x, weights, batch_exp, qlayer):
        if qlayer._non_param_cir:
            warnings.warn(_NO_PARAMS_WARNING)
        qlayer._attr["input_shape"] = x.shape
        qlayer._attr["output_shape"] = batch_exp.shape
        ctx.qlayer = qlayer
        ctx.save_for_backward(x, _as_saved_tensor(weights))
        ctx.history_expectation = qlayer.history_expectation
        return torch.tensor(batch_exp, device=x.device)

    @staticmethod
    def run_rows(ctx, x, weights, qlayer, row_output):
        """The forward pass with ``row_output(row, param)`` giving the outputs of one input row."""
        param, batchsize, batch_exp = TorchBelmoraFunctionHelper.preprocess(ctx, x, weights, qlayer)
        if batchsize == 1:
            input = qlayer._validate_torvane_input(x)
            rows = [input]
        else:
            input = rows = _validate_torvane_input(x)  # one conversion for all rows
        for row in rows:
            output = row_output(row, param)
            qlayer.history_expectation.append(output)
            batch_exp.append(output)
        output = qlayer._post_process_output(input, batch_exp, batchsize != 1)
        return TorchBelmoraFunctionHelper.post_process(ctx, x, weights, output, qlayer)

    @staticmethod
    def forward(ctx, x, weights, qlayer):
        return TorchBelmoraFunctionHelper.run_rows(ctx, x, weights, qlayer, qlayer.m_prog_func)

    @staticmethod
    def backward(ctx, grad_output):
        input_data, weights = ctx.saved_tensors
        qlayer = ctx.qlayer
        weight_grad = input_grad = None
        if weights.requires_grad:
            weight_grad = qlayer._grad(grad_output, qlayer.m_prog_func, input_data, weights, qlayer._diff_method,
                                       qlayer.delta, ctx.history_expectation, qlayer._jacobian)
        if input_data.requires_grad:
            input_grad = qlayer._grad_x(grad_output, qlayer.m_prog_func, input_data, weights, qlayer._diff_method,
                                        qlayer.delta, ctx.history_expectation, qlayer._x_jacobian)
        return input_grad, weight_grad, None
