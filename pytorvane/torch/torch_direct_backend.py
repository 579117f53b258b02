"""The torch computation backend: ``TorchNativeBackend``.

Each operation is a static function whose body calls the module-level function
of its name (or of a fixed other name): inside a class body, a bare name is
looked up in this module's globals, then among the built-ins, never in the
class, and at every call. The forwarders are written from the op table, which
names each parameter's kind: an ``int``, ``float``, ``bool`` or ``str``
argument is converted or checked first, so a wrong argument raises
``TypeError`` before torch is reached.

Imports without torch; the backend registry refuses to select it then.
"""

check_any = any  # the built-in, kept before the star import rebinds ``any``

from typing import List, Optional, Union  # noqa: E402,F401
from functools import lru_cache  # noqa: E402
import contextlib  # noqa: E402
import math  # noqa: E402

from pytorvane import _circuit_runtime as circuit_runtime  # noqa: E402
from pytorvane.device import DEV_CPU, DEV_GPU_0  # noqa: E402
from pytorvane.types import _axis_type, _scalar_type, _shape_type, _size_type  # noqa: E402,F401
from pytorvane.utils._args import as_float, as_int, as_optional_int, check_exact  # noqa: E402
from pytorvane.utils._fused_probes import FusedProbes  # noqa: E402
from pytorvane.torch._distributed import (  # noqa: E402,F401
    all_gather_to_tensor, all_reduce, barrier, check_comm, destroy, distributed_broadcast, get_device_num,
    get_local_rank, get_rank, get_size, init_groups, init_process_group, is_available, is_initialized, recv, reduce,
    send, send_recv)
from pytorvane.torch._tensor import *  # noqa: E402,F401,F403
from pytorvane.torch._tensor import abs as _abs  # noqa: E402
from pytorvane.torch._tensor import all as _all  # noqa: E402
from pytorvane.torch._tensor import any as _any  # noqa: E402
from pytorvane.torch._tensor import max as _max  # noqa: E402
from pytorvane.torch._tensor import min as _min  # noqa: E402
from pytorvane.torch._tensor import pow as _pow  # noqa: E402
from pytorvane.torch._tensor import round as _round  # noqa: E402
from pytorvane.torch.initializer import he_normal_, he_uniform_, xavier_normal_, xavier_uniform_  # noqa: E402,F401
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend, _marginal_prob  # noqa: E402
from pytorvane.torch.quantum import _apply_unitary_bmm, crz_matrix, probs, ry_matrix  # noqa: E402,F401

# The fused batched-state kernels: available when all eleven forwards import.
TRITON_AVAILABLE = True
try:
    from pytorvane.torch.quantum import bs_1p_ry_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_rx_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_rz_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_crz_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_crx_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_cry_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_fused_linear_crz_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_fused_crx_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_1p_fused_cry_forward  # noqa: F401
    from pytorvane.torch.quantum import bs_fused_cnot_forward  # noqa: F401
    from pytorvane.torch.quantum import cnot_forward  # noqa: F401
except ImportError:
    TRITON_AVAILABLE = False

try:
    import torch
    _torch_complex64 = torch.complex64
except ImportError:
    torch = None
    from pytorvane.backends_stub import TorchMock
    _torch_complex64 = TorchMock()

# The device the fused-gate operators (``pytorvane.torch.fusedgate_ext``) run
# on: this build gives them CPU kernels only, so the probes admit CPU states
# (and angles) and refuse GPU ones.
_FUSED_KERNELS_ON_GPU = False


def _fused_kernels_admit(dtype, device_is_gpu):
    # TRITON_AVAILABLE is read at every cache miss: a test may switch it
    return TRITON_AVAILABLE and device_is_gpu == _FUSED_KERNELS_ON_GPU and dtype == _torch_complex64


_product = math.prod  # the probes' shape product, under the name callers know
_probes = FusedProbes(_fused_kernels_admit, "_torch_can_use_")
_torch_can_use_cnot_impl = _probes.cnot()
_torch_can_use_bs1p_fused_crz_impl = _probes.fused_rotation("crz")
_torch_can_use_bs1p_ry_impl = _probes.single_gate("ry")
_torch_can_use_bs1p_rx_impl = _probes.single_gate("rx")
_torch_can_use_bs1p_rz_impl = _probes.single_gate("rz")
_torch_can_use_bs1p_crx_impl = _probes.single_gate("crx")
_torch_can_use_bs1p_cry_impl = _probes.single_gate("cry")
_torch_can_use_bs1p_crz_impl = _probes.single_gate("crz")

# The torch build the compiled CUDA extensions were made against.
_TORCH_BUILD_VERSION = "2.11.0+cu126"
_EXTENSION_MISMATCH = ("High-performance torch CUDA extensions (fusedgate_ext, pauliexp_ext) were compiled against "
                       "PyTorch {}, but the current runtime is {}. Falling back to native torch implementation. "
                       "Rebuild with matching torch version to restore CUDA acceleration.")

@lru_cache
def _torch_extension_available() -> bool:
    import warnings

    import torch

    if not torch.cuda.is_available():
        return False
    if torch.__version__ != _TORCH_BUILD_VERSION:
        warnings.warn(_EXTENSION_MISMATCH.format(_TORCH_BUILD_VERSION, torch.__version__), RuntimeWarning,
                      stacklevel=2)
        return False
    return True


from pytorvane.torch.utils import (  # noqa: E402,F401
    _binary_operators_preprocess, _multi_operators_preprocess, _unary_operators_preprocess, device_map_torch,
    dtype_map_torch, get_grad_enabled, get_random_seed, get_torvane_device, get_torvane_dtype,
    requires_grad_getter, requires_grad_setter, set_grad_enabled, set_random_seed)

unary_operators_preprocess = _unary_operators_preprocess


def _float32_angles(theta):
    """``theta`` as float32 for the fused kernels; a float32 angle is passed on as is,
    any other is converted on its torch tensor (a ``QTensor`` is unwrapped first)."""
    if theta.dtype == torch.float32:
        return theta
    return _unary_operators_preprocess(theta).to(torch.float32)


class _TorchBackendType(type):
    """The torch backend class's type: the class is the backend itself (its
    operations are read off it), so an operation it lacks is refused here,
    naming what runs where instead of torch's bare missing attribute."""

    def __getattr__(cls, name):
        if name.startswith("__"):
            raise AttributeError(f"type object {cls.__name__!r} has no attribute {name!r}")
        # The operations only the native backend has are the kernels of the package's own layers (and the
        # hooks of its native circuit runtime): a layer that calls one cannot run on this backend.
        raise AttributeError(
            f"type object {cls.__name__!r} has no attribute {name!r}: the torch backend does not offer it. "
            "The package's own layers "
            "(pytorvane.nn.Linear, Conv2D, the norms, poolings, recurrent layers and losses of pytorvane.nn) run "
            "on the native backend only; on the torch backend use torch's layers (torch.nn.Linear, ...) or those "
            "of pytorvane.nn.torch, or call set_backend(\"pytorvane\") for the package's own", name=name, obj=cls)


class TorchNativeBackend(metaclass=_TorchBackendType):
    """Tensor operations on torch tensors, as static functions."""

    if torch is not None:
        tc64 = torch.complex64
        tc128 = torch.complex128
        tf32 = torch.float32
        tf64 = torch.float64
    else:  # four distinct placeholders, so that the tables below keep two keys each
        from pytorvane.backends_stub import TorchMock
        tc64 = TorchMock()
        tc128 = TorchMock()
        tf32 = TorchMock()
        tf64 = TorchMock()
    torvane_complex_dtypes = {tc64: tc64, tc128: tc128}
    # each complex dtype to the real dtype of its parts
    torvane_float_dtypes = {tc64: tf32, tc128: tf64}

    # ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
    @staticmethod
    def create_tensor(data, device, dtype):
        return create_tensor(data, device, dtype)

    @staticmethod
    def ones(shape, device=None, dtype=None):
        return ones(shape, device, dtype)

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        return full(shape, value, device, dtype)

    @staticmethod
    def empty(shape, device=DEV_CPU, dtype=None):
        return empty(shape, device, dtype)

    @staticmethod
    def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
        return eye(as_int(size, "size"), as_int(offset, "offset"), device, dtype, True if requires_grad else False)

    @staticmethod
    def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
        return arange(start, end, step, device, dtype, True if requires_grad else False)

    @staticmethod
    def linspace(start, end, nums, device=DEV_CPU, dtype=None, requires_grad=False):
        return linspace(start, end, as_int(nums, "nums"), device, dtype, True if requires_grad else False)

    @staticmethod
    def randn(shape, m=0.0, s=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
        return randn(shape, m, s, device, dtype, True if requires_grad else False)

    @staticmethod
    def randu(shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False):
        return randu(shape, min, max, device, dtype, requires_grad)

    @staticmethod
    def zeros_like(t, device=None, dtype=None):
        return zeros_like(t, device, dtype)

    @staticmethod
    def full_like(data, value, device=None, dtype=None):
        return full_like(data, value, device, dtype)

    @staticmethod
    def empty_like(t, device=None, dtype=None):
        return empty_like(t, device, dtype)

    @staticmethod
    def abs(t):
        return _abs(t)

    @staticmethod
    def exp(t):
        return exp(t)

    @staticmethod
    def log(t):
        return log(t)

    @staticmethod
    def sqrt(t):
        return sqrt(t)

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
    def asin(t):
        return asin(t)

    @staticmethod
    def acos(t):
        return acos(t)

    @staticmethod
    def atan(t):
        return atan(t)

    @staticmethod
    def sigmoid(input):
        return sigmoid(input)

    @staticmethod
    def relu(x):
        return relu(x)

    @staticmethod
    def silu(input):
        return silu(input)

    @staticmethod
    def tanh(t):
        return tanh(t)

    @staticmethod
    def ceil(t):
        return ceil(t)

    @staticmethod
    def floor(t):
        return floor(t)

    @staticmethod
    def round(t):
        return _round(t)

    @staticmethod
    def sign(t):
        return sign(t)

    @staticmethod
    def neg(t):
        return neg(t)

    @staticmethod
    def reciprocal(t):
        return reciprocal(t)

    @staticmethod
    def square(t):
        return square(t)

    @staticmethod
    def conj(t):
        return conj(t)

    @staticmethod
    def real(t):
        return real(t)

    @staticmethod
    def imag(t):
        return imag(t)

    @staticmethod
    def adjoint(t):
        return adjoint(t)

    @staticmethod
    def nonzero(t):
        return nonzero(t)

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
    def maximum(t1, t2):
        return maximum(t1, t2)

    @staticmethod
    def minimum(t1, t2):
        return minimum(t1, t2)

    @staticmethod
    def pow(t1, t2):
        return _pow(t1, t2)

    @staticmethod
    def kron(t1, t2):
        return kron(t1, t2)

    @staticmethod
    def einsum(equation, operands):
        return einsum(check_exact(equation, str, "equation"), operands)

    @staticmethod
    def equal(t1, t2):
        return equal(t1, t2)

    @staticmethod
    def not_equal(t1, t2):
        return not_equal(t1, t2)

    @staticmethod
    def greater(t1, t2):
        return greater(t1, t2)

    @staticmethod
    def greater_equal(t1, t2):
        return greater_equal(t1, t2)

    @staticmethod
    def less(t1, t2):
        return less(t1, t2)

    @staticmethod
    def less_equal(t1, t2):
        return less_equal(t1, t2)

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
    def logical_not(t):
        return logical_not(t)

    @staticmethod
    def where(condition, t1, t2):
        return where(condition, t1, t2)

    @staticmethod
    def sums(t, dim=None, keepdim=False):
        return sums(t, dim, True if keepdim else False)

    @staticmethod
    def mean(t, dim=None, keepdim=False):
        return mean(t, dim, True if keepdim else False)

    @staticmethod
    def max(self_tensor, dim=None, keepdim=None):
        return _max(self_tensor, dim, check_exact(keepdim, bool, "keepdim", allow_none=True))

    @staticmethod
    def min(self_tensor, dim=None, keepdim=None):
        return _min(self_tensor, dim, check_exact(keepdim, bool, "keepdim", allow_none=True))

    @staticmethod
    def median(t, dim, keepdim):
        return median(t, dim, keepdim)

    @staticmethod
    def std(t, dim=None, keepdim=False, unbiased=True):
        return std(t, dim, True if keepdim else False, unbiased)

    @staticmethod
    def var(t, dim=None, keepdim=False, unbiased=True):
        return var(t, dim, True if keepdim else False, unbiased)

    @staticmethod
    def frobenius_norm(t, dim=None, keepdim=False):
        return frobenius_norm(t, as_optional_int(dim, "dim"),
                              check_exact(keepdim, bool, "keepdim", allow_none=True))

    @staticmethod
    def argmax(self_tensor, dim=None, keepdim=False):
        return argmax(self_tensor, dim, True if keepdim else False)

    @staticmethod
    def argmin(self_tensor, dim=None, keepdim=False):
        return argmin(self_tensor, dim, True if keepdim else False)

    @staticmethod
    def all(t):
        return _all(t)

    @staticmethod
    def any(t):
        return _any(t)

    @staticmethod
    def sort(t, dim, descending=False, stable=True):
        return sort(t, as_int(dim, "dim"), True if descending else False, True if stable else False)

    @staticmethod
    def argsort(t, dim, descending=False, stable=True):
        return argsort(t, as_int(dim, "dim"), True if descending else False, stable)

    @staticmethod
    def topk(t, k, dim=-1, if_descent=True):
        return topk(t, as_int(k, "k"), as_int(dim, "dim"), True if if_descent else False)

    @staticmethod
    def argtopk(t, k, dim=-1, if_descent=True):
        return argtopk(t, as_int(k, "k"), as_int(dim, "dim"), True if if_descent else False)

    @staticmethod
    def cumsum(t, dim=-1):
        return cumsum(t, as_int(dim, "dim"))

    @staticmethod
    def softmax(t, dim):
        return softmax(t, dim)

    @staticmethod
    def log_softmax(t, dim):
        return log_softmax(t, dim)

    @staticmethod
    def multinomial(t, num_samples):
        return multinomial(t, as_int(num_samples, "num_samples"))

    @staticmethod
    def reshape(t, shape):
        return reshape(t, shape)

    @staticmethod
    def view(self_tensor, shape):
        return view(self_tensor, shape)

    @staticmethod
    def flatten(t, start=0, end=-1):
        return flatten(t, as_int(start, "start"), as_int(end, "end"))

    @staticmethod
    def squeeze(t, dim):
        return squeeze(t, dim)

    @staticmethod
    def unsqueeze(t, dim):
        return unsqueeze(t, dim)

    @staticmethod
    def swapaxis(data, ax1, ax2):
        return swapaxis(data, ax1, ax2)

    @staticmethod
    def transpose(t, dim):
        return permute(t, dim)

    permute = transpose

    @staticmethod
    def moveaxis(data, src, dst):
        return moveaxis(data, src, dst)

    @staticmethod
    def flip(t, flip_dims):
        return flip(t, flip_dims)

    @staticmethod
    def roll(t, shifts, dims):
        return roll(t, shifts, dims)

    @staticmethod
    def narrow(input, dim, start, length):
        return narrow(input, dim, start, length)

    @staticmethod
    def unbind(t, dim=0):
        return unbind(t, dim)

    @staticmethod
    def broadcast_to(t, ref):
        return broadcast_to(t, ref)

    @staticmethod
    def cat(tensors, dim):
        return cat(tensors, dim)

    @staticmethod
    def stack(tensors, dim=0):
        return stack(tensors, as_int(dim, "dim"))

    @staticmethod
    def getitem(data, key):
        return getitem(data, key)

    @staticmethod
    def setitem(self_tensor, key, value):
        return setitem(self_tensor, key, value)

    @staticmethod
    def gather(t, dim, index):
        return gather(t, as_int(dim, "dim"), index)

    @staticmethod
    def scatter(t, dim, index, src):
        return scatter(t, as_int(dim, "dim"), index, src)

    @staticmethod
    def index_select(t, dim, indice):
        return index_select(t, as_int(dim, "dim"), indice)

    @staticmethod
    def masked_fill(t, mask, value):
        return masked_fill(t, mask, value)

    @staticmethod
    def masked_fill_(t, mask, value):
        masked_fill_(t, mask, value)

    @staticmethod
    def pad(t, pad_list, value=0):
        return pad(t, pad_list, value)

    @staticmethod
    def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
        return pad_sequence(qtensor_list, True if batch_first else False, padding_value)

    @staticmethod
    def backward(self_tensor, grad=None, retain_graph=False):
        backward(self_tensor, grad, True if retain_graph else False)

    @staticmethod
    def grad(t):
        return grad(t)

    @staticmethod
    def grad_setter(t, new_value):
        return grad_setter(t, new_value)

    @staticmethod
    def requires_grad_getter(t):
        return requires_grad_getter(t)

    @staticmethod
    def requires_grad_setter(self, new_value):
        return requires_grad_setter(self, new_value)

    @staticmethod
    def zero_grad(t):
        return zero_grad(t)

    @staticmethod
    def get_torvane_dtype(dtype):
        return get_torvane_dtype(dtype)

    @staticmethod
    def get_torvane_device(device):
        return get_torvane_device(device)

    @staticmethod
    def astype(self_tensor, dtype):
        return astype(self_tensor, dtype)

    @staticmethod
    def to_numpy(t, copy=True):
        return to_numpy(t, True if copy else False)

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
    def copy_data_from(dst, src):
        copy_data_from(dst, src)

    copy_ = copy_data_from

    @staticmethod
    def size(data):
        return size(data)

    @staticmethod
    def stride(data):
        return stride(data)

    @staticmethod
    def is_not_dense(self):
        return is_not_dense(self)

    @staticmethod
    def is_csr(self):
        return is_csr(self)

    @staticmethod
    def fill_(t, v):
        return fill_(t, v)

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
    def uniform_(w, a=0, b=1):
        return uniform_(w, a, b)

    @staticmethod
    def clone(t):
        return clone(t)

    @staticmethod
    def detach(t):
        return detach(t)

    @staticmethod
    def contiguous(t):
        return contiguous(t)

    @staticmethod
    def item(self_tensor):
        return item(self_tensor)

    @staticmethod
    def trace(t, k=0):
        return trace(t, as_int(k, "k"))

    @staticmethod
    def diag(t, k=0):
        return diag(t, as_int(k, "k"))

    @staticmethod
    def diagonal(t, offset=0, dim1=0, dim2=1):
        return diagonal(t, as_int(offset, "offset"), as_int(dim1, "dim1"), as_int(dim2, "dim2"))

    @staticmethod
    def tril(t, diagonal):
        return tril(t, as_int(diagonal, "diagonal"))

    @staticmethod
    def triu(t, diagonal):
        return triu(t, as_int(diagonal, "diagonal"))

    @staticmethod
    def resolve_conj(t):
        return resolve_conj(t)

    @staticmethod
    def view_as_complex(t):
        return view_as_complex(t)

    @staticmethod
    def view_as_real(t):
        return view_as_real(t)

    @staticmethod
    def as_qtensor(x):
        return as_qtensor(x)

    @staticmethod
    def clip(t, min_val=None, max_val=None):
        return clip(t, min_val, max_val)

    @staticmethod
    def clamp_(self, min, max):
        return clamp_(self, min, max)

    @staticmethod
    def fill_rand_uniform_(self, v=1):
        return fill_rand_uniform_(self, v)

    @staticmethod
    def fill_rand_signed_uniform_(self, v=1):
        return fill_rand_signed_uniform_(self, v)

    @staticmethod
    def fill_rand_normal_(self, m=0, s=1, fast_math=True):
        return fill_rand_normal_(self, m, s, True if fast_math else False)

    @staticmethod
    def fill_rand_binary_(self, v=0.5):
        return fill_rand_binary_(self, v)

    @staticmethod
    def tensordot(x, y, dim1, dim2):
        return tensordot(x, y, dim1, dim2)

    @staticmethod
    def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
        ('A callable on torch tensors running the JAX function ``fun``,\n'
         "    differentiable by torch's autograd (see ``jax_circuit_torch_autograd``).")
        return jax_circuit_autograd(fun, jit, vmap, vmap_in_axes)

    @staticmethod
    def from_jax(x):
        """A torch tensor of a JAX array (zero-copy through DLPack), a numpy array or a number."""
        return from_jax(x)

    @staticmethod
    def columns(t, count):
        return columns(t, count)

    @staticmethod
    def CPU(t):
        return CPU(t)

    @staticmethod
    def GPU(self, device=DEV_GPU_0):
        return GPU(self, device)

    @staticmethod
    def csr_members(data):
        return csr_members(data)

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
    def div_scalar(t, number):
        return div_scalar(t, number)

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
    def atan2(y, x):
        return atan2(y, x)

    @staticmethod
    def broadcast(t1, t2):
        return broadcast(t1, t2)

    @staticmethod
    def sinh(t):
        return sinh(t)

    @staticmethod
    def cosh(t):
        return cosh(t)

    @staticmethod
    def swiglu(gate, up):
        return swiglu(gate, up)

    @staticmethod
    def is_nonzero(t):
        return is_nonzero(t)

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
    def bitwise_and(t1, t2):
        return bitwise_and(t1, t2)

    @staticmethod
    def logspace(start, end, nums, base, device=DEV_CPU, dtype=None, requires_grad=False):
        return logspace(start, end, as_int(nums, "nums"), base, device, dtype, True if requires_grad else False)

    @staticmethod
    def binomial(total_counts, probs):
        return binomial(total_counts, probs)

    @staticmethod
    def default_matmul2d(t1, t2):
        return matmul(t1, t2)

    @staticmethod
    def eigh(t):
        return eigh(t)

    @staticmethod
    def eigvalsh(t):
        return eigvalsh(t)

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        return init_from_other_tensor(self_tensor, other_tensor)

    @staticmethod
    def FLOAT_2_COMPLEX(param):
        return FLOAT_2_COMPLEX(param)

    @staticmethod
    def ry_matrix(params):
        return ry_matrix(params)

    @staticmethod
    def crz_matrix(params):
        return crz_matrix(params)

    @staticmethod
    def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
        return _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name)

    @staticmethod
    def cnot_forward(state, obj_qubit, ctrl_qubits):
        return cnot_forward(state, obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_fused_cnot_forward(state, obj_qubits, ctrls):
        return bs_fused_cnot_forward(state, obj_qubits, ctrls)

    @staticmethod
    def probs(q_state, num_wires, wires):
        return probs(q_state, num_wires, wires)

    @staticmethod
    def select_1dim(t, dim, index):
        return select_1dim(t, dim, index)

    @staticmethod
    def functional_linear(x, weight, bias):
        return functional_linear(x, weight, bias)

    @staticmethod
    def functional_conv2d(x, weight, bias, stride, padding, dilation, groups):
        return functional_conv2d(x, weight, bias, stride, padding, dilation, groups)

    @staticmethod
    def pack_padded_sequence(input, lengths, batch_first=False, enforce_sorted=True):
        return pack_padded_sequence(input, check_exact(lengths, list, "lengths"), True if batch_first else False,
                                    True if enforce_sorted else False)

    @staticmethod
    def pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value,
                            total_length):
        return pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value,
                                   total_length)

    @staticmethod
    def scaled_softmax(input, scale):
        return scaled_softmax(input, as_float(scale, "scale"))

    @staticmethod
    def scaled_masked_softmax(input, mask, scale):
        return scaled_masked_softmax(input, mask, as_float(scale, "scale"))

    @staticmethod
    def scaled_upper_triang_masked_softmax(input, scale):
        return scaled_upper_triang_masked_softmax(input, as_float(scale, "scale"))

    @staticmethod
    def check_optimizer_params(param_groups):
        return check_optimizer_params(param_groups)

    @staticmethod
    def optimizer_state_zeros(p, moment):
        return optimizer_state_zeros(p, moment)

    @staticmethod
    def adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        return adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    @staticmethod
    def adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        return adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)

    @staticmethod
    def adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps):
        return adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps)

    @staticmethod
    def rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps):
        return rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps)

    @staticmethod
    def adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps):
        return adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps)

    @staticmethod
    def adagrad_init_params(self, group, params_with_grad, grads, G, state_steps):
        return adagrad_init_params(self, group, params_with_grad, grads, G, state_steps)

    @staticmethod
    def sgd_init_params(self, group, params_with_grad, grads, ms, state_steps):
        return sgd_init_params(self, group, params_with_grad, grads, ms, state_steps)

    @staticmethod
    def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
        return adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad)

    @staticmethod
    def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
        return adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay,
                     amsgrad)

    @staticmethod
    def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
        return adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon)

    @staticmethod
    def rmsprop(params, grads, E, state_steps, lr, beta, epsilon):
        return rmsprop(params, grads, E, state_steps, lr, beta, epsilon)

    @staticmethod
    def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
        return adadelta(params, grads, E, A, state_steps, lr, beta, epsilon)

    @staticmethod
    def adagrad(params, grads, G, state_steps, lr, epsilon):
        return adagrad(params, grads, G, state_steps, lr, epsilon)

    @staticmethod
    def sgd(params, grads, ms, lr, momentum, nesterov):
        return sgd(params, grads, ms, lr, momentum, nesterov)

    @staticmethod
    def inplace_requires_grad(t):
        return inplace_requires_grad(t)

    @staticmethod
    def set_random_seed(seed):
        set_random_seed(seed)

    @staticmethod
    def get_random_seed():
        return get_random_seed()

    @staticmethod
    def convert_to_device_dtype(t, device, dtype):
        return convert_to_device_dtype(t, device, dtype)

    @staticmethod
    def get_grad_enabled():
        return get_grad_enabled()

    @staticmethod
    def convert_to_jax(tensor):
        ('A JAX array of a torch tensor (detached, copied to the host) or of a\n'
         '    numpy array; a JAX array itself and any other value come back unchanged.')
        return convert_to_jax(tensor)

    @staticmethod
    def xavier_uniform_(w, gain=1):
        xavier_uniform_(w, gain)

    @staticmethod
    def xavier_normal_(w, gain=1):
        xavier_normal_(w, gain)

    @staticmethod
    def he_normal_(w, a, mode, nonlinearity):
        he_normal_(w, a, mode, nonlinearity)

    @staticmethod
    def he_uniform_(w, a=math.sqrt(5), mode='fan_in', nonlinearity='leaky_relu'):
        he_uniform_(w, a, mode, nonlinearity)

    @staticmethod
    def initializer_empty(shape, dtype):
        return initializer_empty(shape, dtype)

    @staticmethod
    def initializer_zeros(shape, torvane_dtype):
        return initializer_zeros(shape, torvane_dtype)

    @staticmethod
    def initializer_ones(shape, torvane_dtype):
        return initializer_ones(shape, torvane_dtype)

    @staticmethod
    def initializer_normal(shape, dtype=None, m=0, s=1):
        return initializer_normal(shape, dtype, m, s)

    @staticmethod
    def initializer_uniform(shape, torvane_dtype, a=0, b=1):
        return initializer_uniform(shape, torvane_dtype, a, b)

    @staticmethod
    def initializer_xavier_normal(shape, dtype=None, gain=1):
        return initializer_xavier_normal(shape, dtype, gain)

    @staticmethod
    def initializer_xavier_uniform(shape, torvane_dtype, gain=1):
        return initializer_xavier_uniform(shape, torvane_dtype, gain)

    @staticmethod
    def initializer_he_normal(shape, dtype, a, mode, nonlinearity):
        return initializer_he_normal(shape, dtype, a, mode, nonlinearity)

    @staticmethod
    def initializer_he_uniform(shape, dtype, a, mode, nonlinearity):
        return initializer_he_uniform(shape, dtype, a, mode, nonlinearity)

    @staticmethod
    def unary_operators_preprocess(t):
        return unary_operators_preprocess(t)

    @staticmethod
    def csr_to_dense(x):
        return csr_to_dense(x)

    @staticmethod
    def dense_to_csr(x):
        return dense_to_csr(x)

    @staticmethod
    def mse_loss(output, target):
        return mse_loss(output, target)

    @staticmethod
    def softmax_cross_entropy(output, target):
        return softmax_cross_entropy(output, target)

    @staticmethod
    def binary_cross_entropy(output, target):
        return binary_cross_entropy(output, target)

    @staticmethod
    def nll_loss(output, target):
        return nll_loss(output, target)

    @staticmethod
    def cross_entropy(output, target):
        return cross_entropy(output, target)

    @staticmethod
    def init_process_group(backend, rank, world_size):
        init_process_group(backend, rank, world_size)

    @staticmethod
    def get_local_rank():
        return get_local_rank()

    @staticmethod
    def get_rank(group=None):
        return get_rank(group)

    @staticmethod
    def get_size(group=None):
        return get_size(group)

    get_world_size = get_size

    @staticmethod
    def all_reduce(t, c_op, group=None):
        all_reduce(t, c_op, group)

    @staticmethod
    def reduce(t, dst, c_op, group=None):
        reduce(t, dst, c_op, group)

    @staticmethod
    def send(t, dst, group=None):
        send(t, dst, group)

    @staticmethod
    def recv(t, src, group=None):
        recv(t, src, group)

    @staticmethod
    def send_recv(send, dst, recv, src, group=None):
        send_recv(send, dst, recv, src, group)

    @staticmethod
    def distributed_broadcast(t, dst, group=None):
        distributed_broadcast(t, dst, group)

    @staticmethod
    def all_gather_to_tensor(t, group=None):
        return all_gather_to_tensor(t, group)

    @staticmethod
    def check_comm(comm):
        check_comm(comm)

    @staticmethod
    def barrier(group=None):
        barrier(group)

    @staticmethod
    def init_groups(rank_lists):
        return init_groups(rank_lists)

    @staticmethod
    def destroy():
        destroy()

    @staticmethod
    def get_device_num():
        return get_device_num()

    @staticmethod
    def is_initialized():
        return is_initialized()

    @staticmethod
    def is_available():
        return is_available()
    # ---- end of generated code

    # ---- factories

    @staticmethod
    def zeros(shape, device, dtype):
        return torch.zeros(shape, device=device_map_torch(device), dtype=dtype_map_torch(dtype))

    @staticmethod
    def create_new_qtensor(cls, t):
        return t

    # ---- state-vector machine hooks

    # No entry of this backend is the native core's own (see the circuit runtime's core_entries): said here,
    # so that the question, asked on every measurement, is not a refused lookup.
    _entries_are_core = None

    # Gate-name table, built on the first call of op_class_dict().
    _op_class_dict = None

    @classmethod
    def op_class_dict(cls):
        """The table from recorded gate names to the torch-flavour gate classes."""
        if cls._op_class_dict is not None:
            return cls._op_class_dict
        cls._op_class_dict = circuit_runtime.torch_gate_table()
        return cls._op_class_dict

    @staticmethod
    def get_qengine():
        """The state-vector machine class of the torch flavour."""
        return circuit_runtime.torch_machine()

    @staticmethod
    def _init_zero_state(state):
        """Put the first amplitude of a zero state vector to 1; returns ``state``."""
        state[0] = 1 + 0j
        return state

    @staticmethod
    def _apply_operation(name, mat, q_machine, wires, params, use_dagger, state):
        """Apply a gate to ``state`` through the circuit runtime's shared routine,
        handing it the backend active now."""
        from pytorvane.backends import global_backend

        return circuit_runtime.apply_operation(global_backend, name, mat, q_machine, wires, params, use_dagger, state)

    # ---- gate matrices, fused forwards and the one-qubit gate path

    # The fused forwards exist only when the fused kernels imported (see
    # TRITON_AVAILABLE); callers consult the _can_use_* probes first, so an
    # unbound forward is never reached through them. The kernels take float32
    # angles.

    @staticmethod
    def bs_1p_ry_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_ry_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_rx_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_rx_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_rz_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_rz_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_crz_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_crz_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_crx_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_crx_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_cry_forward(state, theta, obj_qubit, ctrl_qubits):
        return bs_1p_cry_forward(state, _float32_angles(theta), obj_qubit, ctrl_qubits)

    @staticmethod
    def bs_1p_fused_linear_crz_forward(state, thetas, obj_qubits, ctrls):
        return bs_1p_fused_linear_crz_forward(state, _float32_angles(thetas), obj_qubits, ctrls)

    @staticmethod
    def bs_1p_fused_crx_forward(state, thetas, obj_qubits, ctrls):
        return bs_1p_fused_crx_forward(state, _float32_angles(thetas), obj_qubits, ctrls)

    @staticmethod
    def bs_1p_fused_cry_forward(state, thetas, obj_qubits, ctrls):
        return bs_1p_fused_cry_forward(state, _float32_angles(thetas), obj_qubits, ctrls)

    @staticmethod
    def apply_1q_gate_forward(state, gate, obj_qubit, ctrls):
        """The custom single-qubit kernel, unconditionally."""
        from pytorvane.torch.fusedgate_ext import single_qubit_gate_apply

        return single_qubit_gate_apply(state, gate, obj_qubit, ctrls)

    @staticmethod
    def _apply_1q_gate(state, mat, qubit):
        """``mat`` applied to wire ``qubit``: by the custom single-qubit kernel
        for a complex64 CUDA state and one complex64 matrix when the extension
        is usable, else by the batched matrix product."""
        # Asked first on every call, so a version-mismatch warning is never skipped.
        usable = TorchNativeBackend._can_use_torch_extension()
        s = _unary_operators_preprocess(state)
        m = _unary_operators_preprocess(mat)
        if (not isinstance(s, torch.Tensor) or not isinstance(m, torch.Tensor) or not s.is_cuda
                or s.dtype != torch.complex64 or m.dtype != torch.complex64
                or (m.ndim != 2 and m.shape[0] != 1) or not usable):
            return circuit_runtime.apply_unitary_bmm(state, mat, [qubit])
        if not m.is_cuda:
            m = m.to(s.device)
        from pytorvane.torch.fusedgate_ext import single_qubit_gate_apply

        return single_qubit_gate_apply(s, m, qubit, [])

    @staticmethod
    def _apply_gate_family(state, mat, wires, family, mat_ctrls, ctrls=()):
        """``mat`` on ``wires`` by the path its gate declares (``family``
        "dense", "diagonal" or "permutation"; the first ``mat_ctrls`` wires
        controls of a diag(I, U) matrix), under the controls ``ctrls``: the
        core's kernel on a CPU state, in one pass without a permuted copy;
        else the batched matrix product on the rows the controls select."""
        # needs torch, which this module imports without
        from pytorvane.torch.direct_gates import gate_family, torch_gate

        new_state = gate_family(state, mat, wires, family, mat_ctrls, ctrls)
        return torch_gate(state, mat, wires, ctrls) if new_state is None else new_state

    @staticmethod
    def _gate_matrix_from_table(params, entry, coef, alpha, K, dtype):
        """[rows, K, K] gate matrices of the complex ``dtype`` for the [rows, k]
        angles ``params`` from a term table (``entry``, ``coef``, ``alpha``:
        entry[t] gets coef[t] * exp(i alpha[t] . theta)), in torch's own
        operators: differentiable w.r.t. the angles under every transform.
        (A compiled gate route runs the whole gate in the core instead, see
        ``_direct_gate_kernel``.)"""
        from pytorvane.torch.direct_gates import table_matrix  # needs torch, which this module imports without

        return table_matrix(params, entry, coef, alpha, K, dtype)

    # Op-history records keep and replay gates as on the native backend.
    _save_op_history_params = Torvane_Native_Impl_Backend.__dict__["_save_op_history_params"]
    _execute_ops_from_history = Torvane_Native_Impl_Backend.__dict__["_execute_ops_from_history"]

    @staticmethod
    def _state_dict_copy_helper(param, input_param):
        """Copy the value of ``input_param`` into the torch parameter ``param``,
        unrecorded by autograd; every failure becomes ``RuntimeError``."""
        try:
            with torch.no_grad():
                param.copy_(input_param.data)
        except Exception as e:
            raise RuntimeError(str(e.args)) from e

    @staticmethod
    def marginal_prob(prob, num_wires, wires):
        """The marginal of the [B, 2^num_wires] table ``prob`` over ``wires``,
        in their order, as on the native backend, with torch's operations."""
        return _marginal_prob(prob, num_wires, wires, TorchNativeBackend.reshape, TorchNativeBackend.sums,
                              TorchNativeBackend.transpose, TorchNativeBackend.flatten)

    # ---- initialisers, in-place fills, random sampling and random state

    @staticmethod
    def normal_(w, m=0, s=1):
        w.normal_(m, s)

    @staticmethod
    def zeros_(w):
        with torch.no_grad():
            unary_operators_preprocess(w).zero_()

    @staticmethod
    def ones_(w):
        with torch.no_grad():
            unary_operators_preprocess(w).fill_(1)


    # ---- conversion, dtype and device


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

    # ---- comparison, logic, predicates and complex views


    # ---- products, contraction and linear algebra


    # ---- shape, view, joining and indexing

    @staticmethod
    def tile(data, reps):
        return torch.tile(_unary_operators_preprocess(data), reps)

    @staticmethod
    def select(t, index):
        check_exact(index, list, "index")
        raise NotImplementedError

    # ---- neural-network functional operations

    @staticmethod
    def dropout(self, p=0.5, training=True):
        # torch's dropout takes torch tensors only: a tensor wrapper gives its data.
        p, training = as_float(p, "p"), bool(training)
        return torch.nn.functional.dropout(_unary_operators_preprocess(self), p, training)


    # ---- autograd state and gradient access

    @staticmethod
    def is_leaf(t):
        return unary_operators_preprocess(t).is_leaf

    @staticmethod
    def set_grad_enabled(flag):
        return set_grad_enabled(flag=flag)


    # ---- autograd graph utilities

    @staticmethod
    def find_nodes_without_post(f):
        return find_leaf_tensors(f, True)

    @staticmethod
    def zero_graph_grad(f):
        for leaf in find_leaf_tensors(f, only_leaf=False):
            leaf.grad = None

    @staticmethod
    def qadjoint_forward(self, common_func, x, *args, **kwargs):
        # ``self`` is the calling adjoint layer; the torch adjoint sweep loads on first use
        return circuit_runtime.torch_adjoint_forward(self, common_func, x, *args, **kwargs)

    # ---- Pauli expectation and outcome probabilities

    @staticmethod
    def expval_pauli(measurements, q_machine, obs):
        # one native pass over the state pays off only for a real Pauli term of a plain CUDA state
        if (check_any(op != "I" for op in obs["observables"]) and not q_machine.use_qr
                and unary_operators_preprocess(q_machine.states).is_cuda):
            return measurements._process_pauli_op_product_cpp(q_machine, obs)
        return measurements._process_pauli_op_product(q_machine, obs)

    @staticmethod
    def expval_pauli_sums(state2d, letters, wires, coefficients, columns, n_columns):
        """[B, n_columns]: column c sums coefficients[t] * <P_t> over the terms
        t with columns[t] == c (letters[t] on wires[t]), from a CPU state in
        one core call (``_pauli_sums_admit`` tells which states)."""
        # (The module defines torch operators: loaded when first used.)
        expval_pauli_sums = circuit_runtime.late_import("pytorvane.torch.pauliexp_ext", "expval_pauli_sums")
        return expval_pauli_sums(_unary_operators_preprocess(state2d), letters, wires, coefficients, columns,
                                 n_columns)

    @staticmethod
    def _pauli_sums_admit(states):
        """Whether a whole Pauli sum on ``states`` may go to ``expval_pauli_sums``
        at once: a complex CPU state, while ``expval_pauli`` is this class's own
        (a replaced one is asked term by term, and so is every one under a
        functorch transform, which the core call does not take)."""
        s = _unary_operators_preprocess(states)
        return (TorchNativeBackend.__dict__["expval_pauli"] is _OWN_EXPVAL_PAULI and isinstance(s, torch.Tensor)
                and not s.is_cuda and s.dtype in (torch.complex64, torch.complex128)
                and not torch._C._are_functorch_transforms_active())

    @staticmethod
    def exp_pauli(reshape_qstates, obs, q_machine=None, measurements=None):
        if _torch_extension_available():
            try:
                from pytorvane.torch.pauliexp_ext import expval_pauli as extension_expval_pauli
            except ImportError:  # not built or not loadable here: the general route answers
                pass
            else:  # errors of the kernel itself, or of a malformed term, surface
                return extension_expval_pauli(reshape_qstates, obs["observables"], obs["wires"],
                                              obs["coefficient"][0])
        if q_machine is None or measurements is None:
            raise RuntimeError("exp_pauli: torch CUDA extension unavailable and no fallback path "
                               "(q_machine/measurements not provided).")
        return measurements._process_pauli_op_product(q_machine, obs)

    # ---- collectives and process groups (pytorvane.torch._distributed)


    # ---- fused-kernel capability probes (memoised module functions)

    _can_use_cnot = staticmethod(_torch_can_use_cnot_impl)
    _can_use_bs1p_fused_crz = staticmethod(_torch_can_use_bs1p_fused_crz_impl)
    _can_use_bs1p_ry = staticmethod(_torch_can_use_bs1p_ry_impl)
    _can_use_bs1p_rx = staticmethod(_torch_can_use_bs1p_rx_impl)
    _can_use_bs1p_rz = staticmethod(_torch_can_use_bs1p_rz_impl)
    _can_use_bs1p_crx = staticmethod(_torch_can_use_bs1p_crx_impl)
    _can_use_bs1p_cry = staticmethod(_torch_can_use_bs1p_cry_impl)
    _can_use_bs1p_crz = staticmethod(_torch_can_use_bs1p_crz_impl)
    _can_use_torch_extension = staticmethod(_torch_extension_available)

    @staticmethod
    def _direct_gate_kernel(name, entry, on_cuda):
        """What a compiled gate route runs in place of the fused entry
        ``name`` (now ``entry``): the lean kernel of ``direct_gates`` on a
        CPU state while the entry is this backend's own, else None."""
        from pytorvane.torch.direct_gates import direct_kernel  # needs torch, which this module imports without

        return direct_kernel(name, entry, _OWN_FUSED_ENTRIES.get(name), on_cuda)


def _gate_routine_is_shared():
    """Whether ``_apply_operation`` is still the class's own, which hands
    every gate to the runtime's shared routine: gate routes may then be
    compiled once per placement, as that routine would run them."""
    return TorchNativeBackend._apply_operation is _OWN_APPLY_OPERATION


TorchNativeBackend._gate_routine_is_shared = staticmethod(_gate_routine_is_shared)


def _deferrable(state, params):
    """Whether a gate on ``state`` with ``params`` may wait in a torch machine's queue (see direct_gates)."""
    from pytorvane.torch.direct_gates import deferrable  # needs torch, which this module imports without

    return deferrable(state, params)


def _transforms_active():
    """Whether a functorch transform is active (gate routes then build no queue gate)."""
    import torch

    return torch._C._are_functorch_transforms_active()


def _core_view(t):
    """The core tensor over the memory of the CPU tensor ``t`` (contiguous:
    a kernel writing into it in place writes into ``t``), through torch's own
    DLPack export rather than its Python one; None for a tensor off the CPU
    (the core's kernels read host memory)."""
    t = _unary_operators_preprocess(t)
    if not t.is_cpu:
        return None
    return _bridge("core_of")(t if t.is_contiguous() else t.contiguous())


def _from_core(c):
    """The torch tensor over the memory of the core tensor ``c``."""
    return _bridge("torch_of")(c)


def _bridge(name):
    # Loaded on first use: it hands torch's entries to the core, and this module imports without torch.
    return circuit_runtime.late_import("pytorvane.torch._core_bridge", name)


@contextlib.contextmanager
def _kept_scope():
    """Where the tensors that a cache keeps beyond the call are made (see
    CacheManager.kept): outside inference mode, since a tensor made in it can
    never be saved for a backward, and a cache filled by an evaluation pass
    serves the training runs after it; outside any functorch transform, whose
    wrappers hold no data and belong to the transform's call (a gate's term
    table found from its matrix under torch.func, say). (Outside no_grad
    nothing is needed: a constant made there is an ordinary tensor.)"""
    import torch

    with torch.inference_mode(False), torch._C._DisableFuncTorch():
        yield


TorchNativeBackend._deferrable = staticmethod(_deferrable)
TorchNativeBackend._transforms_active = staticmethod(_transforms_active)
TorchNativeBackend._kept_scope = staticmethod(_kept_scope)
TorchNativeBackend._core_view = staticmethod(_core_view)
TorchNativeBackend._from_core = staticmethod(_from_core)
_OWN_APPLY_OPERATION = TorchNativeBackend._apply_operation

_OWN_EXPVAL_PAULI = TorchNativeBackend.__dict__["expval_pauli"]

# The fused entries as the class defines them, to tell a replaced one.
_OWN_FUSED_ENTRIES = {name: getattr(TorchNativeBackend, name) for name in (
    "bs_1p_rx_forward", "bs_1p_ry_forward", "bs_1p_rz_forward", "bs_1p_crx_forward", "bs_1p_cry_forward",
    "bs_1p_crz_forward", "cnot_forward", "_gate_matrix_from_table")}

def find_leaf_tensors(tensor, only_leaf=True):
    """The tensors torch accumulates gradients into behind ``tensor``, in
    depth-first pre-order of the autograd graph (``only_leaf``: only true
    leaves, else every tensor with an accumulation node that requires grad).

    Each node is walked once: a graph whose branches merge again (a tensor used
    twice, residual connections) would otherwise be walked once per path, a
    number that grows exponentially with depth; a leaf reached along several
    paths stands once, at its first visit. An explicit stack keeps deep graphs
    clear of the recursion limit."""
    t = unary_operators_preprocess(tensor)
    leaves = []
    walked = set()

    def _traverse(fn):
        if fn is None:
            return
        stack = [iter(fn.next_functions)]
        while stack:
            for entry in stack[-1]:
                node, _ = entry
                if node is None or node in walked:
                    continue
                walked.add(node)
                if hasattr(node, "variable"):  # an accumulation node: its tensor, nothing below
                    var = node.variable
                    if var.requires_grad and (not only_leaf or var.grad_fn is None):
                        leaves.append(var)
                    continue
                stack.append(iter(node.next_functions))
                break
            else:
                stack.pop()

    if t.grad_fn is None:
        if t.requires_grad:
            leaves.append(t)
    else:
        _traverse(t.grad_fn)
    return leaves

# The optimizer steps and the JAX exchange live in modules of their own; their
# functions become module-level names here, and the backend's operations look
# them up at each call like every other forwarder.
from pytorvane.torch._jax_bridge import *  # noqa: E402,F401,F403
from pytorvane.torch._optim_steps import *  # noqa: E402,F401,F403
