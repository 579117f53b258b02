"""Dropout layers of the torch backend."""

from pytorvane.nn.torch.module import TorchModule

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.nn.dropout import Dropout as NDropout
from pytorvane.nn.dropout import DropPath as NDropPath
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import check_exact, wrong_type

__all__ = ["Dropout", "DropPath"]


def _rate(dropout_rate) -> float:
    if not (hasattr(type(dropout_rate), "__float__") or hasattr(type(dropout_rate), "__index__")):
        raise wrong_type("dropout_rate", "float", dropout_rate)
    return float(dropout_rate)


class Dropout(TorchModule, NDropout):
    """Dropout module use torch backend.

    :param dropout_rate: drop ratio ,default:0.5.
    :param name: name
    """

    def __init__(self, dropout_rate: float = 0.5, name: str = "") -> None:
        rate = _rate(dropout_rate)
        check_exact(name, str, "name")
        TorchModule.__init__(self)
        NDropout.__init__(self, rate, name)

    def forward(self, x):
        t = unary_operators_preprocess(x)
        return to_tensor(torch.nn.functional.dropout(t, self.dropout_rate, self.training))


class DropPath(TorchModule, NDropPath):
    """DropPath module use torch backend.

    :param dropout_rate: drop ratio ,default:0.5.
    :param name: name
    """

    def __init__(self, dropout_rate: float = 0.5, name: str = "") -> None:
        rate = _rate(dropout_rate)
        check_exact(name, str, "name")
        TorchModule.__init__(self)
        NDropPath.__init__(self, rate, name)

    def forward(self, x):
        # The native forward draws its mask with the input's device and dtype
        # codes, which a raw torch tensor lacks: it gets the tensor wrapped
        # (the wrapper shares the tensor, so gradients still reach it), and a
        # torch tensor comes back for a torch tensor in every mode.
        if not isinstance(x, torch.Tensor):
            return to_tensor(NDropPath.forward(self, x))
        y = NDropPath.forward(self, QTensor(x))
        return to_tensor(y.data if isinstance(y, QTensor) else y)
