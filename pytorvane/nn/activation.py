"""Elementwise activation layers. They hold no parameters; gradients flow
through the backend's differentiable kernels."""

from pytorvane.backends import global_backend
from pytorvane.nn.module import Module
from pytorvane.utils._args import as_int

__all__ = [
    "Sigmoid", "Tanh", "ReLu", "ReLU", "LeakyReLu", "ELU", "Softplus", "Softsign", "HardSigmoid",
    "Gelu", "GeLU", "SiLU", "Softmax",
]


class Sigmoid(Module):
    """1 / (1 + exp(-x))."""

    def forward(self, x):
        return global_backend.sigmoid(x)


class Tanh(Module):
    """(exp(x) - exp(-x)) / (exp(x) + exp(-x))."""

    def forward(self, x):
        return global_backend.tanh(x)


class SiLU(Module):
    """x * sigmoid(x)."""

    def forward(self, x):
        return global_backend.silu(x)


class ReLu(Module):
    """max(0, x)."""

    def forward(self, x):
        return global_backend.act_relu(x, self)


class Softplus(Module):
    """log(1 + exp(x))."""

    def forward(self, x):
        return global_backend.softplus(x, self)


class Softsign(Module):
    """x / (1 + |x|)."""

    def forward(self, x):
        return global_backend.softsign(x, self)


class HardSigmoid(Module):
    """0 for x <= -3, 1 for x >= 3, x / 6 + 1 / 2 between."""

    def forward(self, x):
        return global_backend.hard_sigmoid(x, self)


class Gelu(Module):
    """x * Phi(x), Phi the standard normal distribution function."""

    def forward(self, x):
        return global_backend.gelu(x, self)


class _ScaledNegative(Module):
    # The backend kernel reads the slope or scale as _config["alpha"] at every call.
    def __init__(self, alpha: float, name: str = "") -> None:
        super().__init__(name)
        self._config = {"alpha": float(alpha)}

    def extra_repr(self) -> str:
        return f"alpha={self.alpha}"

    @property
    def alpha(self) -> float:
        return self._config["alpha"]

    @alpha.setter
    def alpha(self, value: float) -> None:
        self._config["alpha"] = float(value)


class LeakyReLu(_ScaledNegative):
    """x for x >= 0, alpha * x otherwise."""

    def __init__(self, alpha: float = 0.01, name: str = "") -> None:
        super().__init__(alpha, name)

    def forward(self, x):
        return global_backend.leakyrelu(x, self)


class ELU(_ScaledNegative):
    """x for x > 0, alpha * (exp(x) - 1) otherwise."""

    def __init__(self, alpha: float = 1.0, name: str = "") -> None:
        super().__init__(alpha, name)

    def forward(self, x):
        return global_backend.elu(x, self)


class Softmax(Module):
    """exp(x_i) / sum_j exp(x_j) along ``axis``."""

    def __init__(self, axis: int = -1, name: str = "") -> None:
        super().__init__(name)
        self.axis = as_int(axis, "axis")

    def extra_repr(self) -> str:
        return f"axis={self.axis}"

    def forward(self, x):
        return global_backend.softmax(x, self.axis)


ReLU = ReLu
GeLU = Gelu
