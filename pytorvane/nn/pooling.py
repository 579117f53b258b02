"""Max and average pooling over one or two axes, and adaptive average pooling.

A window-pooling layer stores ``kernel``, ``stride`` and ``padding`` under the
names the backend's pooling operations read and hands itself and the input to
one of them; ``AdaptiveAvgPool2d`` goes through the functional API.
"""

import abc

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.functional import adaptive_avg_pool2d
from pytorvane.nn.module import Module
from pytorvane.tensor import QTensor
from pytorvane.types import _padding_type, _size_type
from pytorvane.utils._args import check_exact

__all__ = ["PoolingLayer", "MaxPool1D", "AvgPool1D", "MaxPool2D", "AvgPool2D", "AdaptiveAvgPool2d"]


def _as_sequence(value):
    """A list or tuple stays the very object; any other value v becomes [v]."""
    return value if isinstance(value, (list, tuple)) else [value]


class PoolingLayer(Module):
    """Base of the window-pooling layers (not meant to be built itself).

    ``kernel`` and ``stride``: a list or tuple per pooled axis, a single value
    becoming a one-element list; ``padding``: "valid", "same", or an amount (an
    integer becomes a one-element list). Output length per axis under "valid":
    ceil((L - (kernel - 1)) / stride); under "same": ceil(L / stride).
    """

    @abc.abstractmethod
    def __init__(self, kernel: _size_type, stride: _size_type, padding: _padding_type = "valid",
                 name: str = "") -> None:
        super().__init__(check_exact(name, str, "name"))
        self.kernel = _as_sequence(kernel)
        self.stride = _as_sequence(stride)
        self.padding = [padding] if isinstance(padding, int) else padding
        self.backend = DEV_CPU

    def extra_repr(self) -> str:
        return f"kernel={self.kernel}, stride={self.stride}, padding={self.padding!r}"


class MaxPool1D(PoolingLayer):
    """Max pooling of inputs (batch, channels, length)."""

    def __init__(self, kernel: _size_type, stride: _size_type, padding: _padding_type = "valid",
                 name: str = "") -> None:
        super().__init__(kernel, stride, padding, check_exact(name, str, "name"))

    def forward(self, x) -> QTensor:
        return global_backend.mp1d_forward(self, x)


class AvgPool1D(PoolingLayer):
    """Average pooling of inputs (batch, channels, length)."""

    def __init__(self, kernel: _size_type, stride: _size_type, padding: _padding_type = "valid",
                 name: str = "") -> None:
        super().__init__(kernel, stride, padding, check_exact(name, str, "name"))

    def forward(self, x) -> QTensor:
        return global_backend.ap1d_forward(self, x)


class MaxPool2D(PoolingLayer):
    """Max pooling of inputs (batch, channels, height, width); ``stride`` and
    ``padding`` are kept exactly as given (the kernel takes an integer or a
    pair)."""

    def __init__(self, kernel: _size_type, stride: _size_type, padding: _padding_type = "valid",
                 name: str = "") -> None:
        super().__init__(kernel, stride, padding, check_exact(name, str, "name"))
        self.stride = stride
        self.padding = padding

    def forward(self, x) -> QTensor:
        return global_backend.mp2d_forward(self, x)


class AvgPool2D(PoolingLayer):
    """Average pooling of inputs (batch, channels, height, width)."""

    def __init__(self, kernel: _size_type, stride: _size_type, padding: _padding_type = "valid",
                 name: str = "") -> None:
        super().__init__(kernel, stride, padding, check_exact(name, str, "name"))

    def forward(self, x) -> QTensor:
        return global_backend.ap2d_forward(self, x)


class AdaptiveAvgPool2d(Module):
    """Average pooling of the last two axes to exactly ``out_size`` (an
    integer n for n x n, or a pair)."""

    def __init__(self, out_size, name: str = "") -> None:
        super().__init__(check_exact(name, str, "name"))
        self.out_size = out_size

    def extra_repr(self) -> str:
        return f"out_size={self.out_size}"

    def forward(self, x):
        return adaptive_avg_pool2d(x, self.out_size)
