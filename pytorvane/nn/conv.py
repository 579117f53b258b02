"""Convolution layers: ``Conv1D``, ``Conv2D`` and the transposed ``ConvT2D``.

Each layer stores its settings under the attribute names the backend's
convolution operations read (``conv1d_forward``, ``conv2d_forward``,
``convt2d_forward``) and hands itself and the input to one of them.
"""

import math
from typing import Callable, List, Tuple, Union

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import tensor
from pytorvane.utils._args import as_int, check_exact
from pytorvane.utils.initializer import _calculate_fan_in_and_fan_out, he_uniform, zeros

__all__ = ["Conv1D", "Conv2D", "ConvT2D", "check_conv_c_same"]

_pair_type = Union[Tuple[int, int], List[int], int]


def check_conv_c_same(x_c, w_c):
    """Asserts that the input's channel count matches the layer's."""
    assert x_c == w_c, "x channel and conv's weights channel should be same"


def _pair(value):
    """An integer v (a bool counts) becomes (v, v); anything else stays as given."""
    return (value, value) if isinstance(value, int) else value


def _check_groups(input_channels, output_channels, group):
    if input_channels % group or output_channels % group:
        raise ValueError("in_channels and out_channels must both be divisible by groups")


def _reset_parameters(layer, weight_shape, kernel_initializer, bias_initializer, use_bias):
    layer.weights = Parameter(shape=weight_shape, initializer=kernel_initializer or he_uniform,
                              device=layer.backend, dtype=layer.dtype)
    if not use_bias:
        return
    shape = (layer.output_channels,)
    if bias_initializer is not None:
        layer.bias = Parameter(shape=shape, initializer=bias_initializer, device=layer.backend, dtype=layer.dtype)
        return
    layer.bias = Parameter(shape=shape, initializer=zeros, device=layer.backend, dtype=layer.dtype)
    _, fan_out = _calculate_fan_in_and_fan_out(layer.weights.shape)
    bound = 1 / math.sqrt(fan_out)
    layer.bias.fill_rand_uniform_with_bound_(-bound, bound)


def _conv_repr(layer) -> str:
    """The settings of a convolution layer as its ``repr`` shows them: the
    channels and kernel always, the other arguments where they differ from
    their defaults."""
    text = f"{layer.input_channels}, {layer.output_channels}, kernel_size={layer.kernel_size}, stride={layer.stride}"
    if layer.padding != "valid":
        text += f", padding={layer.padding!r}"
    if tuple(_pair(layer.dilation_rate)) != (1, 1):
        text += f", dilation_rate={layer.dilation_rate}"
    out_padding = getattr(layer, "out_padding", None)
    if out_padding is not None and tuple(out_padding) != (0, 0):
        text += f", out_padding={out_padding}"
    if layer.group != 1:
        text += f", group={layer.group}"
    if not layer.use_bias:
        text += ", use_bias=False"
    return text


class Conv1D(Module):
    """One-dimensional convolution over inputs (batch, input_channels, length).

    ``weights``: (output_channels, input_channels / group, kernel_size), He
    uniform by default; ``bias``: (output_channels,) when ``use_bias``, uniform
    within +-1/sqrt(fan_out) by default. ``padding`` is "valid" (none), "same"
    (output length ceil(length / stride)) or an amount added on both ends.
    Output length under "valid": ceil((length - (kernel_size - 1)) / stride).
    """

    def __init__(self, input_channels: int, output_channels: int, kernel_size: int, stride: int = 1,
                 padding: Union[str, int] = "valid", use_bias: bool = True,
                 kernel_initializer: Union[Callable, None] = None, bias_initializer: Union[Callable, None] = None,
                 dilation_rate: int = 1, group: int = 1, dtype=None, name: str = "") -> None:
        super().__init__(check_exact(name, str, "name"))
        self._common_init_(input_channels, output_channels, kernel_size, stride, padding, use_bias,
                           dilation_rate, group, dtype)
        self.reset_parameters(kernel_initializer, bias_initializer)

    def _common_init_(self, input_channels: int, output_channels: int, kernel_size: int, stride: int = 1,
                      padding: Union[str, int] = "valid", use_bias: bool = True, dilation_rate: int = 1,
                      group: int = 1, dtype=None) -> None:
        input_channels = as_int(input_channels, "input_channels")
        output_channels = as_int(output_channels, "output_channels")
        kernel_size = as_int(kernel_size, "kernel_size")
        stride = as_int(stride, "stride")
        dilation_rate = as_int(dilation_rate, "dilation_rate")
        group = as_int(group, "group")
        self.backend = DEV_CPU
        _check_groups(input_channels, output_channels, group)
        self.padding = padding if isinstance(padding, str) else [padding]
        self.use_bias = bool(use_bias)
        self.input_channels = input_channels
        self.output_channels = output_channels
        self.kernel_size = kernel_size
        self.stride = stride
        self.group = group
        self.dilation_rate = dilation_rate
        self.dtype = dtype

    def extra_repr(self) -> str:
        return _conv_repr(self)

    def reset_parameters(self, kernel_initializer, bias_initializer) -> None:
        shape = (self.output_channels, int(self.input_channels / self.group), self.kernel_size)
        _reset_parameters(self, shape, kernel_initializer, bias_initializer, self.use_bias)

    def forward(self, x: tensor.QTensor) -> tensor.QTensor:
        check_conv_c_same(x.shape[1], self.input_channels)
        return global_backend.conv1d_forward(self, x)


class Conv2D(Module):
    """Two-dimensional convolution over inputs (batch, input_channels, height, width).

    ``kernel_size``, ``stride``, ``dilation_rate`` and a numeric ``padding``
    take an integer (used for both axes) or a pair. ``weights``:
    (output_channels, input_channels / group, kh, kw), He uniform by default;
    ``bias``: (output_channels,) when ``use_bias``, uniform within
    +-1/sqrt(fan_out) by default. Output size per axis under "valid":
    ceil((size - (kernel - 1)) / stride); under "same": ceil(size / stride).
    """

    def __init__(self, input_channels: int, output_channels: int, kernel_size: _pair_type,
                 stride: _pair_type = (1, 1), padding: Union[Tuple[int, int], List[int], int, str] = "valid",
                 use_bias: bool = True, kernel_initializer: Union[Callable, None] = None,
                 bias_initializer: Union[Callable, None] = None, dilation_rate: _pair_type = (1, 1),
                 group: int = 1, dtype=None, name: str = "") -> None:
        super().__init__(check_exact(name, str, "name"))
        self._common_init_(input_channels, output_channels, kernel_size, stride, padding, use_bias,
                           dilation_rate, group, dtype)
        self.reset_parameters(kernel_initializer, bias_initializer)

    def _common_init_(self, input_channels: int, output_channels: int, kernel_size, stride=(1, 1),
                      padding="valid", use_bias: bool = True, dilation_rate=(1, 1), group: int = 1,
                      dtype=None) -> None:
        input_channels = as_int(input_channels, "input_channels")
        output_channels = as_int(output_channels, "output_channels")
        group = as_int(group, "group")
        self.backend = DEV_CPU
        self.padding = _pair(padding)
        self.use_bias = bool(use_bias)
        _check_groups(input_channels, output_channels, group)
        self.input_channels = input_channels
        self.output_channels = output_channels
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.group = group
        self.dilation_rate = _pair(dilation_rate)
        self.dtype = dtype

    def extra_repr(self) -> str:
        return _conv_repr(self)

    def reset_parameters(self, kernel_initializer, bias_initializer) -> None:
        shape = (self.output_channels, int(self.input_channels / self.group),
                 self.kernel_size[0], self.kernel_size[1])
        _reset_parameters(self, shape, kernel_initializer, bias_initializer, self.use_bias)

    def forward(self, x: tensor.QTensor) -> tensor.QTensor:
        check_conv_c_same(x.shape[1], self.input_channels)
        return global_backend.conv2d_forward(self, x)


Conv2d = Conv2D


class ConvT2D(Module):
    """Two-dimensional transposed convolution over inputs (batch, input_channels, height, width).

    ``weights``: (input_channels, output_channels / group, kh, kw). Output
    size per axis under "valid": size * stride + (kernel - stride); under
    "same": size * stride; ``out_padding`` adds to one side of each axis.
    Note that ``out_padding`` comes before ``group`` in the argument order.
    """

    def __init__(self, input_channels: int, output_channels: int, kernel_size: _pair_type,
                 stride: _pair_type = (1, 1), padding: Union[Tuple[int, int], List[int], int, str] = "valid",
                 use_bias: bool = True, kernel_initializer: Union[Callable, None] = None,
                 bias_initializer: Union[Callable, None] = None, dilation_rate: _pair_type = (1, 1),
                 out_padding: _pair_type = (0, 0), group: int = 1, dtype=None, name: str = "") -> None:
        super().__init__(check_exact(name, str, "name"))
        self._common_init_(input_channels, output_channels, kernel_size, stride, padding, use_bias,
                           dilation_rate, group, dtype)
        self.reset_parameters(kernel_initializer, bias_initializer)
        self.out_padding = _pair(out_padding)

    def _common_init_(self, input_channels: int, output_channels: int, kernel_size, stride=(1, 1),
                      padding="valid", use_bias: bool = True, dilation_rate=(1, 1), group: int = 1,
                      dtype=None) -> None:
        input_channels = as_int(input_channels, "input_channels")
        output_channels = as_int(output_channels, "output_channels")
        group = as_int(group, "group")
        self.backend = DEV_CPU
        self.use_bias = bool(use_bias)
        self.padding = _pair(padding)
        self.kernel_size = _pair(kernel_size)
        self.stride = _pair(stride)
        self.dilation_rate = _pair(dilation_rate)
        self.input_channels = input_channels
        self.output_channels = output_channels
        self.group = group
        self.dtype = dtype
        if input_channels % group:
            raise ValueError("input_channels must be divisible by group")
        if output_channels % group:
            raise ValueError("output_channels must be divisible by group")

    def extra_repr(self) -> str:
        return _conv_repr(self)

    def reset_parameters(self, kernel_initializer, bias_initializer) -> None:
        shape = (self.input_channels, int(self.output_channels / self.group),
                 self.kernel_size[0], self.kernel_size[1])
        _reset_parameters(self, shape, kernel_initializer, bias_initializer, self.use_bias is True)

    def forward(self, x: tensor.QTensor) -> tensor.QTensor:
        check_conv_c_same(x.shape[1], self.input_channels)
        return global_backend.convt2d_forward(self, x)
