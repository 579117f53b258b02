"""Tensor-parallel linear layers over the W processes of a job.

``RowParallelLinear`` splits the output features: every process holds P =
output_size / W weight rows, computes its block of the output from the full
input, and one batch-first all-gather gives every process the whole output;
the backward sums the processes' input-gradient shares with one all-reduce.

``ColumnParallelLinear`` splits the input features: every process multiplies
its slice of the input columns by its block of weight columns, one
all-reduce sums the partial outputs and the (shared) bias is added once; the
backward's one all-reduce assembles the full input gradient from the
processes' slices.

Rank and size are the job's global ones (``get_rank``/``get_world_size``), so
``tp_comm`` must span all processes in global rank order. Every process must
run the same passes in the same order.
"""

import math
from typing import Callable, Union

import pytorvane
from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.nn.parameter import Parameter
from pytorvane.utils.initializer import _calculate_fan_in_and_fan_out, zeros
from pytorvane.utils.initializer import he_uniform_for_linear as he_uniform
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.distributed import CommController, get_rank, get_world_size
from pytorvane.native.autograd import Function
from pytorvane.utils._args import check_exact
from pytorvane import tensor as _tensor
from pytorvane.distributed.tensor_parallel.utils import divide

__all__ = ["RowParallelLinear", "ColumnParallelLinear", "rplFun", "cplFun", "rpl_fw_v2", "cpl_fw_v2",
           "rpl_linear_backward", "cpl_linear_backward"]

CoreTensor = _core.Tensor
_torvane = _core.torvane


def _common_linear_fw(self, input_data, weight_data, bias_data):
    """input @ weight^T (+ bias when the layer uses one), on raw tensors."""
    return global_backend._common_linear_fw(self, input_data, weight_data, bias_data)


def _init_bias(self, size, bias_initializer, dtype):
    if bias_initializer is not None:
        self.bias = Parameter(shape=(size,), initializer=bias_initializer, device=self.backend, dtype=dtype)
        return
    self.bias = Parameter(shape=(size,), initializer=zeros, device=self.backend, dtype=dtype)
    fan_in, _ = _calculate_fan_in_and_fan_out(self.weights.shape)
    bound = 1 / math.sqrt(fan_in)
    self.bias.fill_rand_uniform_with_bound_(-bound, bound)


# ---- row-parallel -------------------------------------------------------------------------------

class RowParallelLinear(pytorvane.nn.Module):
    """A linear layer split over the processes by output features; the output,
    (rows, output_size), is the same on every process."""

    def __init__(self, input_size, output_size, weight_initializer: Union[Callable, None] = None,
                 bias_initializer: Union[Callable, None] = None, use_bias: bool = True, dtype=None, name: str = "",
                 tp_comm: CommController = None):
        check_exact(name, str, "name")
        super().__init__()
        self.input_size = input_size
        self.output_size = output_size
        self.weight_initializer = weight_initializer
        self.use_bias = bool(use_bias)
        if tp_comm is None:
            raise ValueError("CommController for RowParallelLinear needs to be initialised! ")
        self.tp_comm = tp_comm
        self.gather_output = get_world_size() > 1
        self.output_size_per_partition = divide(output_size, get_world_size())
        P = self.output_size_per_partition
        self.weights = Parameter(shape=(P, input_size),
                                 initializer=weight_initializer if weight_initializer is not None else he_uniform,
                                 device=self.backend, dtype=dtype)
        if self.use_bias:
            _init_bias(self, P, bias_initializer, dtype)
        else:
            self.register_parameter("bias", None)
        self._linear = _torvane._Linear(P, self.use_bias, name)

    def forward(self, input):
        return global_backend.row_paralled_forward(self, input)


class rplFun(Function):
    @staticmethod
    def forward(ctx, qlayer, *tensors):
        x, w, b = tensors[0], tensors[1], tensors[2]
        y = _common_linear_fw(qlayer, x, w, b)
        if len(y.shape) == 1:
            y = y.reshape([1, -1])
        y_all_gather = qlayer.tp_comm.all_gather_batch_first(y).data if qlayer.gather_output else y
        if b is None:
            ctx.save_for_backward(x, w)
        else:
            ctx.save_for_backward(x, w, b)
        ctx.qlayer = qlayer
        return y_all_gather

    @staticmethod
    def backward(ctx, cgrad_output):
        return _linear_grads(ctx, cgrad_output, rpl_linear_backward)


def _linear_grads(ctx, g, linear_backward):
    """The gradients of a parallel linear function for the output gradient ``g``."""
    qlayer = ctx.qlayer
    if qlayer.use_bias:
        input_data, weight_data, bias_data = ctx.saved_tensors
        grad_b = linear_backward(qlayer, weight_data, bias_data, input_data, g, 2)
    else:
        input_data, weight_data = ctx.saved_tensors
        bias_data = grad_b = None
    grad_w = linear_backward(qlayer, weight_data, bias_data, input_data, g, 1)
    grad_x = linear_backward(qlayer, weight_data, bias_data, input_data, g, 0)
    return None, grad_x, grad_w, grad_b


def _apply_linear(fun, layer, x):
    if layer.use_bias:
        x1, w1, b1 = fun.preprocess(x, layer.weights, layer.bias)
    else:
        x1, w1 = fun.preprocess(x, layer.weights)
        b1 = None
    return to_tensor(fun.apply(layer, x1, w1, b1))


def rpl_fw_v2(self, x):
    return _apply_linear(rplFun, self, x)


def rpl_linear_backward(self, weight, bias, data, g, dim):
    """One gradient of this process's block from the full-width output gradient
    ``g``: dim 0 the input's (summed over the processes), 1 the weight's, 2 the bias's."""
    P = self.output_size_per_partition
    g_local = to_tensor(g)[:, get_rank() * P:(get_rank() + 1) * P].data
    return_data = self._linear._backward(weight, bias, data, g_local, dim)
    if dim == 0:
        self.tp_comm.all_reduce(return_data, c_op="sum")
    return return_data


# ---- column-parallel ----------------------------------------------------------------------------

class ColumnParallelLinear(pytorvane.nn.Module):
    """A linear layer split over the processes by input features; the output,
    x @ W^T + b with W the blocks joined in rank order, is the same on every
    process. With more than one process the bias is rank 0's, broadcast at
    construction (which all processes make together)."""

    def __init__(self, input_size, output_size, weight_initializer: Union[Callable, None] = None,
                 bias_initializer: Union[Callable, None] = None, use_bias: bool = True, dtype=None, name: str = "",
                 tp_comm: CommController = None):
        check_exact(name, str, "name")
        super().__init__()
        self.input_size = input_size
        self.output_size = output_size
        self.gather_output = get_world_size() > 1
        self.use_bias = bool(use_bias)
        if tp_comm is None:
            raise ValueError("ColumnParallelLinear CommHub  needs to be initialised! ")
        self.tp_comm = tp_comm
        world_size = get_world_size()
        self.input_size_per_partition = divide(input_size, world_size)
        self.weights = Parameter(shape=(output_size, self.input_size_per_partition),
                                 initializer=weight_initializer if weight_initializer is not None else he_uniform,
                                 device=self.backend, dtype=dtype)
        if self.use_bias:
            _init_bias(self, output_size, bias_initializer, dtype)
            if world_size > 1:
                tp_comm.broadcast(self.bias, 0)
        self._linear = _torvane._Linear(self.output_size, self.use_bias, name)

    def forward(self, input: "pytorvane.tensor.QTensor"):
        return global_backend.col_paralled_forward(self, input)


def _columns(self):
    start = get_rank() * self.input_size_per_partition
    return start, start + self.input_size_per_partition


class cplFun(Function):
    """Takes the full input; slices this process's columns itself so that the
    backward can hand back the gradient of the whole input."""

    @staticmethod
    def forward(ctx, qlayer, *tensors):
        x, w, b = tensors[0], tensors[1], tensors[2]
        start, stop = _columns(qlayer)
        x_parallel = to_tensor(x)[:, start:stop].data
        y = _common_linear_fw(qlayer, x_parallel, w, CoreTensor())  # the bias joins after the sum
        if qlayer.gather_output:
            qlayer.tp_comm.all_reduce(y, c_op="sum")
        if b is not None:
            y = (to_tensor(y) + to_tensor(b)).data
        if b is None:
            ctx.save_for_backward(x, w)
        else:
            ctx.save_for_backward(x, w, b)
        ctx.qlayer = qlayer
        return y

    @staticmethod
    def backward(ctx, cgrad_output):
        return _linear_grads(ctx, cgrad_output, cpl_linear_backward)


def cpl_fw_v2(self, x):
    return _apply_linear(cplFun, self, x)


def cpl_linear_backward(self, weights, bias, input_data, g, dim):
    """One gradient for the output gradient ``g`` and the full input
    ``input_data``: dim 0 the whole input's (each process's g @ W_r at its own
    columns, summed over the processes: one all-reduce), 1 the weight block's,
    2 the bias's (the column sums of g, equal on every process)."""
    start, stop = _columns(self)
    input_parallel = to_tensor(input_data)[:, start:stop].data
    return_data = self._linear._backward(weights, bias, input_parallel, g, dim)
    if dim != 0:
        return return_data
    full = _tensor.zeros(list(input_data.shape), dtype=to_tensor(return_data).dtype, device=self.backend)
    full[:, start:stop] = to_tensor(return_data)
    self.tp_comm.all_reduce(full, c_op="sum")
    return full.data
