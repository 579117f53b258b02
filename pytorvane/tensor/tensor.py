"""The tensor type ``QTensor`` and the module-level tensor functions.

A ``QTensor`` holds one raw tensor of the active backend in ``data`` and hands
every computation to the backend object ``global_backend``, read from this
module's namespace at call time (a backend switch rewrites it here). The
tensor functions are defined in ``_functions`` and ``_shape_functions`` and
bound into this namespace at the end of the module, where the members of
``QTensor`` find them when they run.
"""

from __future__ import annotations

import math
import sys
import time
import warnings
from collections import OrderedDict, deque
from functools import reduce
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import scipy

try:
    long
except NameError:
    long = int
integer_types = (int, long, np.int32, np.int64)

try:
    from __builtin__ import float as py_float, min as py_min
except ImportError:
    from builtins import float as py_float, min as py_min

from pytorvane.device import DEV_CPU, DEV_GPU_0, get_readable_device_str
from pytorvane.dtype import (
    dtype_map,
    get_default_dtype,
    get_readable_dtype_str,
    kbfloat16,
    kbool,
    kcomplex64,
    kcomplex128,
    kfloat32,
    torvane_complex_dtypes,
    torvane_complex_float_dtypes,
    torvane_float_dtypes,
)
from pytorvane import _core

CoreTensor = _core.Tensor
from pytorvane.backends import _native_create_tensor, check_not_default_backend, get_backend, global_backend
from pytorvane.types import _axis_type, _scalar_type, _shape_type, _size_type
from pytorvane.tensor.hooks import RemovableHandle
from pytorvane.tensor.utils import maybe_wrap_dim
from pytorvane.utils._args import api_functions, as_int, wrong_type

_torvane = _core.torvane
numeric_types = (float, int, np.generic)

MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max

# The identity stamp in nanoseconds: the clock function itself, so that a new
# tensor pays no Python call around it.
if sys.platform == "win32":
    f = time.perf_counter_ns
else:
    f = time.time_ns

generate_unique_id = f

# Operand classes, fixed here because the tensor functions bound at the end of
# the module shadow some built-in names in this namespace.
_builtin_range = range
_NUMBER_TYPES = (int, float, complex)
_REAL_TYPES = (float, int)
_ARRAY_OR_LIST = (np.ndarray, list)
_COMPARE_MESSAGE = "%s not implmented for type %s"


def _compare_with(self, other, compare, name, accepted=_REAL_TYPES, same_dtype=False):
    """``compare(self, other)`` for a tensor operand; an accepted number is made
    a one-element tensor on ``self``'s device (in ``self``'s dtype when
    ``same_dtype``); the backend broadcasts the pair."""
    if isinstance(other, QTensor):
        return compare(self, other)
    if isinstance(other, accepted):
        # A one-element tensor on self's device; the core broadcasts it.
        return compare(self, QTensor([other], device=self.device, dtype=self.dtype if same_dtype else None))
    raise RuntimeError(_COMPARE_MESSAGE % (name, format(other)))

def _divide_by_number(t, number):
    """``t / number`` by the backend's scalar division."""
    if number == 0:
        1 / number  # the interpreter's own ZeroDivisionError, before any backend call
    return global_backend.div_scalar(t, number)

def _csr_array_text(member):
    return np.array2string(member.detach().cpu().numpy(), None, None, None, ",", "")

def _csr_repr(t):
    row_ptr, col_idx, values = t.csr_members()
    return (
        "############CSR###################\n"
        + "row_ptr:\n" + _csr_array_text(row_ptr)
        + "\ncol_idx:\n" + _csr_array_text(col_idx)
        + "\nvalue:\n" + _csr_array_text(values)
        + "\nshape:\n" + str(t.shape) + "\n"
        + "nnz:\n" + str(t.nnz) + "\n"
        + "\n##################################\n"
    )

# The native backends' ``create_tensor`` gives back a core tensor that already
# lies on the requested device in the requested dtype: wrapping such a tensor
# (the result of every native operation) needs neither the constructor's
# checks nor a conversion.
_CREATE_KEEPING_CORE = _native_create_tensor


def _holds_foreign_data(t):
    """Whether ``t`` holds a raw tensor of another library than the native core.

    Such tensors are served by their own backend family; any tensor over a core
    tensor (a ``QTensor``, a ``Parameter`` or a user subclass) is native.
    """
    return not isinstance(t.data, CoreTensor)

class QTensor:
    """The basic data structure of quantum circuits and neural networks.

    A ``QTensor`` wraps one raw tensor of the active backend and offers the
    tensor operations, each with its gradient function.
    """

    class GraphNode:
        """A node of the computational graph: a tensor and the derivative
        function of the operation that produced it."""

        def __init__(self, tensor, df, name=""):
            super().__init__()
            self.tensor = tensor
            self.name = name
            self.df = df
            self.device = tensor.device

    # ------------------------------------------------------------ construction

    def __init__(
        self,
        data,
        requires_grad: bool = False,
        nodes: list = None,
        device=DEV_CPU,
        dtype=None,
        name: str = "",
    ):
        """Build a tensor from ``data`` (a raw core tensor, a numpy array, a
        Python scalar or nested list) on ``device`` in ``dtype`` (None keeps the
        input's dtype; Python floats take the default dtype). Device 0 is the
        CPU; 1000, 1001, 1002, ... (``DEV_GPU_0`` + i) are the GPUs.

        ``requires_grad`` can switch gradient recording on but never off: a raw
        tensor that already records gradients keeps doing so.
        """
        if nodes is not None and type(nodes) is not list:
            raise wrong_type("nodes", "list", nodes)
        if type(name) is not str:
            raise wrong_type("name", "str", name)
        requires_grad = True if requires_grad else False
        super().__init__()
        self.data = raw = self._convert_to_backend_tensor_format(data, device, dtype)
        raw_flag = getattr(raw, "requires_grad", None)
        # Assigning a flag the raw tensor already holds changes nothing: skip
        # the backend call on this hot path.
        if not raw_flag and (requires_grad or raw_flag is None):
            self.requires_grad = requires_grad
        self.nodes = nodes if nodes else []
        self._grad_data = None
        self.id = generate_unique_id()
        self._hook_function = None
        self.name = name
        self._post_accumulate_grad_hooks = None
        self.output_idx = 0

    def set_output_idx(self, idx):
        """Store a free label, read back by ``get_output_idx``."""
        self.output_idx = idx

    def get_output_idx(self):
        """The label stored by ``set_output_idx`` (0 by default)."""
        return self.output_idx

    def __hash__(self):
        # Hash by identity: ``__eq__`` compares element-wise.
        return id(self)

    def __getstate__(self):
        return {
            "data": self.data,
            "dtype": self.dtype,
            "device": self.device,
            "requires_grad": self.requires_grad,
        }

    def __setstate__(self, state):
        data = state["data"]
        requires_grad = state["requires_grad"]
        nodes = []
        device = state["device"]
        dtype = state["dtype"]
        self.__init__(data, requires_grad, nodes, device, dtype)

    def __deepcopy__(self, memo):
        # A differentiable copy: gradients of the copy flow back to ``self``.
        new = self.clone()
        memo[id(self)] = new
        return new

    def element_size(self):
        """Size in bytes of one element."""
        return self.data.element_size()

    # -------------------------------------------------------- basic accessors

    @classmethod
    def _convert_to_backend_tensor_format(cls, data, device, dtype):
        """The active backend's raw tensor for ``data`` on ``device`` in ``dtype``."""
        return global_backend.create_tensor(data, device, dtype)

    @property
    def requires_grad(self):
        """Whether the tensor records gradients."""
        return global_backend.requires_grad_getter(self)

    @requires_grad.setter
    def requires_grad(self, new_value: bool):
        global_backend.requires_grad_setter(self, True if new_value else False)

    @property
    def dtype(self):
        """The dtype code of the tensor."""
        return global_backend.get_torvane_dtype(self.data.dtype)

    @property
    def device(self):
        """The device code of the tensor."""
        return global_backend.get_torvane_device(self.data.device)

    @property
    def ndim(self):
        """The number of axes."""
        return self.data.ndim

    @property
    def shape(self):
        """A new list of the axis sizes."""
        return list(self.data.shape)

    def numpy(self):
        """A numpy array of the values, built without asking for a copy."""
        return global_backend.to_numpy(self, False)

    # Above ndarray's 0: numpy's own operators return NotImplemented for a tensor
    # operand, so ``array * t`` reaches ``__rmul__`` and stays on the graph instead
    # of becoming an array. numpy's functions (np.exp(t)) still convert through
    # ``__array__``.
    __array_priority__ = 1000

    def __array__(self, dtype=None, copy=None):
        # numpy's conversion protocol: np.asarray(t), np.array(t, dtype, copy=...).
        data = self.data
        if type(data) is CoreTensor:
            return data.__array__(dtype, copy)
        array = global_backend.to_numpy(self)
        return array if dtype is None else array.astype(dtype, copy=False)

    # -------------------------------------------------------- autograd surface

    @property
    def grad(self):
        """The accumulated gradient as a new tensor, or None."""
        return global_backend.grad(self)

    @grad.setter
    def grad(self, new_value):
        global_backend.grad_setter(self, new_value)

    def register_hook(self, f: Callable):
        """Keep ``f`` as the tensor's hook; ``hook_function()`` runs it."""
        self._hook_function = f

    def hook_function(self):
        """Call the registered hook with this tensor and return its result."""
        return self._hook_function(self)

    def backward(self, grad=None, retain_graph: bool = False):
        """Compute the gradients of this tensor with respect to the graph leaves.

        ``grad`` is the seed gradient (ones of the tensor's shape when None); it
        must lie on the tensor's device. ``retain_graph`` keeps the graph for
        another backward pass.
        """
        retain_graph = True if retain_graph else False
        data = self.data
        if (grad is None and type(self) is QTensor and type(data) is CoreTensor
                and global_backend.create_tensor is _CREATE_KEEPING_CORE):
            # A core tensor carries its device code and dtype constant: the
            # ones are made from them in one core call (most losses end here;
            # a subclass may answer shape, device and dtype its own way).
            seed = _wrap_core(CoreTensor.ones(data.shape, data.device, data.dtype))
        elif grad is None:
            seed = ones(self.shape, self.device, self.dtype)
        else:
            device = self.device
            if device >= DEV_GPU_0 and isinstance(grad, np.ndarray):
                raise ValueError(" input grad should not be ndarray,if current Tensor is on GPU device.")
            seed = self._to_tensor(grad)
            if seed.device != device:
                raise RuntimeError(
                    "grads.device: " + str(get_readable_device_str(seed.device))
                    + " is in different devices with output.device: "
                    + str(get_readable_device_str(device)) + "."
                )
        global_backend.backward(self, grad=seed, retain_graph=retain_graph)

    # ------------------------------------------------ wrapping and value copy

    @classmethod
    def maybe_convert_from_torch(cls, t):
        """Wrap a raw tensor of another library (identity stamp -1)."""
        instance = global_backend.create_new_qtensor(cls, t)
        instance.id = -1
        instance.nodes = []
        instance._grad_data = None
        instance._hook_function = None
        instance._post_accumulate_grad_hooks = None
        return instance

    @classmethod
    def create_from_torch(cls, t):
        """A new tensor holding the raw tensor ``t`` itself, without conversion."""
        instance = cls.__new__(cls)
        instance.data = t
        instance.requires_grad = t.requires_grad
        instance.id = -1
        instance.nodes = []
        instance._grad_data = None
        instance._hook_function = None
        instance._post_accumulate_grad_hooks = None
        instance.name = ""
        instance.output_idx = 0
        return instance

    @classmethod
    def _to_tensor(cls, tensor):
        """Convert ``tensor`` to a ``QTensor``: None stays None, a ``QTensor`` is
        returned itself, a number, list or numpy array becomes a tensor on the
        CPU, a raw core tensor is wrapped on its own device in its own dtype."""
        # A raw core tensor (a backend result) is the common case: tested first.
        # Under the native backends the constructor would keep it as it is, so
        # the fields are set here directly, as the constructor sets them.
        if type(tensor) is CoreTensor and global_backend.create_tensor is _CREATE_KEEPING_CORE:
            return _wrap_core(tensor)
        if isinstance(tensor, QTensor):
            return tensor
        if tensor is None:
            return None
        if isinstance(tensor, CoreTensor):
            return QTensor(tensor, False, None, tensor.device, tensor.dtype)
        if isinstance(tensor, _NUMBER_TYPES):
            return QTensor(data=[tensor], requires_grad=False, nodes=None, device=DEV_CPU)
        if isinstance(tensor, _ARRAY_OR_LIST):
            return QTensor(tensor, requires_grad=False, nodes=None, device=DEV_CPU)
        return QTensor.maybe_convert_from_torch(tensor)

    @classmethod
    def _to_numpy(cls, qtensor):
        """A numpy array of the values of a tensor of any backend."""
        if hasattr(qtensor, "to_numpy"):
            return qtensor.to_numpy()
        return qtensor.detach().numpy()

    def copy_value_from(self, other_tensor):
        """Copy the values of ``other_tensor`` into this tensor in place, in
        this tensor's dtype; ``other_tensor`` is left as it is."""
        if _holds_foreign_data(self):
            return get_backend(self).copy_data_from(self, other_tensor)
        # The core's copy converts to the destination's dtype, so the source
        # keeps its own data and precision.
        _torvane.copyTensor(other_tensor.data, self.data)

    def float(self):
        """A copy of the values in ``kfloat32``."""
        return self.astype(kfloat32)

    def copy_(self, src):
        """Copy ``src`` (a Python number or a ``QTensor``) into this tensor in
        place and return this tensor."""
        if _holds_foreign_data(self):
            return get_backend(self).copy_(self, src)
        if isinstance(src, _NUMBER_TYPES):
            others = full_like(self, src, device=self.device, dtype=self.dtype)
            self.data.copy_from_(others.data)
            return self
        if isinstance(src, QTensor):
            self.data.copy_from_(src.data)
            return self
        raise ValueError("input for copy_() should be int,float or QTensor. got " + str(src.__class__))

    def copy(self):
        """A new tensor with its own copy of the values and no graph history."""
        return self.detach().clone()

    # ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
    def exp(self):
        """Element-wise exponential."""
        return global_backend.exp(self)

    def sin(self):
        """Element-wise sine."""
        return global_backend.sin(self)

    def cos(self):
        """Element-wise cosine."""
        return global_backend.cos(self)

    def tan(self):
        """Element-wise tangent."""
        return global_backend.tan(self)

    def asin(self):
        """Element-wise arc sine."""
        return global_backend.asin(self)

    def acos(self):
        """Element-wise arc cosine."""
        return global_backend.acos(self)

    def atan(self):
        """Element-wise arc tangent."""
        return global_backend.atan(self)

    def tanh(self):
        """Element-wise hyperbolic tangent."""
        return global_backend.tanh(self)

    def neg(self):
        """Element-wise negation."""
        return global_backend.neg(self)

    def __neg__(self):
        return neg(self)

    def square(self):
        """Element-wise square."""
        return square(self)

    def conj(self):
        """Complex conjugate."""
        return conj(self)

    def real(self):
        """Real parts."""
        return real(self)

    def imag(self):
        """Imaginary parts."""
        return imag(self)

    def adjoint(self):
        """Conjugate transpose of the last two axes."""
        return adjoint(self)

    def matmul(self, other):
        """Matrix product with ``other``."""
        return matmul(self, other)

    def logical_or(self, t2):
        """Element-wise logical or."""
        return logical_or(self, t2)

    def logical_not(self):
        """Element-wise logical negation."""
        return logical_not(self)

    def sum(self, dim: _axis_type = None, keepdim: bool = False):
        """Sum over ``dim`` (all elements when None)."""
        return sums(self, dim, True if keepdim else False)

    def mean(self, dim: _axis_type = None, keepdim: bool = False):
        """Arithmetic mean over ``dim`` (all elements when None)."""
        return mean(self, dim, True if keepdim else False)

    def max(self, dim: _axis_type = None, keepdim: bool = False):
        """Largest values over ``dim`` (all elements when None)."""
        return max(self, dim, True if keepdim else False)

    def min(self, dim: _axis_type = None, keepdim: bool = False):
        """Smallest values over ``dim`` (all elements when None)."""
        return min(self, dim, True if keepdim else False)

    def median(self, dim: _axis_type = None, keepdim: bool = False):
        """Median over ``dim`` (all elements when None)."""
        return median(self, dim, True if keepdim else False)

    def norm(self, dim: _axis_type = None):
        """L2 (Frobenius) norm over ``dim`` (all elements when None)."""
        return frobenius_norm(self, dim)

    def l2_norm(self):
        """L2 norm of all elements."""
        return l2_norm(self)

    def argmax(self, dim: _axis_type = None, keepdim: bool = False):
        """Indices of the largest values (over all elements when ``dim`` is None)."""
        return global_backend.argmax(self, dim, True if keepdim else False)

    def argmin(self, dim: _axis_type = None, keepdim: bool = False):
        """Indices of the smallest values (over all elements when ``dim`` is None)."""
        return global_backend.argmin(self, dim, True if keepdim else False)

    def all(self):
        """Whether every element is non-zero."""
        return global_backend.all(self)

    def any(self):
        """Whether any element is non-zero."""
        return global_backend.any(self)

    def reshape(self, shape):
        """The same elements under a new shape."""
        return reshape(self, shape)

    def reshape_(self, new_shape: _size_type):
        """Reshape in place; returns None."""
        return global_backend.reshape_(self, new_shape)

    def view(self, shape: _size_type):
        """A tensor sharing the data under a new shape."""
        return global_backend.view(self, shape)

    def flatten(self, start: int = 0, end: int = -1):
        """Merge the axes ``start`` to ``end`` into one."""
        return flatten(self, as_int(start, "start"), as_int(end, "end"))

    def permute(self, permute_dim: _size_type):
        """The tensor with its axes in the order ``permute_dim``."""
        return permute(self, permute_dim)

    def moveaxis(self, source: _size_type, destination: _size_type):
        """Move axis (or axes) ``source`` to position ``destination``."""
        return moveaxis(self, source, destination)

    def tile(self, reps):
        """Repeat the tensor along its axes ``reps`` times."""
        return tile(self, reps)

    def narrow(self, dim: int, start: int, length: int):
        """The ``length`` elements from ``start`` along ``dim``."""
        return narrow(self, as_int(dim, "dim"), as_int(start, "start"), as_int(length, "length"))

    def unbind(self, dim=0):
        """The slices along ``dim``, that axis removed."""
        return global_backend.unbind(self, dim)

    def broadcast_to(self, ref: _shape_type):
        """The tensor expanded to the shape ``ref``."""
        return broadcast_to(self, ref)

    def __getitem__(self, item):
        """Select with a slice, an integer, a QTensor (integer indices or a
        boolean mask) or a tuple of these, numpy-style; returns a new QTensor.

        Chained indexing such as ``a[3][4][1]`` is not supported: write
        ``a[3, 4, 1]``. Ellipsis (``...``) is not supported.

        Example::

            a = QTensor(np.arange(60.0).reshape(4, 5, 3))
            a[1:3, 0]                     # basic slicing
            a[a > 30.0]                   # boolean mask from a comparison
            a[QTensor([0, 2]), QTensor([1, 4])]   # advanced indexing
        """
        return global_backend.getitem(self, item)

    def __setitem__(self, key, value):
        """Write ``value`` in place into the part that ``key`` selects (the
        index kinds of ``__getitem__``); returns None.

        Example::

            a = QTensor(np.zeros((4, 5, 3)))
            a[1:3, 0] = 1.0                          # basic slicing
            a[a > 0.5] = 2.0                         # boolean mask
            a[QTensor([0, 2]), QTensor([1, 4])] = 3.0   # advanced indexing
        """
        global_backend.setitem(self, key, value)

    def masked_fill(self, mask, value):
        """A new tensor with ``value`` where ``mask`` is set."""
        return global_backend.masked_fill(self, mask, value)

    def masked_fill_(self, mask, value):
        """Write ``value`` in place where ``mask`` is set."""
        return global_backend.masked_fill_(self, mask, value)

    def zero_grad(self):
        """Set the gradient to zeros (creating it when there is none)."""
        return global_backend.zero_grad(self)

    def _register_post_accumulate_grad_hook(self, hook: Callable):
        """Register ``hook`` to run after a gradient accumulates; returns its handle."""
        return global_backend._register_post_accumulate_grad_hook(self, hook)

    def astype(self, dtype):
        """A new tensor with the values converted to ``dtype``."""
        return astype(self, dtype)

    type = astype

    def to_numpy(self):
        """A numpy array holding a copy of the values."""
        return global_backend.to_numpy(self)

    def getdata(self):
        """The values as a numpy array."""
        return global_backend.to_numpy(self)

    def move_to_device(self, device):
        """Move the tensor to ``device`` in place."""
        return global_backend.move_to_device(self, device)

    def copy_to_device(self, device):
        """A new copy of the tensor on ``device``."""
        return global_backend.copy_to_device(self, device)

    to = copy_to_device

    def _copy_c_data_from(self, qtensor):
        """Copy the values of ``qtensor`` into this tensor in place."""
        return global_backend.copy_data_from(self, qtensor)

    def _shallow_copy_raw_data(self, other):
        """Make the raw tensor share ``other``'s storage; no values are copied."""
        global_backend.shallow_copy_raw_data(self, other)

    def fill_(self, v: _scalar_type):
        """Set every element to ``v`` in place; returns None."""
        global_backend.fill_(self, v)

    def add_(self, t):
        """Add ``t`` in place and return this tensor."""
        global_backend.add_(self, t)
        return self

    def sub_(self, t):
        """Subtract ``t`` in place and return this tensor."""
        global_backend.sub_(self, t)
        return self

    def mul_(self, t):
        """Multiply by ``t`` in place and return this tensor."""
        global_backend.mul_(self, t)
        return self

    mult_ = mul_

    def div_(self, t):
        """Divide by ``t`` in place and return this tensor."""
        global_backend.div_(self, t)
        return self

    def fill_rand_uniform_with_bound_(self, min_value: _scalar_type, max_value: _scalar_type):
        """Fill in place with uniform values between the bounds; returns None."""
        global_backend.uniform_(self, min_value, max_value)

    def clone(self):
        """A differentiable copy: gradients of the copy flow back to this tensor."""
        return global_backend.clone(self)

    def detach(self):
        """A new tensor over the same values, outside the autograd graph."""
        return global_backend.detach(self)

    def contiguous(self):
        """A tensor whose data is contiguous."""
        return global_backend.contiguous(self)

    def item(self):
        """The only element as a Python scalar."""
        return global_backend.item(self)

    def tril(self, diagonal=0):
        """Lower triangle of the last two axes, on and below ``diagonal``."""
        return global_backend.tril(self, diagonal)

    def triu(self, diagonal=0):
        """Upper triangle of the last two axes, on and above ``diagonal``."""
        return global_backend.triu(self, diagonal)

    def resolve_conj(self):
        """The values with a pending conjugation carried out."""
        return global_backend.resolve_conj(self)

    def clamp(self, min: Union[int, py_float, None] = None, max: Union[int, py_float, None] = None):
        """Limit every element to [``min``, ``max``] (None bounds nothing)."""
        return clamp(self, min, max)

    def clamp_(self, min: Union[int, float], max: Union[int, float]):
        """Limit every element to [``min``, ``max``] in place and return this tensor."""
        global_backend.clamp_(self, min, max)
        return self

    def fill_rand_uniform_(self, v: _scalar_type = 1):
        """Fill in place with uniform random values scaled by ``v``; returns None."""
        global_backend.fill_rand_uniform_(self, v)

    def fill_rand_signed_uniform_(self, v: _scalar_type = 1):
        """Fill in place with signed uniform random values scaled by ``v``; returns None."""
        global_backend.fill_rand_signed_uniform_(self, v)

    def fill_rand_normal_(self, m: _scalar_type = 0, s: _scalar_type = 1, fast_math: bool = True):
        """Fill in place with normal values of mean ``m`` and deviation ``s``; returns None."""
        global_backend.fill_rand_normal_(self, m, s, True if fast_math else False)

    def fill_rand_binary_(self, v: _scalar_type = 0.5):
        """Fill in place with 1 where a uniform draw is at least ``v``, else 0; returns None."""
        global_backend.fill_rand_binary_(self, v)

    def CPU(self):
        """A new copy of the tensor on the CPU."""
        return global_backend.CPU(self)

    def __rtruediv__(self, t):
        return rdivide(self, t)

    def __rpow__(self, base):
        return global_backend.rpow_scalar(self, base)

    def sinh(self):
        """Element-wise hyperbolic sine."""
        return global_backend.sinh(self)

    def cosh(self):
        """Element-wise hyperbolic cosine."""
        return global_backend.cosh(self)

    def __bool__(self):
        return is_nonzero(self)

    def isinf(self):
        """Boolean tensor, true where an element is infinite."""
        return isinf(self)

    def isnan(self):
        """Boolean tensor, true where an element is NaN."""
        return isnan(self)
    # ---- end of generated code

    def __matmul__(self, other):
        if not isinstance(other, QTensor):  # to_tensor returns a tensor itself
            other = to_tensor(other)
        return matmul(self, other)

    def __rmatmul__(self, other):
        if not isinstance(other, QTensor):
            other = to_tensor(other)
        return matmul(other, self)

    def is_complex(self):
        """Whether the dtype is complex."""
        return self.dtype in torvane_complex_dtypes

    def is_float(self):
        """Whether the dtype is a floating dtype."""
        return self.dtype in torvane_float_dtypes

    is_floating_point = is_float

    def transpose(self, new_dims: _axis_type = None):
        """Permute the axes (all of them reversed when ``new_dims`` is None)."""
        if new_dims is None:
            new_dims = list(_builtin_range(self.ndim - 1, -1, -1))
        return transpose(self, new_dims)

    def squeeze(self, dim: _axis_type = None):
        """Remove axes of size 1 (only among ``dim`` when given)."""
        return squeeze(self, dim=dim)

    def unsqueeze(self, dim: _axis_type):
        """Insert an axis of size 1 at ``dim``."""
        return unsqueeze(self, dim=dim)

    def reshape_as(self, other):
        """Reshape to the shape of ``other`` (any object with a ``shape``)."""
        return reshape(self, other.shape)

    def chunk(self, chunks: int, dim: int = 0):
        """Split into ``chunks`` pieces along ``dim``; a tuple."""
        chunks = as_int(chunks, "chunks")
        dim = as_int(dim, "dim")
        return chunk(self, chunks, dim)

    def split(self, split_size_or_sections: Union[int, List[int], Tuple[int, ...]], dim=0):
        """Split into pieces of the given size or sizes along ``dim``; a tuple."""
        return split(self, split_size_or_sections, dim)

    # ------------------------------------------- metadata and device moves

    @property
    def dtype_str(self):
        """The dtype code (same as ``dtype``)."""
        return global_backend.get_torvane_dtype(self.data.dtype)

    def dim(self, axis: Union[int, None] = None):
        """The number of axes, or the size of axis ``axis``."""
        if axis is None:
            return self.ndim
        axis = as_int(axis, "axis")
        return self.shape[maybe_wrap_dim(axis, self.ndim)]

    @property
    def pdata(self):
        """The values as a numpy array."""
        return self.to_numpy()

    @property
    def stride(self):
        """The strides of the raw tensor."""
        return global_backend.stride(self.data)

    def numel(self):
        """The number of elements."""
        return self.size

    @property
    def size(self):
        """The number of elements."""
        return global_backend.size(self.data)

    @property
    def layout(self):
        """The layout code of the raw tensor (0 for dense on the native backends)."""
        if check_not_default_backend():
            return get_backend().is_not_dense(self.data)
        return self.data.Layout()

    @property
    def is_sparse(self):
        """Whether the data is not dense."""
        return global_backend.is_not_dense(self)

    @property
    def is_dense(self):
        """Whether the data is dense."""
        return not self.is_sparse

    @property
    def is_csr(self):
        """Whether the tensor is in CSR layout."""
        return global_backend.is_csr(self)

    is_sparse_csr = is_csr

    def csr_members(self):
        """(row pointers, column indices, values) of a CSR tensor."""
        assert self.is_sparse_csr == 1, "csr_members() is only valid for csr tensor."
        members = global_backend.csr_members(self.data)
        return (members[0], members[1], members[2])

    @property
    def nnz(self):
        """The number of stored values of a CSR tensor."""
        if self.is_sparse_csr:
            return self.csr_members()[2].numel()
        raise ValueError("Only Supports csr sparse tensor currently.")

    @property
    def is_cpu(self):
        """Whether the tensor is on the CPU."""
        return self.isCPU()

    @property
    def is_leaf(self):
        """Whether the tensor is a leaf of the autograd graph."""
        return global_backend.is_leaf(self)

    @property
    def is_gpu(self):
        """Whether the tensor is on a GPU."""
        return self.isGPU()

    @property
    def is_contiguous(self):
        """Whether the raw data is contiguous."""
        return self.data.is_contiguous()

    @property
    def is_conj(self):
        """Whether a conjugation is pending on the raw data."""
        return self.data.is_conj()

    def is_floating_point_or_complex(self):
        """Whether the dtype is a floating or complex dtype."""
        return self.dtype in torvane_complex_float_dtypes

    def data_ptr(self):
        """The address of the raw data."""
        return self.data.data_ptr()

    def GPU(self, device=DEV_GPU_0):
        """A new copy of the tensor on GPU ``device``."""
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU_0,DEV_GPU_1,... for GPU")
        return global_backend.GPU(self, device)

    gpu = GPU

    def cpu(self):
        """A new copy of the tensor on the CPU."""
        return self.CPU()

    def to_gpu(self, device=DEV_GPU_0):
        """Move the tensor to GPU ``device`` in place and return it."""
        return self.toGPU(device)

    def toGPU(self, device=DEV_GPU_0):
        """Move the tensor to GPU ``device`` in place and return it."""
        if device == self.device:
            return self
        if device < DEV_GPU_0:
            raise ValueError("device  " + str(device) + " should be DEV_GPU,DEV_GPU_1,... for GPU")
        return global_backend.toGPU(self, device)

    def to_cpu(self):
        """Move the tensor to the CPU in place and return it."""
        if self.device == DEV_CPU:
            return self
        return global_backend.toCPU(self)

    toCPU = to_cpu

    def isCPU(self):
        """Whether the tensor is on the CPU."""
        return self.device == DEV_CPU

    def isGPU(self):
        """Whether the tensor is on a GPU."""
        return self.device >= DEV_GPU_0

    @property
    def is_cuda(self):
        """Whether the tensor is on a GPU."""
        return self.is_gpu

    # ---------------------------------------------------------------- printing

    @property
    def print_prev_node(self):
        """Names of the graph nodes, or "" when there are none."""
        if self.nodes:
            return [node.name for node in self.nodes]
        return ""

    def __repr__(self):
        np.set_printoptions(suppress=True, precision=7, threshold=12)
        if not self.is_dense:
            return _csr_repr(self)
        dtype = self.dtype
        shown = self
        if dtype == kbfloat16:
            shown = self.astype(kfloat32)
            warnings.warn("source QTensor is kbfloat16 dtype, cast to np.float32 for print", UserWarning)
        values = np.array2string(shown.getdata(), None, None, None, ",", "")
        return (
            "\n" + values + "\n<" + self.__class__.__name__ + " " + str(self.shape) + " "
            + str(get_readable_device_str(self.device)) + " " + str(get_readable_dtype_str(dtype)) + ">"
        )

    def info(self):
        """Print a description of the raw tensor."""
        self.data.info()

    # ------------------------------------- Python numbers and lists

    def _host_values(self):
        # numpy has no bfloat16: those values are read as float32, as __repr__ shows them.
        shown = self.astype(kfloat32) if self.dtype == kbfloat16 else self
        return global_backend.to_numpy(shown)

    def _only_value(self, kind):
        count = self.numel()
        if count != 1:
            raise ValueError(f"only a QTensor of one element converts to a Python {kind}, got {count} elements "
                             f"(shape {self.shape}): index one element first, or use tolist()")
        return self._host_values().reshape(-1)[0].item()

    def __float__(self):
        return float(self._only_value("float"))

    def __int__(self):
        # Truncates towards zero, as int() of a float does.
        return int(self._only_value("int"))

    def tolist(self):
        """The values as nested Python lists of Python numbers (a number for a
        tensor without axes)."""
        return self._host_values().tolist()

    # ------------------------------------- operators and container protocol

    def __len__(self):
        if self.dim() == 0:
            raise TypeError("iteration over a 0-d tensor")
        return self.shape[0]

    def __iter__(self):
        if self.dim() == 0:
            raise TypeError("iteration over a 0-d tensor")
        return iter(self.unbind())

    def __add__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return add(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return add_scalar(self, t)
        return add(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __iadd__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return add(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return add_scalar(self, t)
        return add(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __imul__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return mul(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return mul_scalar(self, t)
        return mul(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __isub__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return sub(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return add_scalar(self, -t)
        return sub(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __idiv__(self, t):
        if isinstance(t, _NUMBER_TYPES):
            return _divide_by_number(self, t)
        return div(self, self._to_tensor(t))

    def __radd__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return add(t, self)
        if isinstance(t, _NUMBER_TYPES):
            return add_scalar(self, t)
        return add(t if isinstance(t, QTensor) else to_tensor(t), self)

    def __sub__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return sub(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return add_scalar(self, -t)
        return sub(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __rsub__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return sub(t, self)
        if isinstance(t, _NUMBER_TYPES):
            return rsub_scalar(self, t)
        return sub(t if isinstance(t, QTensor) else to_tensor(t), self)

    def __mul__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return mul(self, t)
        if isinstance(t, _NUMBER_TYPES):
            return mul_scalar(self, t)
        return mul(self, t if isinstance(t, QTensor) else to_tensor(t))

    def __rmul__(self, t):
        if type(t) is QTensor:  # the common case, tested before the number types
            return mul(t, self)
        if isinstance(t, _NUMBER_TYPES):
            return mul_scalar(self, t)
        return mul(t if isinstance(t, QTensor) else to_tensor(t), self)

    def __truediv__(self, t):
        if isinstance(t, _NUMBER_TYPES):
            return _divide_by_number(self, t)
        return divide(self, self._to_tensor(t))

    def __pow__(self, t):
        if isinstance(t, _NUMBER_TYPES):
            return to_tensor(global_backend.pow_scalar(self, t))
        return power(self, t)

    def __eq__(self, other):
        if other is None:
            return False
        return _compare_with(self, other, equal, "__eq__")

    def __ne__(self, other):
        if other is None:
            return True
        return _compare_with(self, other, not_equal, "__ne__")

    def __lt__(self, other):
        return _compare_with(self, other, less, "__lt__")

    def __gt__(self, other):
        return _compare_with(self, other, greater, "__gt__")

    def __le__(self, other):
        return _compare_with(self, other, less_equal, "__le__")

    def __ge__(self, other):
        return _compare_with(self, other, greater_equal, "__ge__")

    def __and__(self, other):
        return _compare_with(self, other, bitwise_and, "__and__", int, same_dtype=True)

    # --------------------------------------- arithmetic and masked fill

    @property
    def is_bool(self):
        """Whether the dtype is ``kbool``."""
        return self.dtype == kbool

    def _inplace_binary_helper(self, t):
        """The second operand of an in-place binary operation: a number as it
        is, anything else as a raw tensor broadcast to this tensor's shape."""
        if isinstance(t, _NUMBER_TYPES):
            return t
        t_b = to_tensor(t)
        if t_b.size == 1 and t_b.device == DEV_CPU and self.device >= DEV_GPU_0:
            t_b = t_b.toGPU(self.device)
        shape = self.shape
        if t_b.shape == shape:  # the common case: no broadcast (a view of the same values) needed
            return t_b.data
        return broadcast_to(t_b, shape).data

    def _binary_helper(self, t):
        """The two operands of a binary operation as the backend prepares them."""
        t1, t2 = global_backend._binary_helper(self, t)
        return (t1, t2)

    def add(self, t):
        """Element-wise sum, a new tensor."""
        t1, t2 = self._binary_helper(t)
        return add(t1, t2)

    def sub(self, t):
        """Element-wise difference, a new tensor."""
        t1, t2 = self._binary_helper(t)
        return sub(t1, t2)

    def mul(self, t):
        """Element-wise product, a new tensor."""
        t1, t2 = self._binary_helper(t)
        return mul(t1, t2)

    mult = mul

    def div(self, t):
        """Element-wise quotient, a new tensor."""
        if isinstance(t, _NUMBER_TYPES):
            return _divide_by_number(self, t)
        return divide(self, self._to_tensor(t))

    # ------------------------------------------------------------------ DLPack

    def __dlpack_device__(self):
        return _core._deviceToDLDevice(self.data.device)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        # copy None, as the DLPack protocol has it: a consumer that says nothing
        # (torch.from_dlpack) lets a conjugated or reversed view leave as a copy.
        if self.requires_grad:
            raise BufferError("Can't export tensors that require gradient. Use tensor.detach() first.")
        return self.data.__dlpack__(stream=stream, max_version=max_version, dl_device=dl_device, copy=copy)

    init_from_tensor = copy_value_from

# A new ``QTensor`` over a raw core tensor, its fields set as the constructor
# sets them, for a caller that knows the native backends are active (their
# ``create_tensor`` would keep the core tensor as it is). Built in the core,
# where the gate call wraps the states it writes with it.
_wrap_core = _torvane.tensor_wrapper(QTensor, generate_unique_id)

# Method calls that cannot be bound report in the API's words.
api_functions(QTensor)

from pytorvane.tensor._functions import *  # noqa: E402,F401,F403
from pytorvane.tensor._shape_functions import *  # noqa: E402,F401,F403
from pytorvane.tensor._selection_functions import *  # noqa: E402,F401,F403
from pytorvane.tensor._padding_functions import *  # noqa: E402,F401,F403
from pytorvane.tensor._contraction_functions import *  # noqa: E402,F401,F403
from pytorvane.tensor._composite_functions import *  # noqa: E402,F401,F403
