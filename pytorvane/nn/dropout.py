"""Dropout layers: active in training mode (``train_mode``), identity in evaluation mode."""

from pytorvane.backends import global_backend
from pytorvane.nn.module import Module
from pytorvane.tensor import floor, randu
from pytorvane.utils._args import wrong_type

__all__ = ["Dropout", "DropPath"]


class _DropLayer(Module):
    def __init__(self, dropout_rate: float = 0.5, name: str = "") -> None:
        super().__init__(name)
        if not (hasattr(type(dropout_rate), "__float__") or hasattr(type(dropout_rate), "__index__")):
            raise wrong_type("dropout_rate", "float", dropout_rate)
        rate = float(dropout_rate)
        if not 0.0 <= rate <= 1.0:
            raise ValueError(f"dropout_rate should be between 0 and 1, got {rate}")
        self.dropout_rate = rate

    def extra_repr(self) -> str:
        return f"dropout_rate={self.dropout_rate}"

    def _passes_through(self) -> bool:
        return not self.train_mode or self.dropout_rate == 0.0


class Dropout(_DropLayer):
    """Zeroes each element with probability ``dropout_rate`` and scales the
    others by 1 / (1 - dropout_rate), in training mode."""

    def forward(self, x):
        if self._passes_through():
            return x
        if self.dropout_rate == 1.0:  # everything dropped: no 1 / 0 scale
            return x * 0.0
        return global_backend.dropout(x, self.dropout_rate, True)


class DropPath(_DropLayer):
    """Stochastic depth: drops whole samples (rows of the first axis) of a
    residual branch with probability ``dropout_rate`` and scales the kept
    samples by 1 / (1 - dropout_rate), in training mode."""

    def forward(self, x):
        if self._passes_through():
            return x
        keep = 1.0 - self.dropout_rate
        if keep == 0.0:
            return x * 0.0
        mask_shape = [x.shape[0]] + [1] * (len(x.shape) - 1)
        # floor(keep + U[0, 1)) is 1 with probability keep, else 0.
        mask = floor(randu(mask_shape, 0.0, 1.0, device=x.device, dtype=x.dtype) + keep)
        return x * (mask / keep)
