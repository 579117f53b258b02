"""The torch computation backend: ``TorchNativeBackend``.

Each operation is a static function whose body calls the module-level function
of its name (or of a fixed other name): inside a class body, a bare name is
looked up in this module's globals, then among the built-ins, never in the
class, and at every call. Parameters annotated ``int``, ``float``, ``bool`` or
``str`` are converted or checked first (``_int``, ``_float``, ``bool``,
``_exact``), so a wrong argument raises ``TypeError`` before torch is reached.

Imports without torch; the backend registry refuses to select it then.
"""

check_any = any  # the built-in, kept before the star import rebinds ``any``

from functools import lru_cache  # noqa: E402
from typing import List, Optional, Union  # noqa: E402,F401

from pytorvane.device import DEV_CPU, DEV_GPU_0  # noqa: E402
from pytorvane.types import _axis_type, _scalar_type, _shape_type, _size_type  # noqa: E402,F401
from pytorvane.utils._args import as_float as _as_float, as_int as _as_int, check_exact as _check_exact  # noqa: E402
from pytorvane.torch._distributed import (  # noqa: E402,F401
    all_gather_to_tensor, all_reduce, barrier, check_comm, distributed_broadcast, get_device_num, get_local_rank,
    get_rank, get_size, init_groups, init_process_group, is_available, is_initialized, recv, reduce, send,
    send_recv)
from pytorvane.torch._tensor import *  # noqa: E402,F401,F403
from pytorvane.torch._tensor import abs as _abs, all as _all, any as _any, max as _max, min as _min  # noqa: E402
from pytorvane.torch._tensor import pow as _pow, round as _round  # noqa: E402
from pytorvane.torch.initializer import he_normal_, he_uniform_, xavier_normal_, xavier_uniform_  # noqa: E402,F401
from pytorvane.torch.utils import (  # noqa: E402,F401
    _binary_operators_preprocess, _list_operators_preprocess, _unary_operators_preprocess, device_map_torch,
    dtype_map_torch, get_grad_enabled, get_random_seed, get_torvane_device, get_torvane_dtype,
    requires_grad_getter, requires_grad_setter, set_grad_enabled, set_random_seed, torch)

unary_operators_preprocess = _unary_operators_preprocess

# The fused state-vector kernels are not part of this build.
TRITON_AVAILABLE = False
_TORCH_BUILD_VERSION = "2.11.0+cu126"


def _int(value, name):
    return _as_int(value, name)


def _opt_int(value, name):
    return None if value is None else _as_int(value, name)


def _float(value, name):
    return _as_float(value, name)


def _exact(value, kind, name):
    return _check_exact(value, kind, name)


def _opt_bool(value, name):
    return _check_exact(value, bool, name, allow_none=True)


class TorchNativeBackend:
    """Tensor operations on torch tensors, as static functions."""

    # ---- factories

    @staticmethod
    def zeros(shape, device, dtype):
        return torch.zeros(shape, device=device_map_torch(device), dtype=dtype_map_torch(dtype))

    @staticmethod
    def ones(shape, device=None, dtype=None):
        return ones(shape, device, dtype)

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        return full(shape, value, device, dtype)

    @staticmethod
    def full_like(data, value, device=None, dtype=None):
        return full_like(data, value, device, dtype)

    @staticmethod
    def zeros_like(t, device=None, dtype=None):
        return zeros_like(t, device, dtype)

    @staticmethod
    def empty(shape, device=DEV_CPU, dtype=None):
        return empty(shape, device, dtype)

    @staticmethod
    def empty_like(t, device=None, dtype=None):
        return empty_like(t, device, dtype)

    @staticmethod
    def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
        return arange(start, end, step, device, dtype, bool(requires_grad))

    @staticmethod
    def linspace(start, end, nums, device=DEV_CPU, dtype=None, requires_grad=False):
        return linspace(start, end, _int(nums, "nums"), device, dtype, bool(requires_grad))

    @staticmethod
    def logspace(start, end, nums, base, device=DEV_CPU, dtype=None, requires_grad=False):
        return logspace(start, end, _int(nums, "nums"), base, device, dtype, bool(requires_grad))

    @staticmethod
    def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
        return eye(_int(size, "size"), _int(offset, "offset"), device, dtype, bool(requires_grad))

    @staticmethod
    def randn(shape, m=0.0, s=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
        return randn(shape, m, s, device, dtype, bool(requires_grad))

    @staticmethod
    def randu(shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False):
        return randu(shape, min, max, device, dtype, requires_grad)

    @staticmethod
    def create_tensor(data, device, dtype):
        return create_tensor(data, device, dtype)

    @staticmethod
    def create_new_qtensor(cls, t):
        return t

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        return init_from_other_tensor(self_tensor, other_tensor)

    # ---- conversion, dtype and device

    @staticmethod
    def item(self_tensor):
        return item(self_tensor)

    @staticmethod
    def to_numpy(t, copy=True):
        return to_numpy(t, bool(copy))

    @staticmethod
    def as_qtensor(x):
        return as_qtensor(x)

    @staticmethod
    def astype(self_tensor, dtype):
        return astype(self_tensor, dtype)

    @staticmethod
    def CPU(t):
        return CPU(t)

    @staticmethod
    def GPU(self, device=DEV_GPU_0):
        return GPU(self, device)

    @staticmethod
    def toCPU(self):
        return toCPU(self)

    @staticmethod
    def toGPU(self, device=DEV_GPU_0):
        return toGPU(self, device)

    @staticmethod
    def move_to_device(self, device):
        return move_to_device(self, device)

    @staticmethod
    def copy_to_device(self, device):
        return copy_to_device(self, device)

    @staticmethod
    def convert_to_device_dtype(t, device, dtype):
        return convert_to_device_dtype(t, device, dtype)

    @staticmethod
    def get_torvane_dtype(dtype):
        return get_torvane_dtype(dtype)

    @staticmethod
    def get_torvane_device(device):
        return get_torvane_device(device)

    @staticmethod
    def check_same_device(t1, t2):
        return unary_operators_preprocess(t1).device == unary_operators_preprocess(t2).device

    @staticmethod
    def check_same_dtype(t1, t2):
        return unary_operators_preprocess(t1).dtype == unary_operators_preprocess(t2).dtype

    # ---- elementwise arithmetic and math

    @staticmethod
    def _binary_helper(t1, t2):
        """The two operands of a binary method, unwrapped for torch."""
        return unary_operators_preprocess(t1), unary_operators_preprocess(t2)

    @staticmethod
    def add_(self_t, t):
        return add_(self_t, t)

    @staticmethod
    def sub_(self_t, t):
        return sub_(self_t, t)

    @staticmethod
    def mul_(self_t, t):
        return mul_(self_t, t)

    @staticmethod
    def div_(self_t, t):
        return div_(self_t, t)

    @staticmethod
    def clamp_(self, min, max):
        return clamp_(self, min, max)

    @staticmethod
    def add_scalar(t1, val):
        return add_scalar(t1, val)

    @staticmethod
    def mul_scalar(data1, data2):
        return mul_scalar(data1, data2)

    @staticmethod
    def rsub_scalar(t, scalar):
        return rsub_scalar(t, scalar)

    @staticmethod
    def rdivide(t1, t2):
        return rdivide(t1, t2)

    @staticmethod
    def pow_scalar(t1, scalar_exp):
        return pow_scalar(t1, scalar_exp)

    @staticmethod
    def rpow_scalar(t1, base):
        return rpow_scalar(t1, base)

    @staticmethod
    def add(t1, t2):
        return add(t1, t2)

    @staticmethod
    def sub(t1, t2):
        return sub(t1, t2)

    @staticmethod
    def mul(t1, t2):
        return mul(t1, t2)

    @staticmethod
    def divide(t1, t2):
        return divide(t1, t2)

    @staticmethod
    def pow(t1, t2):
        return _pow(t1, t2)

    @staticmethod
    def maximum(t1, t2):
        return maximum(t1, t2)

    @staticmethod
    def minimum(t1, t2):
        return minimum(t1, t2)

    @staticmethod
    def atan2(y, x):
        return atan2(y, x)

    @staticmethod
    def abs(t):
        return _abs(t)

    @staticmethod
    def round(t):
        return _round(t)

    @staticmethod
    def clip(t, min_val=None, max_val=None):
        return clip(t, min_val, max_val)

    @staticmethod
    def neg(t):
        return neg(t)

    @staticmethod
    def sqrt(t):
        return sqrt(t)

    @staticmethod
    def square(t):
        return square(t)

    @staticmethod
    def reciprocal(t):
        return reciprocal(t)

    @staticmethod
    def exp(t):
        return exp(t)

    @staticmethod
    def log(t):
        return log(t)

    @staticmethod
    def sin(t):
        return sin(t)

    @staticmethod
    def cos(t):
        return cos(t)

    @staticmethod
    def tan(t):
        return tan(t)

    @staticmethod
    def sinh(t):
        return sinh(t)

    @staticmethod
    def cosh(t):
        return cosh(t)

    @staticmethod
    def tanh(t):
        return tanh(t)

    @staticmethod
    def asin(t):
        return asin(t)

    @staticmethod
    def acos(t):
        return acos(t)

    @staticmethod
    def atan(t):
        return atan(t)

    @staticmethod
    def floor(t):
        return floor(t)

    @staticmethod
    def ceil(t):
        return ceil(t)

    @staticmethod
    def sign(t):
        return sign(t)

    # ---- comparison, logic, predicates and complex views

    @staticmethod
    def less(t1, t2):
        return less(t1, t2)

    @staticmethod
    def less_equal(t1, t2):
        return less_equal(t1, t2)

    @staticmethod
    def greater(t1, t2):
        return greater(t1, t2)

    @staticmethod
    def greater_equal(t1, t2):
        return greater_equal(t1, t2)

    @staticmethod
    def equal(t1, t2):
        return equal(t1, t2)

    @staticmethod
    def not_equal(t1, t2):
        return not_equal(t1, t2)

    @staticmethod
    def logical_and(t1, t2):
        return logical_and(t1, t2)

    @staticmethod
    def logical_or(t1, t2):
        return logical_or(t1, t2)

    @staticmethod
    def logical_xor(t1, t2):
        return logical_xor(t1, t2)

    @staticmethod
    def bitwise_and(t1, t2):
        return bitwise_and(t1, t2)

    @staticmethod
    def logical_not(t):
        return logical_not(t)

    @staticmethod
    def isfinite(t):
        return isfinite(t)

    @staticmethod
    def isinf(t):
        return isinf(t)

    @staticmethod
    def isnan(t):
        return isnan(t)

    @staticmethod
    def isneginf(t):
        return isneginf(t)

    @staticmethod
    def isposinf(t):
        return isposinf(t)

    @staticmethod
    def real(t):
        return real(t)

    @staticmethod
    def imag(t):
        return imag(t)

    @staticmethod
    def conj(t):
        return conj(t)

    @staticmethod
    def resolve_conj(t):
        return resolve_conj(t)

    @staticmethod
    def view_as_real(t):
        return view_as_real(t)

    @staticmethod
    def view_as_complex(t):
        return view_as_complex(t)

    @staticmethod
    def unary_operators_preprocess(t):
        return unary_operators_preprocess(t)

    @staticmethod
    def where(condition, t1, t2):
        return where(condition, t1, t2)

    # ---- reductions

    @staticmethod
    def sums(t, dim=None, keepdim=False):
        return sums(t, dim, bool(keepdim))

    @staticmethod
    def mean(t, dim=None, keepdim=False):
        return mean(t, dim, bool(keepdim))

    @staticmethod
    def var(t, dim=None, keepdim=False, unbiased=True):
        return var(t, dim, bool(keepdim), bool(unbiased))

    @staticmethod
    def std(t, dim=None, keepdim=False, unbiased=True):
        return std(t, dim, bool(keepdim), bool(unbiased))

    @staticmethod
    def frobenius_norm(t, dim=None, keepdim=False):
        return frobenius_norm(t, dim, bool(keepdim))

    @staticmethod
    def trace(t, k=0):
        return trace(t, _int(k, "k"))

    @staticmethod
    def max(self_tensor, dim=None, keepdim=None):
        return _max(self_tensor, dim, _opt_bool(keepdim, "keepdim"))

    @staticmethod
    def min(self_tensor, dim=None, keepdim=None):
        return _min(self_tensor, dim, _opt_bool(keepdim, "keepdim"))

    @staticmethod
    def argmax(self_tensor, dim=None, keepdim=False):
        return argmax(self_tensor, dim, bool(keepdim))

    @staticmethod
    def argmin(self_tensor, dim=None, keepdim=False):
        return argmin(self_tensor, dim, bool(keepdim))

    @staticmethod
    def any(t):
        return _any(t)

    @staticmethod
    def all(t):
        return _all(t)

    @staticmethod
    def cumsum(t, dim=-1):
        return cumsum(t, _int(dim, "dim"))

    # ---- products, contraction and linear algebra

    @staticmethod
    def default_matmul2d(t1, t2):
        return matmul(t1, t2)

    @staticmethod
    def einsum(equation, operands):
        return einsum(_exact(equation, str, "equation"), operands)

    @staticmethod
    def tensordot(x, y, dim1, dim2):
        return tensordot(x, y, dim1, dim2)

    @staticmethod
    def diag(t, k=0):
        return diag(t, _int(k, "k"))

    @staticmethod
    def diagonal(t, offset=0, dim1=0, dim2=1):
        return diagonal(t, _int(offset, "offset"), _int(dim1, "dim1"), _int(dim2, "dim2"))

    @staticmethod
    def triu(t, diagonal):
        return triu(t, _int(diagonal, "diagonal"))

    @staticmethod
    def tril(t, diagonal):
        return tril(t, _int(diagonal, "diagonal"))

    @staticmethod
    def matmul(t1, t2):
        return matmul(t1, t2)

    @staticmethod
    def bmm(t1, t2):
        return bmm(t1, t2)

    @staticmethod
    def mv(t1, t2):
        return mv(t1, t2)

    @staticmethod
    def outer(t1, t2):
        return outer(t1, t2)

    @staticmethod
    def kron(t1, t2):
        return kron(t1, t2)

    @staticmethod
    def adjoint(t):
        return adjoint(t)

    @staticmethod
    def eigh(t):
        return eigh(t)

    @staticmethod
    def eigvalsh(t):
        return eigvalsh(t)

    # ---- shape, view, joining and indexing

    @staticmethod
    def reshape(t, shape):
        return reshape(t, shape)

    @staticmethod
    def view(self_tensor, shape):
        return view(self_tensor, shape)

    @staticmethod
    def flatten(t, start=0, end=-1):
        return flatten(t, _int(start, "start"), _int(end, "end"))

    @staticmethod
    def squeeze(t, dim=None):
        return squeeze(t, dim)

    @staticmethod
    def unsqueeze(t, dim):
        return unsqueeze(t, dim)

    @staticmethod
    def transpose(t, dim):
        return permute(t, dim)

    permute = transpose

    @staticmethod
    def contiguous(t):
        return contiguous(t)

    @staticmethod
    def getitem(data, key):
        return getitem(data, key)

    @staticmethod
    def setitem(self_tensor, key, value):
        return setitem(self_tensor, key, value)

    @staticmethod
    def size(data):
        return size(data)

    @staticmethod
    def stride(data):
        return stride(data)

    @staticmethod
    def cat(tensors, dim):
        return cat(tensors, dim)

    @staticmethod
    def stack(tensors, dim=0):
        return stack(tensors, _int(dim, "dim"))

    # ---- autograd state and gradient access

    @staticmethod
    def is_leaf(t):
        return unary_operators_preprocess(t).is_leaf

    @staticmethod
    def set_grad_enabled(flag):
        return set_grad_enabled(flag)

    @staticmethod
    def get_grad_enabled():
        return get_grad_enabled()

    @staticmethod
    def requires_grad_getter(t):
        return requires_grad_getter(t)

    @staticmethod
    def requires_grad_setter(self, new_value):
        return requires_grad_setter(self, new_value)

    @staticmethod
    def backward(self_tensor, grad=None, retain_graph=False):
        return backward(self_tensor, grad, bool(retain_graph))

    @staticmethod
    def grad(t):
        return grad(t)

    @staticmethod
    def grad_setter(t, new_value):
        return grad_setter(t, new_value)

    @staticmethod
    def inplace_requires_grad(t):
        return inplace_requires_grad(t)

    @staticmethod
    def zero_grad(t):
        return zero_grad(t)

    @staticmethod
    def detach(t):
        return detach(t)

    @staticmethod
    def clone(t):
        return clone(t)
