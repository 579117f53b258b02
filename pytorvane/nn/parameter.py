"""The trainable tensor of layers."""

from __future__ import annotations

from typing import Callable

from pytorvane import _core
from pytorvane.dtype import get_default_dtype
from pytorvane.tensor.tensor import QTensor
from pytorvane.utils.initializer import empty, normal
from pytorvane.backends import check_not_default_backend, global_backend
from pytorvane.types import _size_type


class Parameter(QTensor):
    """A tensor that requires gradients, created from a shape and filled by
    ``initializer`` (normal values by default).

    ``device`` defaults to the CPU and ``dtype`` to the default dtype at the
    moment of construction. Layers hold their weights as parameters and
    optimizers update them in place.
    """

    def __init__(
        self,
        shape: _size_type = (1, 1),
        initializer: Callable = normal,
        device=None,
        dtype=None,
    ):
        if device is None:
            device = _core.torvane.DEV_CPU
        if dtype is None:
            dtype = get_default_dtype()
        if check_not_default_backend():
            data = initializer(shape, dtype)
        else:
            # The native constructor applies the dtype itself.
            data = initializer(shape)
        super().__init__(data=data, requires_grad=True, nodes=None, device=device, dtype=dtype)

    def init_from_tensor(self, other_tensor):
        """Copy the values of ``other_tensor`` into this parameter in place; the
        parameter takes ``other_tensor``'s dtype and keeps its identity."""
        global_backend.init_from_other_tensor(self, other_tensor)

    def __getstate__(self):
        return {
            "data": self.data,
            "dtype": self.dtype,
            "device": self.device,
            "shape": self.shape,
            "grad": self.grad,
        }

    def __setstate__(self, state):
        # The gradient saved under "grad" is not given back.
        self.__init__(state["shape"], empty, state["device"], state["dtype"])
        self.data = self._convert_to_backend_tensor_format(state["data"], state["device"], state["dtype"])
