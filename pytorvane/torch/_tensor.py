"""Tensor functions on torch tensors: the targets of the torch backend's operations.

Operands may be tensor wrappers holding a torch tensor or torch tensors; the
results are torch tensors, which serve as tensors of the package under the
torch backend. Imports without torch (the functions then raise when called).
"""

import builtins
import math  # noqa: F401  (part of this module's namespace for the backend)

import numpy as np

from pytorvane.device import DEV_CPU
from pytorvane.torch.utils import (_binary_operators_preprocess as _pre2, _list_operators_preprocess as _pre_list,
                                   _unary_operators_preprocess as _pre, device_map_torch, dtype_map_torch,
                                   get_torvane_device, get_torvane_dtype, torch)

# ---- factories


def _made(t, requires_grad=False):
    return t.requires_grad_() if requires_grad else t


def create_tensor(data, device, dtype):
    data = _pre(data)
    dev, dt = device_map_torch(device), dtype_map_torch(dtype)
    if isinstance(data, torch.Tensor):
        return data.to(device=dev, dtype=dt)
    return torch.tensor(np.asarray(data), device=dev, dtype=dt)


def ones(shape, device=None, dtype=None):
    return torch.ones(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def full(shape, value, device=DEV_CPU, dtype=None):
    return torch.full(tuple(shape), value, device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def empty(shape, device=DEV_CPU, dtype=None):
    return torch.empty(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def _like(fill, t, device, dtype):
    t = _pre(t)
    return fill(t, device=device_map_torch(device) if device is not None else None,
                dtype=dtype_map_torch(dtype) if dtype is not None else None)


def zeros_like(t, device=None, dtype=None):
    return _like(torch.zeros_like, t, device, dtype)


def empty_like(t, device=None, dtype=None):
    return _like(torch.empty_like, t, device, dtype)


def full_like(data, value, device=None, dtype=None):
    return _like(lambda t, **kw: torch.full_like(t, value, **kw), data, device, dtype)


def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.arange(start, end, step, device=device_map_torch(device), dtype=dtype_map_torch(dtype)),
                 requires_grad)


def linspace(start, end, nums, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.linspace(start, end, nums, device=device_map_torch(device), dtype=dtype_map_torch(dtype)),
                 requires_grad)


def logspace(start, end, nums, base, device=DEV_CPU, dtype=None, requires_grad=False):
    return _made(torch.logspace(start, end, nums, base, device=device_map_torch(device),
                                dtype=dtype_map_torch(dtype)), requires_grad)


def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
    dev, dt = device_map_torch(device), dtype_map_torch(dtype)
    if offset == 0:
        return _made(torch.eye(size, device=dev, dtype=dt), requires_grad)
    return _made(torch.diag(torch.ones(size - builtins.abs(offset), device=dev, dtype=dt), offset), requires_grad)


def randn(shape, m=0.0, s=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
    t = torch.randn(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))
    return _made(t.mul_(s).add_(m), requires_grad)


def randu(shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False):
    t = torch.empty(tuple(shape), device=device_map_torch(device), dtype=dtype_map_torch(dtype))
    return _made(t.uniform_(min, max), requires_grad)


def init_from_other_tensor(self_tensor, other_tensor):
    with torch.no_grad():
        _pre(self_tensor).copy_(_pre(other_tensor))


# ---- conversion, dtype and device


def item(self_tensor):
    return _pre(self_tensor).item()


def to_numpy(t, copy=True):
    array = _pre(t).detach().cpu().resolve_conj().numpy()
    return array.copy() if copy else array


def as_qtensor(x):
    from pytorvane.tensor import QTensor
    return QTensor._to_tensor(x)


def astype(self_tensor, dtype):
    return _pre(self_tensor).to(dtype_map_torch(dtype))


def CPU(t):
    return _pre(t).cpu()


def toCPU(self):
    return _pre(self).cpu()


def GPU(self, device):
    return _pre(self).to(device_map_torch(device))


toGPU = move_to_device = GPU


def copy_to_device(self, device):
    return _pre(self).to(device_map_torch(device), copy=True)


def convert_to_device_dtype(t, device, dtype):
    return _pre(t).to(device=device_map_torch(device), dtype=dtype_map_torch(dtype))


# ---- elementwise arithmetic and math


def _binary(name):
    def function(t1, t2):
        return getattr(torch, name)(_pre(t1), _pre(t2))
    function.__name__ = name
    return function


def _unary(name):
    def function(t):
        return getattr(torch, name)(_pre(t))
    function.__name__ = name
    return function


add, sub, mul, divide, maximum, minimum, atan2 = map(
    _binary, ("add", "sub", "mul", "div", "maximum", "minimum", "atan2"))
pow = _binary("pow")
(neg, abs, sqrt, square, reciprocal, exp, log, sin, cos, tan, sinh, cosh, tanh, asin, acos, atan, floor, ceil,
 round, sign) = map(_unary, ("neg", "abs", "sqrt", "square", "reciprocal", "exp", "log", "sin", "cos", "tan",
                             "sinh", "cosh", "tanh", "asin", "acos", "atan", "floor", "ceil", "round", "sign"))


def _inplace(name):
    def function(self_t, t):
        getattr(_pre(self_t), name)(_pre(t))
    function.__name__ = name
    return function


add_, sub_, mul_, div_ = map(_inplace, ("add_", "sub_", "mul_", "div_"))


def clamp_(self, min, max):
    _pre(self).clamp_(min, max)


def clip(t, min_val=None, max_val=None):
    return torch.clamp(_pre(t), min_val, max_val)


def add_scalar(t1, val):
    return torch.add(_pre(t1), val)


def mul_scalar(data1, data2):
    return torch.mul(_pre(data1), data2)


def rsub_scalar(t, scalar):
    return torch.sub(scalar, _pre(t))


def rdivide(t1, t2):
    return torch.div(_pre(t2), _pre(t1))


def pow_scalar(t1, scalar_exp):
    return torch.pow(_pre(t1), scalar_exp)


def rpow_scalar(t1, base):
    return torch.pow(base, _pre(t1))


# ---- comparison and logic

(less, less_equal, greater, greater_equal, not_equal, logical_and, logical_or, logical_xor,
 bitwise_and) = map(_binary, ("lt", "le", "gt", "ge", "ne", "logical_and", "logical_or", "logical_xor",
                              "bitwise_and"))
equal = _binary("eq")
(logical_not, isfinite, isinf, isnan, isneginf, isposinf, real, imag, conj, resolve_conj, view_as_real,
 view_as_complex) = map(_unary, ("logical_not", "isfinite", "isinf", "isnan", "isneginf", "isposinf", "real",
                                 "imag", "conj", "resolve_conj", "view_as_real", "view_as_complex"))


def where(condition, t1, t2):
    return torch.where(_pre(condition), _pre(t1), _pre(t2))


# ---- reductions


def _reduce(function, t, dim, keepdim):
    t = _pre(t)
    if dim is None:
        return function(t)
    return function(t, dim, keepdim=bool(keepdim))


def sums(t, dim=None, keepdim=False):
    return _reduce(torch.sum, t, dim, keepdim)


def mean(t, dim=None, keepdim=False):
    return _reduce(torch.mean, t, dim, keepdim)


def var(t, dim=None, keepdim=False, unbiased=True):
    return torch.var(_pre(t), dim, unbiased=unbiased, keepdim=keepdim)


def std(t, dim=None, keepdim=False, unbiased=True):
    return torch.std(_pre(t), dim, unbiased=unbiased, keepdim=keepdim)


def frobenius_norm(t, dim=None, keepdim=False):
    return torch.linalg.vector_norm(_pre(t), 2, dim, keepdim=keepdim)


def trace(t, k=0):
    return torch.sum(torch.diagonal(_pre(t), k))


def max(self_tensor, dim=None, keepdim=None):
    return _reduce(torch.amax, self_tensor, dim, keepdim)


def min(self_tensor, dim=None, keepdim=None):
    return _reduce(torch.amin, self_tensor, dim, keepdim)


def argmax(self_tensor, dim=None, keepdim=False):
    return torch.argmax(_pre(self_tensor), dim, keepdim=keepdim)


def argmin(self_tensor, dim=None, keepdim=False):
    return torch.argmin(_pre(self_tensor), dim, keepdim=keepdim)


def any(t):
    return torch.any(_pre(t))


def all(t):
    return torch.all(_pre(t))


def cumsum(t, dim=-1):
    return torch.cumsum(_pre(t), dim)


# ---- products and linear algebra

matmul, bmm, mv, outer, kron = map(_binary, ("matmul", "bmm", "mv", "outer", "kron"))



def einsum(equation, operands):
    return torch.einsum(equation, *_pre_list(operands))


def tensordot(x, y, dim1, dim2):
    return torch.tensordot(_pre(x), _pre(y), dims=(list(dim1), list(dim2)))


def adjoint(t):
    return _pre(t).mH


def eigh(t):
    return torch.linalg.eigh(_pre(t))


def diag(t, k=0):
    return torch.diag(_pre(t), k)


def diagonal(t, offset=0, dim1=0, dim2=1):
    return torch.diagonal(_pre(t), offset, dim1, dim2)


def triu(t, diagonal=0):
    return torch.triu(_pre(t), diagonal)


def tril(t, diagonal=0):
    return torch.tril(_pre(t), diagonal)


def eigvalsh(t):
    return torch.linalg.eigvalsh(_pre(t))


# ---- shape, view, joining and indexing


def reshape(t, shape):
    return torch.reshape(_pre(t), tuple(shape))


def view(self_tensor, shape):
    return _pre(self_tensor).view(tuple(shape))


def flatten(t, start=0, end=-1):
    return torch.flatten(_pre(t), start, end)


def squeeze(t, dim=None):
    t = _pre(t)
    return t.squeeze() if dim is None else t.squeeze(dim)


def unsqueeze(t, dim):
    return torch.unsqueeze(_pre(t), dim)


def permute(t, dim):
    return _pre(t).permute(tuple(dim))


def contiguous(t):
    return _pre(t).contiguous()


def _key(key):
    if isinstance(key, tuple):
        return tuple(_pre(k) for k in key)
    return _pre(key)


def getitem(data, key):
    return _pre(data)[_key(key)]


def setitem(self_tensor, key, value):
    _pre(self_tensor)[_key(key)] = _pre(value)


def size(data):
    return _pre(data).numel()


def stride(data):
    return _pre(data).stride()


def cat(tensors, dim=0):
    return torch.cat(_pre_list(tensors), dim)


def stack(tensors, dim=0):
    return torch.stack(_pre_list(tensors), dim)


# ---- autograd state and gradient access


def backward(self_tensor, grad=None, retain_graph=False):
    _pre(self_tensor).backward(None if grad is None else _pre(grad), retain_graph=retain_graph)


def grad(t):
    return _pre(t).grad


def grad_setter(t, new_value):
    _pre(t).grad = None if new_value is None else _pre(new_value)


def inplace_requires_grad(t):
    _pre(t).requires_grad_(True)


def zero_grad(t):
    _pre(t).grad = None


def detach(t):
    return _pre(t).detach()


def clone(t):
    return _pre(t).clone()
