"""Activation layers of the torch backend. Each layer hands the torch tensor
of its input to a function of ``torch.nn.functional``; gradients come from
torch's autograd. Every layer inherits from pytorvane.nn.Module and
torch.nn.Module, and can be added to a torch model as a submodule."""

from pytorvane.nn.torch.module import TorchModule

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.tensor import to_tensor
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import check_exact

__all__ = ["Gelu", "GeLU", "SiLU", "SwiGLU", "Sigmoid", "Softsign", "Softplus", "Softmax", "HardSigmoid", "ReLu",
           "ReLU", "LeakyReLu", "ELU", "Tanh"]


class _Activation(TorchModule):
    """One input, one torch function: subclasses give ``_compute`` (torch
    tensor in, torch tensor out)."""

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(self._compute(unary_operators_preprocess(x)))


class Gelu(_Activation):
    """Gaussian error linear unit: x * Phi(x); with "tanh",
    0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)))."""

    def __init__(self, approximate: str = "tanh", name: str = "") -> None:
        """:param approximate: "tanh" or "none", default "tanh".
        :param name: name of the module, default "".
        """
        super().__init__(name)
        self._approximate = approximate

    def extra_repr(self) -> str:
        return f"approximate={self._approximate!r}"

    def _compute(self, t):
        return torch.nn.functional.gelu(t, approximate=self._approximate)


GeLU = Gelu


class SiLU(_Activation):
    """Sigmoid linear unit: x * sigmoid(x)."""

    def _compute(self, t):
        return torch.nn.functional.silu(t)


class SwiGLU(_Activation):
    """silu(gate) * up."""

    def forward(self, gate, up):
        return to_tensor(torch.nn.functional.silu(unary_operators_preprocess(gate)) * unary_operators_preprocess(up))


class Sigmoid(_Activation):
    """Sigmoid: 1 / (1 + exp(-x))."""

    def _compute(self, t):
        return torch.nn.functional.sigmoid(t)


class Softsign(_Activation):
    """Softsign: x / (1 + abs(x))."""

    def _compute(self, t):
        return torch.nn.functional.softsign(t)


class Softplus(_Activation):
    """Softplus: log(1 + exp(x))."""

    def _compute(self, t):
        # Threshold far above torch's 20: the layer follows log(1 + exp(x)).
        return torch.nn.functional.softplus(t, 1, 2000000)


class Softmax(_Activation):
    """Softmax: exp(x_i) / sum_j exp(x_j) along ``dim``."""

    def __init__(self, dim: int = -1, name: str = "") -> None:
        """:param dim: dimension of the normalisation, default -1.
        :param name: name of the module, default "".
        """
        super().__init__(name)
        self.dim = dim

    def extra_repr(self) -> str:
        return f"dim={self.dim}"

    def _compute(self, t):
        return torch.nn.functional.softmax(t, dim=self.dim)


class HardSigmoid(_Activation):
    """Hard sigmoid: 0 for x <= -3, 1 for x >= 3, x / 6 + 1 / 2 otherwise."""

    def _compute(self, t):
        return torch.nn.functional.hardsigmoid(t)


class ReLu(_Activation):
    """Rectified linear unit: x for x > 0, else 0."""

    def _compute(self, t):
        return torch.nn.functional.relu(t)


ReLU = ReLu


class LeakyReLu(_Activation):
    """Leaky rectified linear unit: x for x >= 0, else alpha * x."""

    def __init__(self, alpha: float = 0.01, name: str = "") -> None:
        """:param alpha: negative slope, default 0.01.
        :param name: name of the module, default "".
        """
        super().__init__(name)
        self.alpha = alpha

    def extra_repr(self) -> str:
        return f"alpha={self.alpha}"

    def _compute(self, t):
        return torch.nn.functional.leaky_relu(t, self.alpha)


class ELU(_Activation):
    """Exponential linear unit: x for x > 0, else alpha * (exp(x) - 1)."""

    def __init__(self, alpha: float = 1.0, name: str = "") -> None:
        """:param alpha: scale factor for negative inputs, default 1.0.
        :param name: name of the module, default "".
        """
        super().__init__(name)
        self.alpha = alpha

    def extra_repr(self) -> str:
        return f"alpha={self.alpha}"

    def _compute(self, t):
        return torch.nn.functional.elu(t, self.alpha)


class Tanh(_Activation):
    """Hyperbolic tangent: (exp(x) - exp(-x)) / (exp(x) + exp(-x))."""

    def _compute(self, t):
        return torch.nn.functional.tanh(t)
