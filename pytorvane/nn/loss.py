"""Loss layers, called as ``loss(target, output)``: the target comes first.

The output is taken as every layer takes its arguments (a numpy array or
scalar becomes a tensor of the default dtype); the target may be a ``QTensor``
or array data (a numpy array or scalar, or a list), placed on the output's
device, floating values in the output's dtype. Each loss is one
differentiable kernel of the backend.
"""

from pytorvane.backends import global_backend
from pytorvane.nn.module import ARRAY_DATA, Module, _as_layer_input

__all__ = ["MeanSquaredError", "BinaryCrossEntropy", "CategoricalCrossEntropy", "SoftmaxCrossEntropy", "NLL_Loss"]


class _Loss(Module):
    def __call__(self, target, output, *args, **kwargs):
        if isinstance(output, ARRAY_DATA):
            output = self._array_input(output)
        target = _as_layer_input(target, output.device, output.dtype, cast_integers=False)
        return self.forward(target, output, *args, **kwargs)


class MeanSquaredError(_Loss):
    """mean((output - target)^2)."""

    def forward(self, target, output):
        return global_backend.mse_forward(self, target, output)


class BinaryCrossEntropy(_Loss):
    """Mean binary cross-entropy of probabilities ``output`` against 0/1 ``target``."""

    def forward(self, target, output):
        return global_backend.bce_forward(self, target, output)


class CategoricalCrossEntropy(_Loss):
    """Softmax cross-entropy of logits ``output`` (last axis) against class
    indices or probabilities ``target``."""

    def forward(self, target, output):
        return global_backend.cce_forward(self, target, output)


class SoftmaxCrossEntropy(_Loss):
    """Softmax cross-entropy with label smoothing ``smoothing``."""

    def __init__(self, smoothing: float = 0.0, name: str = "") -> None:
        super().__init__(name)
        self.smoothing = float(smoothing)

    def extra_repr(self) -> str:
        return f"smoothing={self.smoothing}"

    def forward(self, target, output):
        return global_backend.sce_forward(self, target, output, self.smoothing)


class NLL_Loss(_Loss):
    """Negative log-likelihood of log-probabilities ``output`` (N, C, ...) at
    the class indices ``target``."""

    def forward(self, target, output):
        return global_backend.nll_loss_forward(self, target, output)
