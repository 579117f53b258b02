"""Group normalisation (Wu and He, "Group Normalization", 2018)."""

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import QTensor
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import ones, zeros

__all__ = ["GroupNorm"]


def _convert(num_groups, num_channels, epsilon, affine, name):
    return (as_int(num_groups, "num_groups"), as_int(num_channels, "num_channels"), as_float(epsilon, "epsilon"),
            bool(affine), check_exact(name, str, "name"))


class _GroupNorm(Module):
    def __init__(self, num_groups: int, num_channels: int, epsilon: float = 1e-5, affine: bool = True, dtype=None,
                 name: str = "") -> None:
        num_groups, num_channels, epsilon, affine, name = _convert(num_groups, num_channels, epsilon, affine, name)
        super().__init__(name)
        self.backend = DEV_CPU
        if affine:
            self.beta = Parameter(shape=(num_channels,), initializer=zeros, device=DEV_CPU, dtype=dtype)
            self.gamma = Parameter(shape=(num_channels,), initializer=ones, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
            self.register_parameter("beta", None)
        self.epsilon = epsilon
        assert num_channels % num_groups == 0
        self.affine = affine
        self.num_channels = num_channels
        self.num_groups = num_groups

    def extra_repr(self) -> str:
        return f"{self.num_groups}, {self.num_channels}, epsilon={self.epsilon}, affine={self.affine}"


class GroupNorm(_GroupNorm):
    """Group normalisation of inputs (N, C, *): the C = ``num_channels``
    channels form ``num_groups`` groups of consecutive channels; each sample's
    group is normalised over its channels and positions (population
    variance), then scaled and shifted per channel by ``gamma`` and ``beta``
    (when ``affine``). The same in training and evaluation."""

    def __init__(self, num_groups: int, num_channels: int, epsilon: float = 1e-5, affine: bool = True, dtype=None,
                 name: str = "") -> None:
        num_groups, num_channels, epsilon, affine, name = _convert(num_groups, num_channels, epsilon, affine, name)
        super().__init__(num_groups, num_channels, epsilon, affine, dtype, name)

    def forward(self, x: QTensor) -> QTensor:
        return global_backend.gn_forward(self, x)
