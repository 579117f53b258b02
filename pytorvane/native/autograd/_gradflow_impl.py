"""The native autograd backend: ``Torvane_Native_Autograd_Impl_Backend``.

Every operation is a static method that takes the core tensors out of the
``data`` fields of its ``QTensor`` arguments, makes its call into the native
core (``pytorvane._core``) and wraps a tensor result with ``to_tensor``. The
autograd graph, the gradients, the gradient-enabled flag and the random
generator all live in the core; the class holds no state.

The class body holds the tensor life cycle: creation and raw-data access,
device and dtype moves, JAX exchange, factories, random numbers, gradient
state, ``backward`` and the gradient hooks. The other operations are written
in share modules, each as static methods of a holder class
(``ElementwiseOps``, ``ArithmeticOps``, ...), which the backend class has for
bases; a name defined twice stops the import. The shares call each other's
holders directly, never the backend class. The shares' module-level helpers
are re-exported here.

The tensor package imports the backend registry, which imports this module,
so ``to_tensor`` is bound on the first call of an operation and ``QTensor`` is
imported inside the operations, never at load.
"""

from __future__ import annotations

import functools
import sys
import weakref
from builtins import max as py_max, slice as py_slice  # noqa: F401  (names of the indexing helpers)
from collections import OrderedDict
from functools import reduce  # noqa: F401  (used by the arithmetic and layer shares)
from typing import Callable, List, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.dtype import (  # noqa: F401  (kint32, kbfloat16: used by the shares)
    dtype_map,
    get_default_dtype,
    get_readable_dtype_str,
    kbfloat16,
    kcomplex64,
    kcomplex128,
    kfloat32,
    kfloat64,
    kint32,
    torvane_complex_dtypes,
    torvane_float_dtypes,
    valid_param_dtype,
)
from pytorvane import _circuit_runtime as circuit_runtime, _core
from pytorvane.types import (  # noqa: F401  (annotation texts)
    _axis_type,
    _device_type,
    _dtype_type,
    _scalar_type,
    _shape_type,
    _size_type,
)
from pytorvane.utils._args import api_functions, as_int
from pytorvane.native.autograd.grad_switch import no_grad

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor
_DTYPE_CLASS = _core.QTensorDtype

from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend  # noqa: E402
from pytorvane.native.utils import bind_on_first_call, copy_grad_flag, host_array  # noqa: E402
from pytorvane.native.utils import _parse_slice_string, maybe_wrap_dim  # noqa: E402,F401

numeric_types = (float, int, np.generic)
MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max

to_tensor = bind_on_first_call(globals(), "to_tensor")


@functools.lru_cache(maxsize=None)
def _get_torvane_dtype_impl(dtype):
    """The dtype constant of a dtype code (or of anything ``int()`` accepts)."""
    from pytorvane.dtype import torvane_dtype_map

    return torvane_dtype_map[dtype if type(dtype) is int else int(dtype)]


def _get_torvane_dtype(dtype):
    """The dtype constant of a dtype code. A core tensor's dtype already is
    one of the constants and is returned as it is: every ``dtype`` read of a
    tensor comes here, and the memoised lookup would hash the enum member
    in Python code first."""
    if type(dtype) is _DTYPE_CLASS:
        return dtype
    try:
        return _get_torvane_dtype_impl(dtype)
    except TypeError:
        # Not a number: the dtype of a tensor of another library (a torch
        # tensor made under the torch backend), which the native backend does not read.
        raise TypeError(f"{dtype!r} is not a dtype of the native backend (a dtype code): a tensor made under "
                        "another backend cannot be used under this one") from None


# ---- helpers of the life-cycle operations --------------------------------------------

# Numpy element types a core tensor is built from, and the Python number types
# of the one-number lists that `to_tensor` makes from scalars.
_NUMPY_SCALAR_TYPES = frozenset(
    (np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64,
     np.float32, np.float64, np.complex64, np.complex128))
_PYTHON_NUMBER_TYPES = {bool: np.bool_, int: np.int64, float: np.float64, complex: np.complex128}
_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1
_KEEP_ELEMENT_TYPE = -1  # tells the core constructor to keep the array's type

_GRAD_DTYPES = torvane_complex_dtypes + torvane_float_dtypes

_GPU_MOVE_FAILED = ("Failed to move Create Tensor on GPU {}." + " " * 29
                    + "Support GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")
_BAD_DEVICE = ("Failed to move Create Tensor on device {}." + " " * 24
               + "Support CPU device is 0, GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")
_NO_GRAD_OUTPUT = (
    "The output tensor does not require gradients (output.requires_grad == False). This may occur if you "
    "used a non-autograd function in the forward pass. To enable gradient computation, ensure that all "
    "operations are performed on tensors with requires_grad=True, or use autograd-compatible functions.")


def _dtype_for_python_data(element_type):
    """Dtype asked of the core for data converted from Python objects (numpy
    element type ``element_type``): floats take the default dtype, complex
    numbers its complex partner, everything else keeps its element type."""
    if element_type is np.float64:
        return get_default_dtype()
    if element_type is np.complex128:
        return kcomplex64 if get_default_dtype() == kfloat32 else kcomplex128
    return _KEEP_ELEMENT_TYPE


def _refuse_complex_to_real(dtype):
    if dtype is not None and dtype not in torvane_complex_dtypes:
        raise ValueError("Can not convert complex to non-complex.")


def _core_from_other_device(data, device, dtype):
    """``create_tensor`` for a core tensor on another device: move it to
    ``device`` in place, then convert to ``dtype`` (its own dtype when None)."""
    if device == DEV_CPU:
        data.toCPU(DEV_CPU)
        return data.toDtype(data.dtype if dtype is None else dtype)
    if device >= DEV_GPU_0:
        try:
            data.toGPU(device)
            return data.toDtype(data.dtype if dtype is None else dtype)
        except Exception as error:
            raise ValueError(_GPU_MOVE_FAILED.format(device)) from error
    raise ValueError(_BAD_DEVICE.format(device))


def _one_number(data):
    """The number of a one-element list of a plain Python number, else None.

    ``to_tensor`` wraps every scalar as ``[x]``; the core builds such a list
    directly, so it skips the numpy conversion.
    """
    if type(data) is list and len(data) == 1:
        x = data[0]
        kind = type(x)
        if kind is float or kind is complex or kind is bool or (kind is int and _INT64_MIN <= x <= _INT64_MAX):
            return x
    return None


def _host_array(core):
    """Numpy array of a core tensor's values, over its memory when it lies on
    the CPU (a lazily conjugated tensor is resolved into a copy); an empty
    tensor gives an empty one-dimensional array of its element type."""
    if core.device >= DEV_GPU_0:
        core = core.CPU(DEV_CPU)
    if core.size == 0:
        return np.array([], dtype=dtype_map[str(core.dtype)])
    return np.asarray(core)


def _set_requires_grad_and_zero(t, requires_grad):
    """Gradient flag of a new tensor made with a ``requires_grad`` argument:
    always set; a tensor that then requires a gradient gets a zero one."""
    t.requires_grad = bool(requires_grad)
    if t.requires_grad:
        t.zero_grad()
    return t


_copy_flag_from = copy_grad_flag


def _copy_to(self, copy):
    """A new tensor holding ``copy`` of the core tensor of ``self``, with the
    source's gradient flag and, for a leaf, a copy of its gradient."""
    result = to_tensor(copy(self.data))
    requires_grad = self.requires_grad
    result.requires_grad = requires_grad
    if requires_grad and self.is_leaf:
        grad = self.data.grad()
        if grad is not None:
            result.grad = to_tensor(copy(grad))
    return result


def _move_in_place(self, move):
    """Moves the core tensor of ``self`` and, when it requires a gradient, the
    stored gradient, with ``move`` (a core tensor method applied in place)."""
    move(self.data)
    if self.requires_grad:
        grad = self.data.grad()
        if grad is not None:
            move(grad)
    return self


def _hook_owner(obj):
    """How a gradient hook refers to the model it serves: weakly when the
    model allows it. The core keeps hooks with the parameters' core tensors,
    out of sight of Python's collector, so a hook holding its model strongly
    would keep the model and its parameters alive for good."""
    try:
        return weakref.ref(obj)
    except TypeError:
        return lambda: obj


# The operations written in the share modules, one holder class each; the
# backend inherits them.
from pytorvane.native.autograd import (  # noqa: E402
    _gradflow_arith, _gradflow_elementwise, _gradflow_hooks, _gradflow_index, _gradflow_layers, _gradflow_optim,
    _gradflow_quantum,
)

_SHARES = (
    (_gradflow_elementwise, _gradflow_elementwise.ElementwiseOps),
    (_gradflow_arith, _gradflow_arith.ArithmeticOps),
    (_gradflow_index, _gradflow_index.IndexingOps),
    (_gradflow_layers, _gradflow_layers.LayerOps),
    (_gradflow_hooks, _gradflow_hooks.LayerHookOps),
    (_gradflow_optim, _gradflow_optim.OptimizerOps),
    (_gradflow_quantum, _gradflow_quantum.QuantumOps),
)


class Torvane_Native_Autograd_Impl_Backend(*(holder for _, holder in _SHARES), Torvane_Native_Impl_Backend):
    """The default backend ("pytorvane-ad"): tensor operations on the native
    core with the core's autograd."""

    # ---- creation from Python data and raw-data access --------------------------------

    @staticmethod
    def create_tensor(data, device, dtype):
        """The core tensor a ``QTensor`` of ``data`` holds, on ``device`` in ``dtype``
        (None: the dtype the data suggests)."""
        if isinstance(data, CoreTensor):
            # The road of every operation result that `to_tensor` wraps.
            if data.device == device:
                return data.toDtype(data.dtype if dtype is None else dtype)
            return _core_from_other_device(data, device, dtype)
        number = _one_number(data)
        if number is not None:
            if type(number) is complex:
                _refuse_complex_to_real(dtype)
            if dtype is None:
                dtype = _dtype_for_python_data(_PYTHON_NUMBER_TYPES[type(number)])
            return CoreTensor(data, device, dtype)
        assert data is not None, "Can not create QTensor from None."
        if isinstance(data, np.ndarray):
            array = data  # the core copies it, so the caller's array is never shared
            chosen = _KEEP_ELEMENT_TYPE
        else:
            # asarray, not array: the core copies anyway, and an object whose
            # __array__ predates numpy 2's copy keyword (a torch tensor) is
            # then asked for its values without one.
            array = host_array(data)
            chosen = _dtype_for_python_data(array.dtype.type)
        if array.dtype.kind == "c":  # a complex element type
            _refuse_complex_to_real(dtype)
        if array.dtype.type not in _NUMPY_SCALAR_TYPES:
            raise TypeError(f"source_array {array} should be a NumPy array of numeric scalar type")
        return CoreTensor(array, device, chosen if dtype is None else dtype)

    @staticmethod
    def create_new_qtensor(cls, t):
        return cls(data=t, requires_grad=False, nodes=None)

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        """``self_tensor`` takes the dtype and values of ``other_tensor`` (float or
        complex); its ``requires_grad`` stays."""
        if not valid_param_dtype(other_tensor.dtype):
            raise ValueError("init_from_tensor() only accepts float or complex data type.")
        requires_grad = self_tensor.requires_grad
        with no_grad():
            if other_tensor.dtype != self_tensor.dtype:
                self_tensor.data = self_tensor.data.toDtype(other_tensor.dtype)
            torvane_core.copyTensor(other_tensor.data, self_tensor.data)
        self_tensor.requires_grad = requires_grad

    @staticmethod
    def copy_data_from(dst, src):
        """Writes the values of ``src`` into the core tensor of ``dst``."""
        torvane_core.copyTensor(src.data, dst.data)

    copy_ = copy_data_from

    @staticmethod
    def shallow_copy_raw_data(self, other):
        """Makes the core tensor of ``self`` refer to the storage of ``other``."""
        self.data.shallow_copy_raw_data(other.data)

    @staticmethod
    def getdata(self_tensor):
        """Numpy array of the values; shares the memory of a dense CPU tensor."""
        source = self_tensor.data
        if source.size != 0 and not self_tensor.is_dense:
            raise ValueError("getdata() does not support non-dense QTensor.")
        return _host_array(source)

    @staticmethod
    def item(self_tensor):
        if self_tensor.data.size != 1:
            raise RuntimeError("Cannot call item() on QTensor has more than one element!")
        return self_tensor.getdata().item()

    @staticmethod
    def as_qtensor(x):
        return x

    @staticmethod
    def is_not_dense(self):
        return not self.data.is_dense()

    @staticmethod
    def is_csr(self):
        return self.data.is_csr()

    @staticmethod
    def csr_members(data):
        raise NotImplementedError

    @staticmethod
    def size(data):
        return data.size

    @staticmethod
    def stride(data):
        return data.stride

    @staticmethod
    def get_torvane_device(device):
        # The native device codes are the core's own.
        return device

    get_torvane_dtype = staticmethod(_get_torvane_dtype)

    # ---- device and dtype moves ---------------------------------------------------------

    @staticmethod
    def toCPU(self):
        """Moves ``self`` (and a gradient it requires) to the CPU in place."""
        if self.device == DEV_CPU:
            return self
        return _move_in_place(self, lambda core: core.toCPU(DEV_CPU))

    to_cpu = toCPU

    @staticmethod
    def toGPU(self, device=DEV_GPU_0):
        """Moves ``self`` (and a gradient it requires) to GPU ``device`` in place."""
        if device == self.device:
            return self
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU,DEV_GPU_1,... for GPU")
        return _move_in_place(self, lambda core: core.toGPU(device))

    @staticmethod
    def move_to_device(self, device):
        """In-place move to ``device``; a code that is neither CPU nor GPU does nothing."""
        if device == DEV_CPU:
            Torvane_Native_Autograd_Impl_Backend.toCPU(self)
        if device >= DEV_GPU_0:
            Torvane_Native_Autograd_Impl_Backend.toGPU(self, device)

    @staticmethod
    def CPU(self):
        """A new tensor on the CPU (the source stays)."""
        return _copy_to(self, lambda core: core.cpu_raii(DEV_CPU))

    @staticmethod
    def GPU(self, device=DEV_GPU_0):
        """A new tensor on GPU ``device`` (the source stays)."""
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU_0,DEV_GPU_1,... for GPU")
        return _copy_to(self, lambda core: core.gpu_raii(device))

    @staticmethod
    def copy_to_device(self, device):
        if device == DEV_CPU:
            return Torvane_Native_Autograd_Impl_Backend.CPU(self)
        if device >= DEV_GPU_0:
            return Torvane_Native_Autograd_Impl_Backend.GPU(self, device)
        raise NotImplementedError

    @staticmethod
    def contiguous(t):
        return to_tensor(torvane_ad.contiguous(t.data))

    @staticmethod
    def astype(self_tensor, dtype):
        return to_tensor(torvane_ad.astype(self_tensor.data, dtype))

    @staticmethod
    def FLOAT_2_COMPLEX(param):
        """``param`` as the complex dtype of its precision (kept in its graph)."""
        dtype = param.dtype
        if dtype == kfloat32 or dtype == kbfloat16:
            return Torvane_Native_Autograd_Impl_Backend.astype(param, kcomplex64)
        if dtype == kfloat64:
            return Torvane_Native_Autograd_Impl_Backend.astype(param, kcomplex128)
        if dtype in torvane_complex_dtypes:
            return param
        raise ValueError("data type of complex or float is supported,got " + str(get_readable_dtype_str(dtype)))

    # ---- differentiable rotation matrices --------------------------------------------------
    # Float32/float64 angles take the real sine and cosine, then become complex
    # (the same values as the complex functions of a real angle, at a fraction
    # of the cost); other angles are made complex first.

    @staticmethod
    def ry_matrix(params):
        """[[cos(t/2), -sin(t/2)], [sin(t/2), cos(t/2)]] per angle: [B, 2, 2] for
        [B, 1] angles, [2, 2] for [1]."""
        ops = Torvane_Native_Autograd_Impl_Backend
        half = (params if params.dtype in (kfloat32, kfloat64) else ops.FLOAT_2_COMPLEX(params)) * 0.5
        c, s = ops.FLOAT_2_COMPLEX(ops.cos(half)), ops.FLOAT_2_COMPLEX(ops.sin(half))
        return ops.stack([ops.cat([c, -s], -1), ops.cat([s, c], -1)], -2)

    @staticmethod
    def crz_matrix(params):
        """diag(1, 1, e^(-i t/2), e^(i t/2)) per angle, the first qubit the
        control: [N, 4, 4] with N = ``params.shape[0]``."""
        ops = Torvane_Native_Autograd_Impl_Backend
        if params.dtype in (kfloat32, kfloat64):
            half = params * -0.5
            e_minus = ops.view_as_complex(ops.stack([ops.cos(half), ops.sin(half)], -1))
        else:
            e_minus = ops.exp(-0.5j * ops.FLOAT_2_COMPLEX(params))
        one, zero = ops.ones(e_minus.shape, e_minus.device, e_minus.dtype), ops.zeros_like(e_minus)
        entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, e_minus, zero, zero, zero, zero,
                   ops.conj(e_minus)]
        return ops.reshape(ops.cat(entries, -1), [params.shape[0], 4, 4])

    # ---- JAX exchange --------------------------------------------------------------------

    @staticmethod
    def convert_to_jax(tensor):
        """CoreTensor → JAX array via DLPack (zero-copy)."""
        import jax
        import jax.numpy as jnp

        if isinstance(tensor, jax.Array):
            return tensor
        if isinstance(tensor, np.ndarray):
            return jnp.array(tensor)
        if not isinstance(tensor, CoreTensor):
            return tensor
        import jax.dlpack

        return jax.dlpack.from_dlpack(torvane_ad.contiguous(tensor))

    @staticmethod
    def from_jax(x):
        """Convert a JAX array / ndarray / scalar to a QTensor."""
        return to_tensor(circuit_runtime.jax_to_core_tensor(x))

    @staticmethod
    def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
        """Wrap a pure JAX function as a Torvane-differentiable callable."""
        return circuit_runtime.jax_circuit_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)

    # ---- factories -----------------------------------------------------------------------

    @staticmethod
    def zeros(shape, device=DEV_CPU, dtype=None):
        if isinstance(shape, int):
            shape = (shape,)
        return to_tensor(CoreTensor.zeros(shape, device, dtype))

    @staticmethod
    def ones(shape, device=DEV_CPU, dtype=None):
        if device is None:
            device = DEV_CPU
        if dtype is None:
            dtype = get_default_dtype()
        return to_tensor(CoreTensor.ones(shape, device, dtype))

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        return to_tensor(CoreTensor.full(shape, value, device, dtype))

    @staticmethod
    def empty(shape, device=0, dtype=None):
        return to_tensor(CoreTensor.empty(shape, device, dtype))

    @staticmethod
    def zeros_like(t, device=None, dtype=None):
        if dtype is None:
            dtype = t.dtype
        if device is None:
            device = t.device
        return _copy_flag_from(t, to_tensor(CoreTensor.zeros(t.shape, device, dtype)))

    @staticmethod
    def full_like(t, value, device=None, dtype=None):
        return _copy_flag_from(t, to_tensor(CoreTensor.full(t.shape, value, device, dtype)))

    @staticmethod
    def empty_like(t, device=None, dtype=None):
        return _copy_flag_from(t, to_tensor(CoreTensor.empty(t.shape, device, dtype)))

    @staticmethod
    def ones_like(input):
        """A core tensor of ones shaped like ``input`` (not wrapped)."""
        return CoreTensor.ones(input.shape, input.device, input.dtype)

    @staticmethod
    def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        requires_grad = bool(requires_grad)
        core = CoreTensor.arange(start, end, step, device, dtype)
        if requires_grad and dtype is None and core.dtype not in _GRAD_DTYPES:
            # Integer bounds give an integer range, which cannot hold a
            # gradient: a range asked to require one takes the default dtype.
            core = core.toDtype(get_default_dtype())
        return _set_requires_grad_and_zero(to_tensor(core), requires_grad)

    @staticmethod
    def linspace(start, end, nums: int, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        nums = as_int(nums, "nums")
        return _set_requires_grad_and_zero(
            to_tensor(CoreTensor.linspace(start, end, nums, device, dtype)), requires_grad)

    @staticmethod
    def logspace(start, end, nums: int, base, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        nums = as_int(nums, "nums")
        return _set_requires_grad_and_zero(
            to_tensor(CoreTensor.logspace(start, end, nums, base, device, dtype)), requires_grad)

    @staticmethod
    def eye(size: int, offset: int = 0, device=0, dtype=None, requires_grad: bool = False):
        size = as_int(size, "size")
        offset = as_int(offset, "offset")
        return _set_requires_grad_and_zero(to_tensor(CoreTensor.eye(size, offset, device, dtype)), requires_grad)

    # ---- random seeds, fills and sampling ----------------------------------------------------

    @staticmethod
    def set_random_seed(seed):
        torvane_core.set_random_seed(seed)

    @staticmethod
    def get_random_seed():
        return torvane_core.get_random_seed()

    @staticmethod
    def randn(shape, mean=0.0, std=1.0, device=0, dtype=None, requires_grad: bool = False):
        return _set_requires_grad_and_zero(
            to_tensor(CoreTensor.randn(shape, mean, std, device, dtype)), requires_grad)

    @staticmethod
    def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        return _set_requires_grad_and_zero(
            to_tensor(CoreTensor.randu(shape, min, max, device, dtype)), requires_grad)

    @staticmethod
    def uniform_(self, min_value, max_value):
        CoreTensor.fill_rand_uniform_withbound_(self.data, min_value, max_value)

    @staticmethod
    def fill_rand_uniform_(self, v=1):
        CoreTensor.fill_rand_uniform_(self.data, v)

    @staticmethod
    def fill_rand_signed_uniform_(self, v=1):
        CoreTensor.fill_rand_signed_uniform_(self.data, v)

    @staticmethod
    def fill_rand_normal_(self, m=0, s=1, fast_math: bool = True):
        CoreTensor.fill_rand_normal_(self.data, m, s, bool(fast_math))

    @staticmethod
    def fill_rand_binary_(self, v=0.5):
        CoreTensor.fill_rand_binary_(self.data, v)

    @staticmethod
    def multinomial(t, num_samples: int):
        """``num_samples`` distinct indices per weight vector (``t`` 1-D) or per row
        (``t`` 2-D), each drawn with a chance proportional to its weight.

        Exponential-key sampling without replacement: the keys
        ``log(u) / (w + 1e-6)`` with ``u`` uniform in (0, 1) are ranked, and the
        largest ``num_samples`` win. The keys are drawn in a floating dtype
        whatever the weights' dtype.
        """
        num_samples = as_int(num_samples, "num_samples")
        ndim = len(t.shape)
        if ndim >= 3:
            raise ValueError("input should be 1 dim or 2dim")
        weights = _host_array(t.data)
        if (weights < 0).any():
            raise ValueError("multinomial weights should not be negative")
        if ndim == 1:
            if np.count_nonzero(weights) < num_samples:
                raise ValueError("num_samples should be lower than number of non-zero elements")
        elif ndim == 2:
            short_rows = np.flatnonzero(np.count_nonzero(weights, axis=1) < num_samples)
            if short_rows.size:
                raise ValueError(
                    "num_samples should be lower than number of non-zero elements in row " + str(short_rows[0]))
        w = t.data
        if w.dtype not in torvane_float_dtypes:
            w = torvane_ad.astype(w, kfloat64)
        u = CoreTensor.randu(t.shape, 0.0, 1.0, t.device, w.dtype)
        keys = torvane_ad.div(torvane_ad.log(u), torvane_ad.add_scalar(w, 1e-6))
        _, indices = torvane_ad.topk(keys, num_samples, -1, True, True)
        return to_tensor(indices)

    @staticmethod
    def binomial(total_counts, probs):
        """One binomial draw per element of ``probs``, with ``total_counts`` trials."""
        dtype, device, shape = probs.dtype, probs.device, probs.shape
        if isinstance(total_counts, int):
            total_counts = to_tensor(Torvane_Native_Autograd_Impl_Backend.full(
                shape, total_counts, device=device, dtype=dtype))
        else:
            total_counts = total_counts.astype(dtype).broadcast_to(shape)
        return to_tensor(CoreTensor.binomial(total_counts.data, probs.data))

    # ---- gradient state and graph utilities ----------------------------------------------

    @staticmethod
    def is_leaf(t):
        return t.data.is_leaf

    @staticmethod
    def requires_grad_getter(t):
        return t.data.requires_grad

    @staticmethod
    def requires_grad_setter(t, new_value):
        t.data.requires_grad = new_value

    @staticmethod
    def inplace_requires_grad(self):
        return self.requires_grad

    @staticmethod
    def grad(t):
        """The stored gradient as a tensor over the same core tensor, or None."""
        return to_tensor(t.data.grad())

    @staticmethod
    def grad_setter(t, new_value):
        """Stores the core tensor of ``new_value`` itself as the gradient; None clears it."""
        t.data.set_grad(CoreTensor() if new_value is None else new_value.data)

    @staticmethod
    def zero_grad(t):
        """Zeroes the stored gradient in place, creating a zero one when missing."""
        if t.requires_grad is False:
            raise ValueError("Running zero_grad(), while Tensor's requires_grad is False ")
        core = t.data
        grad = core.grad()
        if grad is None:
            core.set_grad(CoreTensor.zeros(core.shape, core.device, core.dtype))
        else:
            grad.fill_(0)

    @staticmethod
    def clone(t, mem_formate=0):
        return to_tensor(torvane_ad.clone(t.data, mem_formate))

    @staticmethod
    def detach(t):
        return to_tensor(t.data.detach())

    @staticmethod
    def default_if_grad_enabled():
        return torvane_core.is_grad_enabled()

    get_grad_enabled = default_if_grad_enabled

    @staticmethod
    def set_default_if_grad_enabled(flag):
        torvane_core.set_grad_enabled(flag)

    set_grad_enabled = set_default_if_grad_enabled

    @staticmethod
    def find_nodes_without_post(node):
        """The leaves that require gradients in the graph behind ``node``."""
        return [to_tensor(leaf) for leaf in torvane_ad.find_leaf_tensors(node.data, True)]

    @staticmethod
    def zero_graph_grad(node):
        """Clears the gradients of the tensors in the graph behind ``node``."""
        for tensor in torvane_ad.find_leaf_tensors(node.data, False):
            tensor.zero_grad()

    # ---- backward and post-accumulate gradient hooks ---------------------------------------

    @staticmethod
    def backward(self_tensor, grad=None, retain_graph: bool = False):
        """Checks the output and its gradient, then runs the core's backward pass.

        The gradient is cast to the output's dtype; None stands for ones and is
        accepted by the core for a one-element output only.
        """
        # Read on the core tensors (their dtype is the dtype constant itself): the properties cost a call each.
        dtype = self_tensor.data.dtype
        requires_grad = self_tensor.data.requires_grad
        if dtype not in _GRAD_DTYPES:
            raise ValueError("Only Float or Complex tensor can calculate gradient,Got output's dtype = "
                             + str(get_readable_dtype_str(dtype)) + ".")
        grad_core = None
        if grad is not None:
            grad_dtype = grad.data.dtype
            if dtype in torvane_float_dtypes and grad_dtype in torvane_complex_dtypes:
                raise ValueError("Only Float input gradient is accepted by Float output.")
            if dtype in torvane_complex_dtypes and grad_dtype in torvane_float_dtypes:
                raise ValueError("Complex tensor output's gradient should be explicit defined as Complex.")
            grad_core = grad.data
            if grad_dtype != dtype:
                grad_core = torvane_ad.astype(grad_core, dtype)
        if not requires_grad:
            raise RuntimeError(_NO_GRAD_OUTPUT)
        torvane_ad.backward([self_tensor.data], [grad_core], bool(retain_graph), False, [])

    @staticmethod
    def _register_post_accumulate_grad_hook(self, hook):
        """Runs ``hook(tensor)`` after each backward pass has accumulated the
        gradient of ``self``; the returned handle removes it.

        All hooks of a core tensor live in one ordered mapping that the core
        keeps: a registration adds to it, so earlier hooks stay installed.
        """
        from pytorvane.tensor.hooks import RemovableHandle

        if not self.requires_grad:
            raise RuntimeError("cannot register a hook on a tensor that doesn't require gradient")
        core = self.data
        hooks = core.post_accumulate_grad_hooks()
        if hooks is None:
            hooks = OrderedDict()
            core.set_post_accumulate_grad_hooks(hooks)
        handle = RemovableHandle(hooks)
        hooks[handle.id] = hook
        return handle

    # ---- distributed gradient hooks (``self`` is the model) ------------------------------------

    @staticmethod
    def _register_all_reduce_do_grad_hook(self):
        """Sums each parameter's gradient over all processes as soon as the core
        has accumulated it, through the model's ``Comm_OP``."""
        model_ref = _hook_owner(self)

        def all_grad_hook(param, i):
            model = model_ref()
            if model is not None:
                model.Comm_OP.all_reduce(model._module_parameters[i].grad, "sum")

        for i, param in enumerate(self._module_parameters):
            if param.requires_grad:
                self._accum_grad_hooks.append(
                    param._register_post_accumulate_grad_hook(functools.partial(all_grad_hook, i=i)))

    @staticmethod
    def _register_bucket_all_reduce_cpp(self, comm, bucket_bytes_cap: int = 26214400,
                                        first_bucket_bytes_cap: int = 1048576,
                                        find_unused_parameters: bool = False,
                                        gradient_as_bucket_view: bool = False):
        """Hands the gradients of the model's trainable parameters to a bucketed
        reducer of the NCCL bridge as the core accumulates them; returns the
        reducer, also kept as ``self._reducer``."""
        bucket_bytes_cap = as_int(bucket_bytes_cap, "bucket_bytes_cap")
        first_bucket_bytes_cap = as_int(first_bucket_bytes_cap, "first_bucket_bytes_cap")
        find_unused_parameters = bool(find_unused_parameters)
        gradient_as_bucket_view = bool(gradient_as_bucket_view)
        from pytorvane.ncclbridge import Reducer

        params = [p for p in self._module_parameters if p.requires_grad]
        expect_sparse = [False] * len(params)
        cpp_comm = comm.get_cpp_communicator() if hasattr(comm, "get_cpp_communicator") else comm
        bucket_size_limits = [first_bucket_bytes_cap] + [bucket_bytes_cap] * 1000
        bucket_indices, _bucket_sizes = Reducer.compute_bucket_assignment_by_size(
            [p.data for p in params], bucket_size_limits, expect_sparse)
        self._reducer = Reducer([p.data for p in params], bucket_indices, cpp_comm, expect_sparse,
                                bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view,
                                first_bucket_bytes_cap)
        self._accum_grad_hooks = []
        param_to_index = {p.data.data_ptr(): index for index, p in enumerate(params)}
        model_ref = _hook_owner(self)

        def bucket_grad_hook(param):
            model = model_ref()
            if model is not None:
                model._reducer.autograd_hook(param_to_index[param.data_ptr()])

        for param in params:
            self._accum_grad_hooks.append(param._register_post_accumulate_grad_hook(bucket_grad_hook))
        return self._reducer

    @staticmethod
    def _prepare_bucket_backward(self, outputs):
        if hasattr(self, "_reducer"):
            self._reducer.prepare_for_backward([o.data for o in outputs])

    @staticmethod
    def _finalize_bucket_backward(self):
        if hasattr(self, "_reducer"):
            self._reducer.finalize_backward()


# Calls that cannot be bound report in the API's words.
api_functions(Torvane_Native_Autograd_Impl_Backend)


# ---- operations and helpers written in the share modules --------------------------------

def _check_operations(holder):
    """Every static method of ``holder`` is defined nowhere else on the backend
    (inheritance would hide one of the two silently); errors of the interpreter
    name each function by the backend's qualified name, not the holder's."""
    backend = Torvane_Native_Autograd_Impl_Backend
    api_functions(holder)
    for name, member in vars(holder).items():
        if not isinstance(member, staticmethod):
            continue
        owners = [cls.__name__ for cls in backend.__mro__ if cls is not holder and name in vars(cls)]
        if owners:
            raise ImportError(f"backend operation '{name}' of {holder.__name__} is also defined on {owners[0]}")
        function = member.__func__
        function.__qualname__ = f"{backend.__name__}.{function.__name__}"


def _reexport_helpers(module):
    """Binds the module-level functions of a share module here: those named in
    its ``__all__`` when it has one, else all it defines itself."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [name for name, value in vars(module).items()
                 if callable(value) and not isinstance(value, type)
                 and getattr(value, "__module__", None) == module.__name__]
    namespace = globals()
    for name in names:
        value = getattr(module, name)
        if isinstance(value, type):
            continue
        if namespace.get(name, value) is not value:
            raise ImportError(f"helper '{name}' of {module.__name__} clashes with a name of {__name__}")
        namespace[name] = value


for _module, _holder in _SHARES:
    _check_operations(_holder)
    _reexport_helpers(_module)
