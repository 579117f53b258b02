"""Small helpers of the tensor modules."""

from pytorvane.backends import global_backend  # noqa: F401  (rebound by set_backend)

# One axis rule for the whole package: the native backend's.
from pytorvane.native.utils import maybe_wrap_dim

__all__ = ["maybe_wrap_dim", "dtype_code", "device_code", "is_tensor"]


# A QTensor reports package codes; under the torch backend code also meets raw
# torch tensors (states, parameters kept in torch's registries), which report
# torch dtypes and devices. Code that compares or passes on codes reads them here.

def dtype_code(t):
    """The package dtype code (an integer) of the tensor ``t``."""
    dtype = t.dtype
    return dtype if isinstance(dtype, int) else global_backend.get_torvane_dtype(dtype)


def device_code(t):
    """The package device code of the tensor ``t``."""
    device = t.device
    return device if isinstance(device, int) else global_backend.get_torvane_device(device)


def is_tensor(value):
    """Whether ``value`` is a tensor (a ``QTensor`` or a raw backend tensor),
    as opposed to numbers, sequences, numpy data and classes."""
    return (hasattr(value, "shape") and hasattr(value, "dtype") and not hasattr(value, "__array_interface__")
            and not isinstance(value, type))
