"""Helpers of the torch backend: device and dtype codes, operand unwrapping,
the gradient flag and the random seed.

Imports without torch: the torch module is then a placeholder whose use raises
``ModuleNotFoundError``.
"""

from pytorvane._core import Tensor as _CoreTensor, torvane as _torvane
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import (_import_torch, kbfloat16, kbool, kcomplex64, kcomplex128, kfloat32, kfloat64,
                             kint8, kint16, kint32, kint64, kuint8)
from pytorvane.utils import get_random_seed as _package_seed

torch = _import_torch()
try:
    _Tensor = torch.Tensor
except ModuleNotFoundError:  # the placeholder: nothing is a torch tensor
    _Tensor = ()

__all__ = ["device_map_torch", "dtype_map_torch", "get_torvane_device", "get_torvane_dtype",
           "_unary_operators_preprocess", "_binary_operators_preprocess", "_multi_operators_preprocess",
           "get_grad_enabled", "set_grad_enabled", "requires_grad_getter", "requires_grad_setter",
           "set_random_seed", "get_random_seed"]

_DTYPE_NAMES = ((kbool, "bool"), (kuint8, "uint8"), (kint8, "int8"), (kint16, "int16"), (kint32, "int32"),
                (kint64, "int64"), (kfloat32, "float32"), (kfloat64, "float64"), (kcomplex64, "complex64"),
                (kcomplex128, "complex128"), (kbfloat16, "bfloat16"))
_torch_by_code = None
_code_by_torch = None


def _dtype_tables():
    global _torch_by_code, _code_by_torch
    if _torch_by_code is None:
        _torch_by_code = {int(code): getattr(torch, name) for code, name in _DTYPE_NAMES}
        # The codes themselves (not bare integers), as the native tensors report them.
        _code_by_torch = {getattr(torch, name): code for code, name in _DTYPE_NAMES}
    return _torch_by_code, _code_by_torch


def dtype_map_torch(dtype):
    """The torch dtype of a dtype code; None stays None (torch picks), and a
    torch dtype (read from a reference torch tensor) is taken as it is."""
    if dtype is None or isinstance(dtype, torch.dtype):
        return dtype
    by_code, _ = _dtype_tables()
    try:
        return by_code[int(dtype)]
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"unsupported dtype for the torch backend: {dtype!r}") from None


def get_torvane_dtype(dtype):
    """The dtype code of a torch dtype."""
    _, by_torch = _dtype_tables()
    try:
        return by_torch[dtype]
    except (KeyError, TypeError):
        pass
    if not isinstance(dtype, torch.dtype):
        raise TypeError(f"{dtype!r} is not a torch dtype: a tensor made under another backend cannot be used "
                        "under the torch backend") from None
    raise ValueError(f"unsupported torch dtype: {dtype!r}") from None


def device_map_torch(device):
    """The torch device of a device code: 0 the CPU, DEV_GPU_0 + i CUDA device
    i; a torch device (read from a reference torch tensor) is taken as it is."""
    if device is None or isinstance(device, torch.device):
        return device
    code = int(device)
    if code == DEV_CPU:
        return torch.device("cpu")
    if code >= DEV_GPU_0:
        return torch.device("cuda", code - DEV_GPU_0)
    raise ValueError(f"unsupported device code: {device!r}")


def get_torvane_device(device):
    """The device code of a torch device."""
    if not isinstance(device, torch.device):
        raise TypeError(f"{device!r} is not a torch device: a tensor made under another backend cannot be used "
                        "under the torch backend")
    if device.type == "cpu":
        return DEV_CPU
    if device.type == "cuda":
        return DEV_GPU_0 + (device.index or 0)
    raise ValueError(f"unsupported torch device: {device!r}")


# Whether the instances of a class are torch tensors, by class: isinstance
# against torch's tensor class goes through a slow Python-level check, and
# this test runs on every operand of every operation.
_IS_TENSOR_CLASS = {}


def _learn(x):
    is_tensor = _IS_TENSOR_CLASS[type(x)] = isinstance(x, _Tensor)
    return is_tensor


def _unary_operators_preprocess(t):
    """The raw torch tensor of an operand: the data of a tensor wrapper, else the value itself.

    A torch tensor is returned as it is: its ``data`` is a detached alias,
    which would cut it out of the autograd graph."""
    is_tensor = _IS_TENSOR_CLASS.get(type(t))
    if is_tensor is None:
        is_tensor = _learn(t)
    if is_tensor:
        return t
    data = getattr(t, "data", t)
    is_tensor = _IS_TENSOR_CLASS.get(type(data))
    if is_tensor is None:
        is_tensor = _learn(data)
    if is_tensor:
        return data
    if type(data) is _CoreTensor:
        # A wrapper of a native tensor: handed back, its methods would ask this backend again, without end.
        _refuse_other_backend(t)
    return t


def _refuse_other_backend(t):
    from pytorvane.tensor.utils import check_backend_tensor

    check_backend_tensor(t, "the operand")


def _binary_operators_preprocess(t1, t2):
    return _unary_operators_preprocess(t1), _unary_operators_preprocess(t2)


def _multi_operators_preprocess(tensors):
    return [_unary_operators_preprocess(t) for t in tensors]


def get_grad_enabled():
    return torch.is_grad_enabled()


def set_grad_enabled(flag):
    torch.set_grad_enabled(flag)


def requires_grad_getter(t):
    return _unary_operators_preprocess(t).requires_grad


def requires_grad_setter(t, new_value):
    _unary_operators_preprocess(t).requires_grad_(new_value)


def set_random_seed(seed):
    """Seed the core's generator, which holds the package seed every reader
    takes (``pytorvane.utils.get_random_seed``), and torch's. The core checks
    the seed first, so a refused one changes neither."""
    _torvane.set_random_seed(seed)
    torch.manual_seed(seed)


def get_random_seed():
    """The package seed, or torch's own initial seed when none was set."""
    seed = _package_seed()
    return torch.initial_seed() if seed is None else seed
