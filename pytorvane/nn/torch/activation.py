"""Activation layers of the torch backend. Each layer hands the torch tensor
of its input to a function of ``torch.nn.functional``; gradients come from
torch's autograd."""

from pytorvane.nn.torch.module import TorchModule

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.nn.torch._operand import torch_data
from pytorvane.tensor import to_tensor
from pytorvane.utils._args import check_exact

__all__ = ["Gelu", "GeLU", "SiLU", "SwiGLU", "Sigmoid", "Softsign", "Softplus", "Softmax", "HardSigmoid", "ReLu",
           "ReLU", "LeakyReLu", "ELU", "Tanh"]


def _preprocess(x):
    from pytorvane.torch import unary_operators_preprocess

    return unary_operators_preprocess(x)


class Gelu(TorchModule):
    """Gaussian error linear unit: x * Phi(x); with "tanh",
    0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, approximate: str = "tanh", name: str = "") -> None:
        """:param approximate: "tanh" or "none", default "tanh".
        :param name: name of the module, default "".
        """
        check_exact(name, str, "name")
        super().__init__()
        self.name = name
        self._approximate = approximate

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.gelu(torch_data(x), approximate=self._approximate))


GeLU = Gelu


class SiLU(TorchModule):
    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.silu(torch_data(x)))


class SwiGLU(TorchModule):
    def __init__(self, name: str = "") -> None:
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, gate, up):
        return to_tensor(torch.nn.functional.silu(torch_data(gate)) * torch_data(up))


class Sigmoid(TorchModule):
    """Sigmoid: 1 / (1 + exp(-x)).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.sigmoid(torch_data(x)))


class Softsign(TorchModule):
    """Softsign: x / (1 + abs(x)).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.softsign(_preprocess(x)))


class Softplus(TorchModule):
    """Softplus: log(1 + exp(x)).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        # Threshold far above torch's 20: the layer follows log(1 + exp(x)).
        return to_tensor(torch.nn.functional.softplus(_preprocess(x), 1, 2000000))


class Softmax(TorchModule):
    """Softmax: exp(x_i) / sum_j exp(x_j) along ``dim``.

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, dim: int = -1, name: str = "") -> None:
        """:param dim: dimension of the normalisation, default -1.
        :param name: name of the module, default "".
        """
        check_exact(name, str, "name")
        super().__init__()
        self.name = name
        self.dim = dim

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.softmax(_preprocess(x), dim=self.dim))


class HardSigmoid(TorchModule):
    """Hard sigmoid: 0 for x <= -3, 1 for x >= 3, x / 6 + 1 / 2 otherwise.

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.hardsigmoid(_preprocess(x)))


class ReLu(TorchModule):
    """Rectified linear unit: x for x > 0, else 0.

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.relu(_preprocess(x)))


ReLU = ReLu


class LeakyReLu(TorchModule):
    """Leaky rectified linear unit: x for x >= 0, else alpha * x.

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, alpha: float = 0.01, name: str = "") -> None:
        """:param alpha: negative slope, default 0.01.
        :param name: name of the module, default "".
        """
        check_exact(name, str, "name")
        super().__init__()
        self.name = name
        self.alpha = alpha

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.leaky_relu(_preprocess(x), self.alpha))


class ELU(TorchModule):
    """Exponential linear unit: x for x > 0, else alpha * (exp(x) - 1).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, alpha: float = 1.0, name: str = "") -> None:
        """:param alpha: scale factor for negative inputs, default 1.0.
        :param name: name of the module, default "".
        """
        check_exact(name, str, "name")
        super().__init__()
        self.name = name
        self.alpha = alpha

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.elu(_preprocess(x), self.alpha))


class Tanh(TorchModule):
    """Hyperbolic tangent: (exp(x) - exp(-x)) / (exp(x) + exp(-x)).

    Inherits from pytorvane.nn.Module and torch.nn.Module, and can be added to
    a torch model as a submodule of torch.nn.Module.
    """

    def __init__(self, name: str = "") -> None:
        """:param name: name of the module, default ""."""
        check_exact(name, str, "name")
        super().__init__()
        self.name = name

    def forward(self, x):
        """:param x: input."""
        return to_tensor(torch.nn.functional.tanh(_preprocess(x)))
