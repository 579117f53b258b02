"""Small helpers of the tensor modules."""

from pytorvane import _core
from pytorvane.backends import global_backend, global_backend_name  # noqa: F401  (rebound by set_backend)

# One axis rule for the whole package: the native backend's.
from pytorvane.native.utils import maybe_wrap_dim

__all__ = ["maybe_wrap_dim", "dtype_code", "device_code", "is_tensor", "check_backend_tensor", "zero_grads"]

_CoreTensor = _core.Tensor
_NATIVE_BACKEND_NAMES = ("pytorvane", "pytorvane-ad")
_QTensor = None  # the tensor class, once the tensor module has loaded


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


def zero_grads(tensors):
    """Set the accumulated gradient of each of ``tensors`` that has one to zero
    in place; a ``QTensor`` or a raw torch tensor (as torch-flavour layers
    keep their parameters)."""
    for t in tensors:
        if t.grad is None:
            continue
        zero_grad = getattr(t, "zero_grad", None)
        if zero_grad is not None:
            zero_grad()
        else:
            t.grad.zero_()


def _kind_text(raw):
    """'a core tensor', 'a torch.Tensor', 'a numpy.ndarray', ..."""
    if isinstance(raw, _CoreTensor):
        return "a core tensor"
    cls = type(raw)
    name = cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__.split('.')[0]}.{cls.__qualname__}"
    return ("an " if name[0] in "aeiou" else "a ") + name


def check_backend_tensor(t, what):
    """``TypeError`` naming ``what`` unless the tensor ``t`` (a ``QTensor`` or a
    raw tensor) holds a raw tensor of the active backend's family: a core
    tensor under the native backends, anything else under the torch backends.
    A tensor made under one backend is not converted when another is active:
    its kind tells where it was made."""
    global _QTensor
    if _QTensor is None:
        from pytorvane.tensor.tensor import QTensor as _QTensor  # the tensor module imports this one
    native = global_backend_name in _NATIVE_BACKEND_NAMES
    raw = t.data if isinstance(t, _QTensor) else t
    if isinstance(raw, _CoreTensor) == native:
        return
    held = _kind_text(raw) if raw is t else f"a {type(t).__name__} holding {_kind_text(raw)}"
    family = "native" if native else "torch"
    raise TypeError(f"{what} is {held}, not a tensor of the {family} backend, which is active "
                    f"('{global_backend_name}'): a tensor made under another backend cannot be used under this one")
