"""Fully connected layer and the pass-through layer."""

import math

from pytorvane.backends import global_backend
from pytorvane.nn.module import Module, Parameter, _as_layer_input
from pytorvane.utils._args import as_int
from pytorvane.utils.initializer import _calculate_fan_in_and_fan_out, _uniform, he_uniform_for_linear

__all__ = ["Linear", "Identity"]


def _positive(value, name: str) -> int:
    value = as_int(value, name)
    if value <= 0:
        raise ValueError(f"{name} should be a positive integer, got {value}")
    return value


class Linear(Module):
    """``y = x @ weights^T + bias``, mapping inputs [..., input_channels] to
    [..., output_channels].

    ``weights`` has shape (output_channels, input_channels) and starts from
    ``weight_initializer`` (default ``he_uniform_for_linear``); ``bias`` has
    shape (output_channels,) and starts from ``bias_initializer`` (default:
    uniform within +-1/sqrt(input_channels)). With ``use_bias`` false the layer
    has no bias (``bias`` reads None). The input may be a ``QTensor`` or a numpy
    array (converted to the weights' dtype on the layer's device).
    """

    def __init__(
        self,
        input_channels: int,
        output_channels: int,
        weight_initializer=None,
        bias_initializer=None,
        use_bias: bool = True,
        dtype=None,
        name: str = "",
    ) -> None:
        super().__init__(name)
        self.input_channels = _positive(input_channels, "input_channels")
        self.output_channels = _positive(output_channels, "output_channels")
        self.use_bias = bool(use_bias)
        self.weights = Parameter(
            (self.output_channels, self.input_channels),
            initializer=weight_initializer or he_uniform_for_linear,
            device=self.backend,
            dtype=dtype,
        )
        if self.use_bias:
            self.bias = Parameter(
                (self.output_channels,),
                initializer=bias_initializer or self._default_bias_initializer(),
                device=self.backend,
                dtype=dtype,
            )
        else:
            self.register_parameter("bias", None)

    def extra_repr(self) -> str:
        return (f"input_channels={self.input_channels}, output_channels={self.output_channels}, "
                f"use_bias={self.use_bias}")

    def _default_bias_initializer(self):
        fan_in, _ = _calculate_fan_in_and_fan_out((self.output_channels, self.input_channels))
        bound = 1.0 / math.sqrt(fan_in)

        def uniform_bias(shape, dtype=None):
            return _uniform(shape, dtype, -bound, bound)

        return uniform_bias

    def forward(self, x):
        x = _as_layer_input(x, self.backend, self.weights.dtype)
        return global_backend.linear_forward(self, x)


class Identity(Module):
    """Returns its input unchanged."""

    def __init__(self, name: str = "") -> None:
        super().__init__(name)

    def forward(self, x):
        return x
