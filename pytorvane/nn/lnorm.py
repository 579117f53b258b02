"""Layer normalisation: ``LayerNorm1d`` (rows of a 2-D input), ``LayerNorm2d``
(each sample of a 4-D input) and ``LayerNormNd`` (trailing axes of any input),
with ``LayerNorm`` the same class as ``LayerNormNd``.

y = (x - E[x]) / sqrt(Var[x] + epsilon) * gamma + beta over the normalised
values (population variance); the same in training and evaluation.
"""

from typing import List, Tuple, Union

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor import QTensor
from pytorvane.utils._args import as_float, as_int, check_exact
from pytorvane.utils.initializer import ones, zeros

__all__ = ["LayerNorm1d", "LayerNorm2d", "LayerNormNd", "LayerNorm"]


def _set_scale_and_shift(layer, shape, affine, dtype):
    if affine:
        layer.beta = Parameter(shape=shape, initializer=zeros, device=DEV_CPU, dtype=dtype)
        layer.gamma = Parameter(shape=shape, initializer=ones, device=DEV_CPU, dtype=dtype)
    else:
        layer.register_parameter("gamma", None)
        layer.register_parameter("beta", None)


class _SizedLayerNorm(Module):
    def __init__(self, norm_size: int, epsilon: float = 1e-5, affine: bool = True, dtype=None,
                 name: str = "") -> None:
        norm_size = as_int(norm_size, "norm_size")
        epsilon = as_float(epsilon, "epsilon")
        affine = bool(affine)
        super().__init__(check_exact(name, str, "name"))
        self.backend = DEV_CPU
        _set_scale_and_shift(self, (norm_size,), affine, dtype)
        self.epsilon = epsilon
        self.normalized_shape = [norm_size]
        self.affine = affine

    def extra_repr(self) -> str:
        return f"{self.normalized_shape[0]}, epsilon={self.epsilon}, affine={self.affine}"


class LayerNorm1d(_SizedLayerNorm):
    """Normalises each row of a (batch, norm_size) input."""

    def forward(self, x: QTensor) -> QTensor:
        return global_backend.ln1d_forward(self, x)


class LayerNorm2d(_SizedLayerNorm):
    """Normalises each sample of a (B, C, H, W) input over its C * H * W =
    ``norm_size`` values."""

    def forward(self, x: QTensor) -> QTensor:
        return global_backend.ln2d_forward(self, x)


class LayerNormNd(Module):
    """Normalises over the trailing axes named by ``normalized_shape`` (an
    integer or a list or tuple of extents)."""

    def __init__(self, normalized_shape: "Union[int, List[int], Tuple[int, ...]]", epsilon: float = 1e-5,
                 affine: bool = True, dtype=None, name: str = "") -> None:
        epsilon = as_float(epsilon, "epsilon")
        affine = bool(affine)
        super().__init__(check_exact(name, str, "name"))
        if isinstance(normalized_shape, int):
            normalized_shape = (normalized_shape,)
        self.backend = DEV_CPU
        _set_scale_and_shift(self, normalized_shape, affine, dtype)
        self.epsilon = epsilon
        self.normalized_shape = normalized_shape
        self.begin_norm_axis = -1
        self.affine = affine

    def extra_repr(self) -> str:
        return f"{self.normalized_shape}, epsilon={self.epsilon}, affine={self.affine}"

    def forward(self, x: QTensor) -> QTensor:
        return global_backend.lnnd_forward(self, x)


LayerNorm = LayerNormNd
