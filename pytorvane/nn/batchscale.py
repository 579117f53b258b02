"""Batch normalisation over axis 1: ``BatchNorm1d`` and ``BatchNorm2d``.

The layers keep the running mean and variance as the buffers ``global_mean``
and ``global_variance``; the backend's ``bn_forward`` normalises with the
batch's statistics in training (updating the buffers in place) and with the
buffers in evaluation.
"""

from typing import Callable

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import QTensor
from pytorvane import tensor
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import ones, zeros

__all__ = ["BatchNormNd", "BatchNorm1d", "BatchNorm2d"]


def _convert(channel_num, momentum, epsilon, affine, name):
    return (as_int(channel_num, "channel_num"), as_float(momentum, "momentum"), as_float(epsilon, "epsilon"),
            bool(affine), check_exact(name, str, "name"))


def _check_device(layer, x, kind):
    # A ValueError (still a BaseException) so that ordinary handlers see it.
    if layer.backend != x.device:
        raise ValueError("The " + kind + " is inconsistent with the input device!")


class BatchNormNd(Module):
    def __init__(self, channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5, affine: bool = True,
                 beta_initializer: Callable = zeros, gamma_initializer: Callable = ones, dtype=None,
                 name: str = "") -> None:
        channel_num, momentum, epsilon, affine, name = _convert(channel_num, momentum, epsilon, affine, name)
        super().__init__(name)
        self.affine = affine
        self.channel_num = channel_num
        self.backend = DEV_CPU
        self.momentum = momentum
        if affine:
            self.beta = Parameter(shape=(channel_num,), initializer=beta_initializer, device=DEV_CPU, dtype=dtype)
            self.gamma = Parameter(shape=(channel_num,), initializer=gamma_initializer, device=DEV_CPU,
                                   dtype=dtype)
        else:
            self.register_parameter("gamma", None)
            self.register_parameter("beta", None)
        self.epsilon = epsilon
        self.train_mode = True
        self.register_buffer("global_mean", tensor.zeros([channel_num], device=self.backend, dtype=dtype))
        self.register_buffer("global_variance", tensor.ones([channel_num], device=self.backend, dtype=dtype))
        self._attr = {"beta": self.beta, "gamma": self.gamma, "train_mode": self.train_mode,
                      "epsilon": self.epsilon}

    def extra_repr(self) -> str:
        return f"{self.channel_num}, momentum={self.momentum}, epsilon={self.epsilon}, affine={self.affine}"

    def _bn_forward(self, x):
        return global_backend.bn_forward(self, x)


class BatchNorm1d(BatchNormNd):
    """Batch normalisation of inputs (batch, channels) or (batch, channels, length):
    y = (x - E[x]) / sqrt(Var[x] + epsilon) * gamma + beta per channel, the
    statistics taken over every axis but the channel axis. In training the
    running averages move by ``momentum`` towards the batch's statistics
    (running = (1 - momentum) * running + momentum * batch, with the unbiased
    batch variance); evaluation uses them."""

    def forward(self, x: QTensor) -> QTensor:
        _check_device(self, x, "BatchNorm1d")
        shape = list(x.shape)
        if len(shape) == 3:
            return self._bn_forward(x.reshape((shape[0], shape[1], shape[2], 1))).reshape(shape)
        if len(shape) == 2:
            return self._bn_forward(x.reshape((shape[0], shape[1], 1, 1))).reshape(shape)
        raise ValueError("The BatchNorm1d only accpet 2D or 3D input [batch, channels, feature_dims]")


class BatchNorm2d(BatchNormNd):
    """Batch normalisation of inputs (batch, channels, height, width), per
    channel over the batch and both spatial axes (see ``BatchNorm1d``)."""

    def forward(self, x: QTensor) -> QTensor:
        _check_device(self, x, "BatchNorm2d")
        if len(x.shape) != 4:
            raise ValueError("The BatchNorm2d only accpet 4D input [batch, channels, feature_dims1,feature_dims2]")
        return self._bn_forward(x)
