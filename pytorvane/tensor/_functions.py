"""Module-level tensor functions: creation, random, elementwise, comparison,
complex and device, selection and sorting, reduction and linear algebra.

Every function binds and normalises its arguments and hands the work to the
active backend, read as ``global_backend`` from this module's namespace at each
call (``set_backend`` rebinds that name in every loaded module of the package).
The tensor module re-exports everything listed in ``__all__``.
"""

from __future__ import annotations

from math import prod
from typing import Union

from pytorvane.backends import check_not_default_backend, global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype
from pytorvane.native.autograd._gradflow_arith import _get_broadcast_shape
from pytorvane.tensor.tensor import QTensor
from pytorvane.tensor.utils import device_code, dtype_code
from pytorvane.types import _axis_type, _scalar_type
from pytorvane.utils._args import api_functions, as_int, as_optional_int, check_exact, unpack

__all__ = [
    # creation and conversion
    "is_tensor", "as_qtensor", "to_tensor",
    "empty", "empty_like", "ones", "ones_like", "full", "full_like", "zeros", "zeros_like",
    "arange", "linspace", "logspace", "eye",
    # random
    "randu", "randn", "randu_like", "randn_like", "binomial",
    # elementwise arithmetic and mathematics
    "add", "sub", "mul", "divide", "div", "rdivide", "power", "pow",
    "add_scalar", "mul_scalar", "rsub_scalar", "atan2", "broadcast",
    "exp", "log", "sqrt", "rsqrt", "square", "abs", "neg", "reciprocal", "sign", "round",
    "floor", "ceil", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
    "clip", "clamp", "relu", "sigmoid", "silu", "swiglu",
    # comparison, logical and predicates
    "is_nonzero", "nonzero", "isfinite", "isinf", "isnan", "isneginf", "isposinf",
    "logical_not", "bitwise_and", "logical_and", "logical_or", "logical_xor",
    "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
    # complex numbers and devices
    "adjoint", "conj", "conjugate", "resolve_conj", "real", "imag", "view_as_real",
    "view_as_complex", "copy_to_device", "move_to_device",
    # selection and sorting
    "where", "maximum", "minimum", "sort", "argsort",
    # reductions and statistics
    "sums", "sum", "mean", "median", "std", "var", "min", "max", "argmax", "argmin",
    "frobenius_norm", "l2_norm", "norm", "accumulate",
    # linear algebra
    "matmul", "mv", "bmm", "default_matmul2d", "outer", "kron", "eigh", "eigvalsh",
    "diag", "diagonal", "triu", "tril", "trace",
]


# ---------------------------------------------------------------------------
# Creation and conversion


def is_tensor(x) -> bool:
    """Whether ``x`` is a ``QTensor``."""
    return isinstance(x, QTensor)


# The class method itself: every native operation wraps its result with it, so
# a forwarding function would add a call to each of them.
to_tensor = QTensor._to_tensor


def _placement(device, dtype):
    """The device and dtype of a new tensor: the CPU and the current default
    dtype stand in for None."""
    return (DEV_CPU if device is None else device), (get_default_dtype() if dtype is None else dtype)


def _placement_like(t, device, dtype):
    """The device and dtype of a tensor made like ``t``: ``t``'s own stand in for None."""
    dtype = dtype_code(t) if dtype is None else dtype
    device = device_code(t) if device is None else device
    return device, dtype


def empty(shape, device=0, dtype=None):
    """A tensor of ``shape`` with unset values on ``device``, of ``dtype`` (None: the default dtype)."""
    device, dtype = _placement(device, dtype)
    return global_backend.empty(shape, device, dtype)


def empty_like(t, device=None, dtype=None):
    """A tensor of ``t``'s shape with unset values (``t``'s device and dtype unless given)."""
    device, dtype = _placement_like(t, device, dtype)
    return global_backend.empty_like(t, device, dtype)


def ones_like(t, device=None, dtype=None):
    """A tensor of ``t``'s shape filled with ones (``t``'s device and dtype unless given)."""
    # Made through ``ones``: the result does not take over t's requires_grad.
    device, dtype = _placement_like(t, device, dtype)
    return global_backend.ones(t.shape, device, dtype)


def full(shape, value, device=0, dtype=None):
    """A tensor of ``shape`` filled with ``value`` on ``device``, of ``dtype`` (None: from ``value``)."""
    device, dtype = _placement(device, dtype)
    return global_backend.full(shape, value, device, dtype)


def full_like(t, value, device=None, dtype=None):
    """A tensor of ``t``'s shape filled with ``value`` (``t``'s device and dtype unless given)."""
    device, dtype = _placement_like(t, device, dtype)
    return global_backend.full_like(t, value, device, dtype)


def zeros(shape, device=DEV_CPU, dtype=None):
    """A tensor of ``shape`` filled with zeros on ``device``, of ``dtype`` (None: the default dtype)."""
    device, dtype = _placement(device, dtype)
    return global_backend.zeros(shape, device, dtype)


def zeros_like(t, device=None, dtype=None):
    """A tensor of ``t``'s shape filled with zeros (``t``'s device and dtype unless given)."""
    device, dtype = _placement_like(t, device, dtype)
    return global_backend.zeros_like(t, device, dtype)


def arange(start, end, step=1, device=0, dtype=None, requires_grad: bool = False):
    """The values ``start``, ``start + step``, ... below ``end`` as a 1-D tensor on ``device``, of ``dtype``."""
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.arange(start, end, step, device, dtype, requires_grad)


def linspace(start, end, nums: int, device=0, dtype=None, requires_grad: bool = False):
    """``nums`` evenly spaced values from ``start`` to ``end`` (both included) as a 1-D tensor."""
    nums = as_int(nums, "nums")
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.linspace(start, end, nums, device, dtype, requires_grad)


def logspace(start, end, nums: int, base, device=0, dtype=None, requires_grad: bool = False):
    """``nums`` values ``base ** v`` for ``v`` evenly spaced from ``start`` to ``end``, as a 1-D tensor."""
    nums = as_int(nums, "nums")
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.logspace(start, end, nums, base, device, dtype, requires_grad)


def eye(size: int, offset: int = 0, device=0, dtype=None, requires_grad: bool = False):
    """The ``size`` x ``size`` matrix with ones on its diagonal of offset ``offset``."""
    size = as_int(size, "size")
    offset = as_int(offset, "offset")
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.eye(size, offset, device, dtype, requires_grad)


# ---------------------------------------------------------------------------
# Random tensors


def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad: bool = False):
    """A tensor of ``shape`` of uniform draws in [``min``, ``max``)."""
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.randu(shape, min, max, device, dtype, requires_grad)


def randn(shape, mean=0.0, std=1.0, device=0, dtype=None, requires_grad: bool = False):
    """A tensor of ``shape`` of normal draws of mean ``mean`` and deviation ``std``."""
    requires_grad = bool(requires_grad)
    device, dtype = _placement(device, dtype)
    return global_backend.randn(shape, mean, std, device, dtype, requires_grad)


def randu_like(x, min=0.0, max=1.0):
    """A tensor of ``x``'s shape, device and dtype of uniform draws in [``min``, ``max``)."""
    return randu(x.shape, min, max, x.device, x.dtype, x.requires_grad)


def randn_like(x, mean=0.0, std=1.0):
    """A tensor of ``x``'s shape, device and dtype of normal draws of mean ``mean`` and deviation ``std``."""
    return randn(x.shape, mean, std, x.device, x.dtype, x.requires_grad)


# ---------------------------------------------------------------------------
# Elementwise arithmetic and mathematics


def broadcast(t1, t2):
    """The pair (``t1``, ``t2``) broadcast to their common shape. Raises ValueError when the shapes do not broadcast."""
    pair = global_backend.broadcast(t1, t2)
    return (pair[0], pair[1])


def rsqrt(t):
    """Element-wise 1 / sqrt(t), a new tensor on the graph."""
    # 1 / tensor is the tensor's reflected division, i.e. rdivide(sqrt(t), 1).
    return 1 / sqrt(t)


# ---------------------------------------------------------------------------
# Devices


def move_to_device(self, device):
    """The tensor ``self`` on ``device`` (itself when it lies there already)."""
    # The backend moves the data in place and returns nothing useful.
    global_backend.move_to_device(self, device)
    return self


# ---------------------------------------------------------------------------
# Reductions and statistics


def norm(t, dim=None):
    """The 2-norm of ``t`` over ``dim`` (None: all elements)."""
    return frobenius_norm(t, dim)


def argmax(t, dim: Union[int, None] = None, keepdim: bool = False):
    """The index of the largest value of ``t`` (over ``dim``, or of the flattened tensor when None). Raises IndexError
    for an axis out of range."""
    return t.argmax(as_optional_int(dim, "dim"), bool(keepdim))


def argmin(t, dim: Union[int, None] = None, keepdim: bool = False):
    """The index of the smallest value of ``t`` (over ``dim``, or of the flattened tensor when None). Raises IndexError
    for an axis out of range."""
    return t.argmin(as_optional_int(dim, "dim"), bool(keepdim))


def accumulate(tensor_list: list):
    """The elementwise sum of a list of tensors of the native backend (the
    integer 0 for an empty list)."""
    check_exact(tensor_list, list, "tensor_list")
    if check_not_default_backend(tensor_list):
        raise NotImplementedError
    result = 0
    for x in tensor_list:
        result = result + x
    return result


# ---------------------------------------------------------------------------
# Linear algebra


def _fold_batch(t, batch):
    """``t`` broadcast to the batch axes ``batch`` (a list) and folded to a
    stack of its matrices. The count is given, not inferred: a batch with a
    zero-size axis leaves nothing to infer it from."""
    shape = list(t.shape)
    matrix = shape[-2:]
    if shape[:-2] != batch:
        t = global_backend.broadcast_to(t, batch + matrix)
    return t.reshape([prod(batch)] + matrix)


def matmul(t1, t2):
    """Matrix product. The backend multiplies operands of up to four axes;
    a larger operand has its batch axes folded into one for the product, and
    the product gets them back. Two such operands of one rank have their
    batch axes broadcast as numpy does (``[1, 2, 1, 2, 3] @ [2, 1, 1, 3, 4]``
    gives ``[2, 2, 1, 2, 4]``) before both are folded."""
    # The ranks are read from the raw tensors: the ndim property would cost
    # a call each on the path of every small product.
    rank1, rank2 = t1.data.ndim, t2.data.ndim
    if rank1 <= 4 and rank2 <= 4:
        return global_backend.matmul(t1, t2)
    if rank1 == rank2:
        # Folded on their own, two stacks would pair their matrices by
        # position in the folded axis, not by batch index.
        batch = list(_get_broadcast_shape(tuple(t1.shape[:-2]), tuple(t2.shape[:-2])))
        product = global_backend.matmul(_fold_batch(t1, batch), _fold_batch(t2, batch))
        return product.reshape(batch + list(product.shape[1:]))
    batch = list((t1 if rank1 > 4 else t2).shape[:-2])
    if rank1 > 4:
        t1 = _fold_batch(t1, batch)
    if rank2 > 4:
        t2 = _fold_batch(t2, list(t2.shape[:-2]))
    product = global_backend.matmul(t1, t2)
    shape = product.shape
    if len(shape) != 3 or shape[0] != prod(batch):
        return product
    return product.reshape(batch + list(shape[1:]))


def eigh(t):
    """Eigenvalues and eigenvectors of a real symmetric or complex Hermitian matrix."""
    values, vectors = unpack(global_backend.eigh(t), 2)
    return (values, vectors)


# ---------------------------------------------------------------------------
# Forwarders. Inside this module sum, min, max, abs, round and pow are these
# tensor functions, not the built-ins.

# ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
def ones(shape, device=0, dtype=None):
    """A tensor of ``shape`` filled with ones on ``device``, of ``dtype`` (None: the default dtype)."""
    return global_backend.ones(shape, device, dtype)


def abs(t):
    """Element-wise absolute value (the modulus for complex) of ``t``, a new tensor on the graph."""
    return global_backend.abs(t)


def exp(t):
    """Element-wise exponential of ``t``, a new tensor on the graph."""
    return global_backend.exp(t)


def log(t):
    """Element-wise natural logarithm of ``t``, a new tensor on the graph."""
    return global_backend.log(t)


def sqrt(t):
    """Element-wise square root of ``t``, a new tensor on the graph."""
    return global_backend.sqrt(t)


def sin(t):
    """Element-wise sine of ``t``, a new tensor on the graph."""
    return global_backend.sin(t)


def cos(t):
    """Element-wise cosine of ``t``, a new tensor on the graph."""
    return global_backend.cos(t)


def tan(t):
    """Element-wise tangent of ``t``, a new tensor on the graph."""
    return global_backend.tan(t)


def asin(t):
    """Element-wise arcsine of ``t``, a new tensor on the graph."""
    return global_backend.asin(t)


def acos(t):
    """Element-wise arccosine of ``t``, a new tensor on the graph."""
    return global_backend.acos(t)


def atan(t):
    """Element-wise arctangent of ``t``, a new tensor on the graph."""
    return global_backend.atan(t)


def sigmoid(input):
    """Element-wise logistic sigmoid 1 / (1 + exp(-input))."""
    return global_backend.sigmoid(input)


def relu(x):
    """Element-wise max(x, 0), on the graph."""
    return global_backend.relu(x)


def silu(input):
    """Element-wise ``input * sigmoid(input)``."""
    return global_backend.silu(input)


def tanh(t):
    """Element-wise hyperbolic tangent of ``t``, a new tensor on the graph."""
    return global_backend.tanh(t)


def ceil(t):
    """Element-wise ceiling of ``t``, a new tensor on the graph."""
    return global_backend.ceil(t)


def floor(t):
    """Element-wise floor of ``t``, a new tensor on the graph."""
    return global_backend.floor(t)


def round(t):
    """Element-wise rounding to the nearest integer, halves to even of ``t``, a new tensor on the graph."""
    return global_backend.round(t)


def sign(t):
    """Element-wise sign (-1, 0 or 1) of ``t``, a new tensor on the graph."""
    return global_backend.sign(t)


def neg(t):
    """Element-wise negation of ``t``, a new tensor on the graph."""
    return global_backend.neg(t)


def reciprocal(t):
    """Element-wise reciprocal 1 / t of ``t``, a new tensor on the graph."""
    return global_backend.reciprocal(t)


def square(t):
    """Element-wise square of ``t``, a new tensor on the graph."""
    return global_backend.square(t)


def conj(t):
    """Complex conjugate of ``t`` (a lazy view on the native backend; a real tensor as it is)."""
    return global_backend.conj(t)

conjugate = conj


def real(t):
    """Real parts of ``t``."""
    return global_backend.real(t)


def imag(t):
    """Imaginary parts of ``t``."""
    return global_backend.imag(t)


def adjoint(t):
    """Conjugate transpose of the last two axes of ``t``."""
    return global_backend.adjoint(t)


def nonzero(t):
    """The indices of the nonzero elements of ``t``, one row per element, one column per axis."""
    return global_backend.nonzero(t)


def add(t1, t2):
    """Element-wise sum ``t1 + t2`` of two tensors, broadcast, on the graph. Raises ValueError when the shapes do
    not broadcast."""
    return global_backend.add(t1, t2)


def sub(t1, t2):
    """Element-wise difference ``t1 - t2`` of two tensors, broadcast, on the graph. Raises ValueError when the
    shapes do not broadcast."""
    return global_backend.sub(t1, t2)


def mul(t1, t2):
    """Element-wise product ``t1 * t2`` of two tensors, broadcast, on the graph. Raises ValueError when the shapes
    do not broadcast."""
    return global_backend.mul(t1, t2)


def divide(t1, t2):
    """Element-wise true quotient ``t1 / t2`` of two tensors, broadcast, on the graph. Raises ValueError when the
    shapes do not broadcast."""
    return global_backend.divide(t1, t2)

div = divide


def bmm(t1, t2):
    """Batched matrix product of two 3-D tensors [b, n, m] and [b, m, p]. Raises RuntimeError for other ranks."""
    return global_backend.bmm(t1, t2)


def mv(t1, t2):
    """Matrix-vector product of ``t1`` [n, m] and ``t2`` [m]."""
    return global_backend.mv(t1, t2)


def outer(t1, t2):
    """Outer product of two vectors ``t1`` [n] and ``t2`` [m], a [n, m] tensor."""
    return global_backend.outer(t1, t2)


def maximum(t1, t2):
    """Element-wise larger of ``t1`` and ``t2``, broadcast. Raises ValueError when the shapes do not broadcast."""
    return global_backend.maximum(t1, t2)


def minimum(t1, t2):
    """Element-wise smaller of ``t1`` and ``t2``, broadcast. Raises ValueError when the shapes do not broadcast."""
    return global_backend.minimum(t1, t2)


def power(t1, t2):
    """Element-wise power ``t1 ** t2`` (``t2`` a tensor or a number), on the graph. Raises ValueError when the
    shapes do not broadcast."""
    return global_backend.pow(t1, t2)

pow = power


def kron(t1, t2):
    """Kronecker product of two matrices ``t1`` and ``t2``."""
    return global_backend.kron(t1, t2)


def equal(t1, t2):
    """Element-wise ``t1 == t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.equal(t1, t2)


def not_equal(t1, t2):
    """Element-wise ``t1 != t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.not_equal(t1, t2)


def greater(t1, t2):
    """Element-wise ``t1 > t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.greater(t1, t2)


def greater_equal(t1, t2):
    """Element-wise ``t1 >= t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.greater_equal(t1, t2)


def less(t1, t2):
    """Element-wise ``t1 < t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.less(t1, t2)


def less_equal(t1, t2):
    """Element-wise ``t1 <= t2``, broadcast, a new bool tensor. Raises ValueError when the shapes do not broadcast."""
    return global_backend.less_equal(t1, t2)


def logical_and(t1, t2):
    """Element-wise logical AND of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when
    the shapes do not broadcast."""
    return global_backend.logical_and(t1, t2)


def logical_or(t1, t2):
    """Element-wise logical OR of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when
    the shapes do not broadcast."""
    return global_backend.logical_or(t1, t2)


def logical_xor(t1, t2):
    """Element-wise logical XOR of ``t1`` and ``t2`` (nonzero is true), a new bool tensor. Raises ValueError when
    the shapes do not broadcast."""
    return global_backend.logical_xor(t1, t2)


def logical_not(t):
    """Element-wise logical NOT of ``t`` (nonzero is true), a new bool tensor."""
    return global_backend.logical_not(t)


def where(condition, t1, t2):
    """Element-wise ``t1`` where ``condition`` holds, else ``t2``, broadcast. Raises ValueError when the shapes do
    not broadcast."""
    return global_backend.where(condition, t1, t2)


def sums(t, dim: _axis_type = None, keepdim: bool = False):
    """The sum of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for an
    axis out of range."""
    return global_backend.sums(t, dim, True if keepdim else False)

sum = sums


def mean(t, dim: _axis_type = None, keepdim: bool = False):
    """The mean of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for
    an axis out of range."""
    return global_backend.mean(t, dim, True if keepdim else False)


def max(t, dim: _axis_type = None, keepdim: bool = False):
    """The largest values of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises
    IndexError for an axis out of range."""
    return global_backend.max(t, dim, True if keepdim else False)


def min(t, dim: _axis_type = None, keepdim: bool = False):
    """The smallest values of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises
    IndexError for an axis out of range."""
    return global_backend.min(t, dim, True if keepdim else False)


def median(t, dim: _axis_type = None, keepdim: bool = False):
    """The median of ``t`` over ``dim`` (None: all elements), the axes kept when ``keepdim``. Raises IndexError for
    an axis out of range."""
    return global_backend.median(t, dim, True if keepdim else False)


def std(t, dim: _axis_type = None, keepdim: bool = False, unbiased: bool = True):
    """The standard deviation of ``t`` over ``dim`` (None: all), with Bessel's correction when ``unbiased``. Raises
    IndexError for an axis out of range."""
    return global_backend.std(t, dim, True if keepdim else False, True if unbiased else False)


def var(t, dim: _axis_type = None, keepdim: bool = False, unbiased: bool = True):
    """The variance of ``t`` over ``dim`` (None: all), with Bessel's correction when ``unbiased``. Raises
    IndexError for an axis out of range."""
    return global_backend.var(t, dim, True if keepdim else False, True if unbiased else False)


def frobenius_norm(t, dim: Union[int, None] = None, keepdim: bool = False):
    """The Frobenius (2-) norm of ``t`` over ``dim`` (None: all elements), the axis kept when ``keepdim``."""
    return global_backend.frobenius_norm(t, as_optional_int(dim, "dim"), True if keepdim else False)

l2_norm = frobenius_norm


def sort(t, dim: int, descending: bool = False, stable: bool = True):
    """(values, indices) of ``t`` sorted along ``dim``, descending when ``descending``. Raises IndexError for an
    axis out of range."""
    return global_backend.sort(t, as_int(dim, "dim"), True if descending else False, True if stable else False)


def argsort(t, dim: int, descending: bool = False, stable=True):
    """The indices that sort ``t`` along ``dim``, descending when ``descending``. Raises IndexError for an axis out
    of range."""
    return global_backend.argsort(t, as_int(dim, "dim"), True if descending else False, stable)


def copy_to_device(self, device):
    """A copy of the tensor ``self`` on ``device`` (a device code)."""
    return global_backend.copy_to_device(self, device)


def trace(t, k: int = 0):
    """Sum of the ``k``-th diagonal of the matrix ``t``."""
    return global_backend.trace(t, as_int(k, "k"))


def diag(t, k: int = 0):
    """The ``k``-th diagonal of a matrix ``t`` as a vector, or a vector ``t`` as a matrix with that diagonal."""
    return global_backend.diag(t, as_int(k, "k"))


def diagonal(t, offset: int = 0, dim1: int = 0, dim2: int = 1):
    """The diagonal of offset ``offset`` of the axes ``dim1`` and ``dim2`` of ``t``, moved to the last axis. Raises
    IndexError for an axis out of range."""
    return global_backend.diagonal(t, as_int(offset, "offset"), as_int(dim1, "dim1"), as_int(dim2, "dim2"))


def tril(t, diagonal: int = 0):
    """``t`` with the elements above its ``diagonal``-th diagonal set to zero."""
    return global_backend.tril(t, as_int(diagonal, "diagonal"))


def triu(t, diagonal: int = 0):
    """``t`` with the elements below its ``diagonal``-th diagonal set to zero."""
    return global_backend.triu(t, as_int(diagonal, "diagonal"))


def resolve_conj(t):
    """``t`` with a pending lazy conjugation applied to its values."""
    return global_backend.resolve_conj(t)


def view_as_complex(t):
    """A real tensor ``t`` with a last axis of 2 as a complex one. Raises for another last axis or a complex
    tensor."""
    return global_backend.view_as_complex(t)


def view_as_real(t):
    """A complex tensor ``t`` as a real one with a last axis of 2 (real, imaginary). Raises TypeError for a real
    tensor."""
    return global_backend.view_as_real(t)


def as_qtensor(x):
    """``x`` as a ``QTensor``: a tensor as it is, a backend tensor wrapped, anything else converted."""
    return global_backend.as_qtensor(x)


def clip(t, min_val: Union[int, float, None] = None, max_val: Union[int, float, None] = None):
    """``t`` with its values limited to [``min_val``, ``max_val``] (None: no bound on that side)."""
    return global_backend.clip(t, min_val, max_val)

clamp = clip


def add_scalar(t1, val: _scalar_type):
    """``t1 + val`` for a number ``val``, on the graph."""
    return global_backend.add_scalar(t1, val)


def mul_scalar(t1, val: _scalar_type):
    """``t1 * val`` for a number ``val``, on the graph."""
    return global_backend.mul_scalar(t1, val)


def rsub_scalar(tensor, scalar: _scalar_type):
    """``scalar - tensor`` for a number ``scalar``, on the graph."""
    return global_backend.rsub_scalar(tensor, scalar)


def rdivide(t1, t2):
    """Element-wise quotient ``t2 / t1`` (the reflected division), broadcast, on the graph. Raises ValueError when
    the shapes do not broadcast."""
    return global_backend.rdivide(t1, t2)


def atan2(y, x):
    """Element-wise arctangent of ``y / x`` in the quadrant of (x, y), broadcast. Raises ValueError when the shapes
    do not broadcast."""
    return global_backend.atan2(y, x)


def sinh(t):
    """Element-wise hyperbolic sine of ``t``, a new tensor on the graph."""
    return global_backend.sinh(t)


def cosh(t):
    """Element-wise hyperbolic cosine of ``t``, a new tensor on the graph."""
    return global_backend.cosh(t)


def swiglu(gate, up):
    """``silu(gate) * up``, element-wise. Raises ValueError when the shapes do not broadcast."""
    return global_backend.swiglu(gate, up)


def is_nonzero(t):
    """The truth value of the single element of ``t``. Raises for a tensor of other than one element."""
    return global_backend.is_nonzero(t)


def isfinite(t):
    """Element-wise test of ``t`` for finite values, a new bool tensor."""
    return global_backend.isfinite(t)


def isinf(t):
    """Element-wise test of ``t`` for infinities of either sign, a new bool tensor."""
    return global_backend.isinf(t)


def isnan(t):
    """Element-wise test of ``t`` for NaN, a new bool tensor."""
    return global_backend.isnan(t)


def isneginf(t):
    """Element-wise test of ``t`` for negative infinity, a new bool tensor."""
    return global_backend.isneginf(t)


def isposinf(t):
    """Element-wise test of ``t`` for positive infinity, a new bool tensor."""
    return global_backend.isposinf(t)


def bitwise_and(t1, t2):
    """Element-wise bitwise AND of two integer or bool tensors, broadcast. Raises ValueError when the shapes do not
    broadcast."""
    return global_backend.bitwise_and(t1, t2)


def binomial(total_counts, probs):
    """Binomial draws of ``total_counts`` trials with success probabilities ``probs``, element-wise."""
    return global_backend.binomial(total_counts, probs)


def default_matmul2d(t1, t2):
    """Matrix product of two 2-D tensors ``t1`` [n, m] and ``t2`` [m, p]."""
    return global_backend.default_matmul2d(t1, t2)


def eigvalsh(t):
    """Eigenvalues, ascending, of the Hermitian matrices in the last two axes of ``t``. Raises ValueError for non-
    square matrices."""
    return global_backend.eigvalsh(t)
# ---- end of generated code


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
