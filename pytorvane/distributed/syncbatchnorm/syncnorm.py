"""Synchronised batch normalisation: in training, the per-channel mean and
variance are those of the union of the local batches of all processes of a
controller.

Per training forward every process makes one all-gather of a (2C+1)-value
record (its local means, inverse standard deviations and value count); per
backward one all-reduce of 2C values (the sums of dy and of dy * (x - mean)).
A process with an empty local batch still takes part, with zeros. In
evaluation the layer normalises with its running statistics, as
``BatchNorm1d`` does, and makes no collective; all processes switch modes
together.
"""

from typing import Callable, Union

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd import Function
from pytorvane.nn import BatchNorm1d
from pytorvane.tensor import no_grad, tensor, to_tensor
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import ones, zeros

from ..CommHub import CommController

__all__ = ["SyncBatchNorm", "BN_SYNC", "batchscale_stats", "batchscale_elemt",
           "batchscale_backward_elemt_kernel_impl", "syncbnFun"]

CoreTensor = _core.Tensor
_backward_reduce = _core.torvane.batchscale_backward_reduce
_backward_elemt = _core.torvane.batchscale_backward_elemt


class BN_SYNC:
    """The controller and the local per-channel sums of one backward pass."""

    def __init__(self, comm_controller):
        self.comm_controller = comm_controller
        self.sum_dy_flag = False
        self.sum_dy = None
        self.sum_dy_xmu = None


def _channels(t):
    return t.view((1, -1, 1))


def batchscale_stats(input, eps):
    """Per-channel mean and inverse standard deviation (biased variance) of an (N, C, L) tensor, in one pass."""
    mean, invstd = _core.torvane.batchscale_stats(input.data, float(eps))
    return to_tensor(mean), to_tensor(invstd)


def batchscale_elemt(input, weight, bias, mean, invstd):
    """(input - mean) * invstd, scaled by ``weight`` and shifted by ``bias`` when present."""
    if not _core.torvane.is_grad_enabled():  # nothing to record (the training forward): one core pass
        absent = CoreTensor()
        return to_tensor(_core.torvane.batchscale_elemt(
            input.data, absent if weight is None else weight.data, absent if bias is None else bias.data,
            mean.data, invstd.data))
    # per channel: input * scale + shift, two passes over the input
    scale = invstd if weight is None else weight * invstd
    shift = -mean * scale
    if bias is not None:
        shift = shift + bias
    return input * _channels(scale) + _channels(shift)


def batchscale_backward_elemt_kernel_impl(input, grad_output, mean, invstd, weight, sum_dy, sum_dy_xmu, norm_fct):
    """The input gradient from the global sums: (dy - Σdy/M - (x - μ) σ⁻² Σdy(x - μ)/M) γ σ⁻¹,
    one pass of the core. An absent or empty ``weight`` is no scaling."""
    w = CoreTensor() if weight is None else weight.data
    return to_tensor(_backward_elemt(grad_output.data, input.data, mean.data, invstd.data, w, sum_dy.data,
                                     sum_dy_xmu.data, float(norm_fct)))


class SyncBatchNorm(BatchNorm1d):
    """``BatchNorm1d`` whose training statistics are taken over the batches of
    all processes of ``comm`` (None: this process alone). Inputs (N, C, ...)
    with the channel axis 1."""

    def __init__(self, comm: CommController, channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5,
                 affine: bool = True, beta_initializer: Callable = zeros, gamma_initializer: Callable = ones,
                 dtype=None, name: str = ""):
        channel_num = as_int(channel_num, "channel_num")
        momentum = as_float(momentum, "momentum")
        epsilon = as_float(epsilon, "epsilon")
        affine = bool(affine)
        check_exact(name, str, "name")
        super(SyncBatchNorm, self).__init__(channel_num, momentum, epsilon, affine, beta_initializer,
                                            gamma_initializer, dtype, name)
        self.comm_controller = comm
        self.world_size = 1 if comm is None else comm.get_size()

    def forward(self, x):
        return global_backend.syncnorm_forward(self, x)


def _common_fw(self, input, weight, bias, running_mean, running_var, momentum, eps, num_channels, world_size):
    """The global statistics (one all-gather of every process's record) and the normalised input."""
    if input.numel() > 0:
        mean, invstd = batchscale_stats(input, eps)
        count = tensor.full((1,), input.numel() // input.dim(1), dtype=mean.dtype, device=mean.device)
        combined = tensor.cat([mean, invstd, count], dim=0)
    else:
        combined = tensor.zeros(2 * num_channels + 1, dtype=input.dtype, device=input.device)
    if self.comm_controller is not None:
        combined = self.comm_controller.all_gather(combined).reshape([world_size, -1])
    else:
        combined = tensor.tile(combined, [world_size, 1])
    mean_all, invstd_all, count_all = tensor.split(combined, num_channels, dim=1)
    mask = count_all.squeeze(-1) >= 1
    count_all = count_all[mask]
    mean_all = mean_all[mask]
    invstd_all = invstd_all[mask]
    counts = count_all.view((-1,))
    if running_mean is not None and counts.dtype != running_mean.dtype:
        counts = counts.astype(running_mean.dtype)
    mean, invstd = _core.torvane.batchscale_gather_stats_with_counts(
        input.data, mean_all.data, invstd_all.data, running_mean.data, running_var.data, momentum, eps, counts.data)
    if input.numel() > 0:
        y = batchscale_elemt(input, weight, bias, tensor.to_tensor(mean), tensor.to_tensor(invstd))
    else:
        y = tensor.empty_like(input)
    return y, count_all, mean, invstd


class syncbnFun(Function):
    @staticmethod
    def forward(ctx, x, w, b, qlayer):
        y, count_all, mean_data, invstd_data = _common_fw(
            qlayer, to_tensor(x), to_tensor(w), to_tensor(b), qlayer.global_mean, qlayer.global_variance,
            qlayer.momentum, qlayer.epsilon, x.shape[1], qlayer.world_size)
        w = CoreTensor() if w is None else w
        b = CoreTensor() if b is None else b
        ctx.save_for_backward(x, w, b, mean_data, invstd_data, count_all.data)
        ctx.qlayer = qlayer
        return y.data

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data, b_data, mean_data, invstd_data, count_all_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        sync_helper = BN_SYNC(qlayer.comm_controller)
        # a strided gradient copied out once for both passes; one constant along
        # the runs (the expanded seed of sum() or mean()) the kernels read in place
        if grad_output.stride[2] != 0:
            grad_output = grad_output.contiguous()

        def grad(index):
            return _backward(sync_helper, to_tensor(grad_output), to_tensor(x_data), to_tensor(mean_data),
                             to_tensor(invstd_data), to_tensor(w_data), to_tensor(b_data),
                             to_tensor(count_all_data), index)

        grad_w = grad_b = None
        if qlayer.affine:
            grad_w = grad(1)
            grad_b = grad(2)
        grad_x = grad(0)
        return grad_x, grad_w, grad_b, None


def _preprocess(self, x):
    input_size = x.shape
    if x.ndim != 3:
        # the trailing length spelled out: -1 is ambiguous for an empty batch
        trailing = 1
        for n in input_size[2:]:
            trailing *= n
        x = x.reshape((x.shape[0], x.shape[1], trailing))
    weight = self.gamma
    bias = self.beta
    if weight is not None:
        weight = weight.contiguous()
    input = x.contiguous()
    size = int(input.numel() // input.dim(1))
    if self.train_mode and size == 1 and self.world_size < 2:
        raise ValueError("Expected more than 1 value per channel when training, got input size " + str(size))
    return input, weight, bias, input_size


def _eval_fw(self, input):
    """Normalisation with the running statistics: no collective, no buffer update."""
    invstd = tensor.rsqrt(self.global_variance + self.epsilon)
    return batchscale_elemt(input, self.gamma, self.beta, self.global_mean, invstd)


def _syncnorm_fw_v2(self, x):
    input, weight, bias, input_size = _preprocess(self, x)
    if not self.train_mode:
        return _eval_fw(self, input).reshape(input_size)
    x1 = syncbnFun.preprocess(input)
    w1 = None if weight is None else syncbnFun.preprocess(weight)
    b1 = None if bias is None else syncbnFun.preprocess(bias)
    output = syncbnFun.apply(x1, w1, b1, self)
    return to_tensor(output).reshape(input_size)


def _backward(sync_helper, grad_output, saved_input, mean, invstd, weight, bias, count_all, grad_index):
    """One gradient of the synchronised batch normalisation: the input's
    (``grad_index`` 0, which makes the backward's one all-reduce), the
    weight's (1) or the bias's (2); the weight and bias gradients are the
    local sums. Returns a core tensor or None."""
    comm_controller = sync_helper.comm_controller
    with no_grad():
        if grad_output.numel() > 0:
            if sync_helper.sum_dy_flag is False:
                sum_dy, sum_dy_xmu = _backward_reduce(grad_output.data, saved_input.data, mean.data)
                sync_helper.sum_dy, sync_helper.sum_dy_xmu = to_tensor(sum_dy), to_tensor(sum_dy_xmu)
                sync_helper.sum_dy_flag = True
            if grad_index == 0:
                num_channels = sync_helper.sum_dy.shape[0]
                combined = tensor.cat([sync_helper.sum_dy, sync_helper.sum_dy_xmu], dim=0)
                if comm_controller is not None:
                    comm_controller.all_reduce(combined, "sum")
                sum_dy, sum_dy_xmu = tensor.split(combined, num_channels)
                if weight is not None and weight.numel() > 0 and weight.dtype != mean.dtype:
                    weight = weight.astype(mean.dtype)
                norm_fct = 1.0 / count_all.sum().item()
                grad_input = batchscale_backward_elemt_kernel_impl(saved_input, grad_output, mean, invstd, weight,
                                                                   sum_dy, sum_dy_xmu, norm_fct)
                return grad_input.data
            if grad_index == 1:
                grad_weight = sync_helper.sum_dy_xmu * invstd
                return grad_weight.data if weight is not None else None
            if grad_index == 2:
                return sync_helper.sum_dy.data if bias is not None else None
            return None
        num_channels = saved_input.shape[1]
        if grad_index == 0:
            combined = tensor.zeros((2 * num_channels,), dtype=saved_input.dtype, device=saved_input.device)
            if comm_controller is not None:
                comm_controller.all_reduce(combined, "sum")
            return tensor.zeros_like(saved_input).data
        if grad_index == 1:
            return tensor.zeros_like(weight).data
        if grad_index == 2:
            return tensor.zeros_like(bias).data
        return None
