"""The trainable tensor of layers."""

from __future__ import annotations

import copy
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

    def __deepcopy__(self, memo):
        # A copied layer trains on its own, as a new one would: its parameter is a leaf of its own over a copy
        # of the values, so that its gradients and an optimizer over it leave the original alone (a plain
        # tensor's copy is a differentiable clone, tied to the original's graph). The gradient and the hooks
        # stay with the original; every other attribute is copied.
        cls = type(self)
        twin = memo[id(self)] = cls.__new__(cls)
        QTensor.__init__(twin, self.detach().clone().data, self.requires_grad, None, self.device, self.dtype,
                         self.name)
        fresh = twin.__dict__
        fresh["output_idx"] = self.output_idx
        for key, value in self.__dict__.items():
            if key not in fresh:
                fresh[key] = copy.deepcopy(value, memo)
        return twin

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
