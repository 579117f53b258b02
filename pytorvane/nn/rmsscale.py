"""Root-mean-square layer normalisation (Zhang and Sennrich, "Root Mean
Square Layer Normalization", 2019)."""

from typing import List, Tuple, Union

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import QTensor
from pytorvane.utils._args import as_float
from pytorvane.utils.initializer import ones

__all__ = ["RMSNorm"]


class RMSNorm(Module):
    """y = x / sqrt(eps + mean(x^2)) * gamma over the trailing axes named by
    ``normalized_shape`` (an integer: the last axis). The input's trailing
    axes must be exactly ``normalized_shape``; no shift, no running state."""

    gamma: Parameter

    def __init__(self, normalized_shape: "Union[int, List[int], Tuple[int, ...]]", eps: float = 1e-5,
                 affine: bool = True, dtype=None) -> None:
        eps = as_float(eps, "eps")
        affine = bool(affine)
        super().__init__()
        if isinstance(normalized_shape, int):
            normalized_shape = (normalized_shape,)
        self.backend = DEV_CPU
        self.epsilon = eps
        self.normalized_shape = normalized_shape
        if affine:
            self.gamma = Parameter(shape=normalized_shape, initializer=ones, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
        self.affine = affine

    def forward(self, x: QTensor) -> QTensor:
        return global_backend.rmsscale_forward(self, x)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}({self.normalized_shape}, eps={self.epsilon}, affine={self.affine})"
