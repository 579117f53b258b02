"""The computation backend of the process and the interface every backend meets.

Every tensor operation reaches the active backend as
``global_backend.<operation>(...)``, read at call time from the calling
module's own namespace; modules bind ``global_backend`` (and
``global_backend_name``) from here when they are imported. ``set_backend``
therefore rewrites both names in every loaded module of the package.

The torch backend classes are resolved when first needed, so that importing
this module never imports torch.
"""

from __future__ import annotations

import functools
import sys
# List, Set and Tuple are kept as names of this module, though unused here.
from typing import Any, Callable, List, Protocol, Sequence, Set, Tuple, runtime_checkable  # noqa: F401

from pytorvane import config as _config
from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
from pytorvane.utils._args import as_float, as_int, as_optional_int, check_exact

# --------------------------------------------------------------------------
# The backend protocol
# --------------------------------------------------------------------------


@runtime_checkable
class Backend(Protocol):
    """Structural interface for Torvane computation backends.

    A backend must implement every method listed here.  Additional methods
    beyond this protocol are permitted and will be accessible via
    ``global_backend.<name>`` without type-checker complaints.
    """

    # ---- generated from pytorvane/_op_table.py by tools/generate_op_surface.py: do not edit
    # Creation.
    def create_new_qtensor(cls, t: Any) -> Any: ...
    def create_tensor(self, data: Any, device: Any, dtype: Any) -> Any: ...
    def zeros(self, shape: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def ones(self, shape: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def full(self, shape: Any, value: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def empty(self, shape: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def eye(self, n: int, dtype: Any = None) -> Any:
        as_int(n, "n")
    def arange(self, start: Any, end: Any, step: Any = None, device: Any = None, dtype: Any = None,
               requires_grad: bool = None) -> Any:
        check_exact(requires_grad, bool, "requires_grad", allow_none=True)
    def linspace(self, start: Any, end: Any, nums: int, device: Any = None, dtype: Any = None) -> Any:
        as_int(nums, "nums")
    def randn(self, shape: Any, mean: Any = None, std: Any = None, device: Any = None, dtype: Any = None,
              requires_grad: bool = None) -> Any:
        check_exact(requires_grad, bool, "requires_grad", allow_none=True)
    def randu(self, shape: Any, min: Any = None, max: Any = None, device: Any = None, dtype: Any = None,
              requires_grad: bool = None) -> Any:
        check_exact(requires_grad, bool, "requires_grad", allow_none=True)
    def zeros_like(self, t: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def ones_like(self, t: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def full_like(self, t: Any, value: Any, device: Any = None, dtype: Any = None) -> Any: ...
    def empty_like(self, t: Any, device: Any = None, dtype: Any = None) -> Any: ...

    # Elementwise operations of one tensor.
    def abs(self, t: Any) -> Any: ...
    def exp(self, t: Any) -> Any: ...
    def log(self, t: Any) -> Any: ...
    def sqrt(self, t: Any) -> Any: ...
    def sin(self, t: Any) -> Any: ...
    def cos(self, t: Any) -> Any: ...
    def tan(self, t: Any) -> Any: ...
    def asin(self, t: Any) -> Any: ...
    def acos(self, t: Any) -> Any: ...
    def atan(self, t: Any) -> Any: ...
    def sigmoid(self, t: Any) -> Any: ...
    def relu(self, t: Any) -> Any: ...
    def silu(self, t: Any) -> Any: ...
    def tanh(self, t: Any) -> Any: ...
    def ceil(self, t: Any) -> Any: ...
    def floor(self, t: Any) -> Any: ...
    def round(self, t: Any) -> Any: ...
    def sign(self, t: Any) -> Any: ...
    def neg(self, t: Any) -> Any: ...
    def reciprocal(self, t: Any) -> Any: ...
    def square(self, t: Any) -> Any: ...
    def conj(self, t: Any) -> Any: ...
    def real(self, t: Any) -> Any: ...
    def imag(self, t: Any) -> Any: ...
    def adjoint(self, t: Any) -> Any: ...
    def nonzero(self, t: Any) -> Any: ...

    # Binary arithmetic, products and Einstein summation.
    def add(self, t1: Any, t2: Any) -> Any: ...
    def sub(self, t1: Any, t2: Any) -> Any: ...
    def mul(self, t1: Any, t2: Any) -> Any: ...
    def divide(self, t1: Any, t2: Any) -> Any: ...
    def matmul(self, t1: Any, t2: Any) -> Any: ...
    def bmm(self, t1: Any, t2: Any) -> Any: ...
    def mv(self, t1: Any, t2: Any) -> Any: ...
    def outer(self, t1: Any, t2: Any) -> Any: ...
    def maximum(self, t1: Any, t2: Any) -> Any: ...
    def minimum(self, t1: Any, t2: Any) -> Any: ...
    def pow(self, t1: Any, t2: Any) -> Any: ...
    def kron(self, t1: Any, t2: Any) -> Any: ...
    def einsum(self, equation: str, operands: Any) -> Any:
        check_exact(equation, str, "equation")

    # Comparisons, logical operations and selection.
    def equal(self, t1: Any, t2: Any) -> Any: ...
    def not_equal(self, t1: Any, t2: Any) -> Any: ...
    def greater(self, t1: Any, t2: Any) -> Any: ...
    def greater_equal(self, t1: Any, t2: Any) -> Any: ...
    def less(self, t1: Any, t2: Any) -> Any: ...
    def less_equal(self, t1: Any, t2: Any) -> Any: ...
    def logical_and(self, t1: Any, t2: Any) -> Any: ...
    def logical_or(self, t1: Any, t2: Any) -> Any: ...
    def logical_xor(self, t1: Any, t2: Any) -> Any: ...
    def logical_not(self, t: Any) -> Any: ...
    def where(self, condition: Any, t1: Any, t2: Any) -> Any: ...

    # Reductions.
    def sums(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def mean(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def max(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def min(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def median(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def std(self, t: Any, dim: Any = None, keepdim: bool = None, unbiased: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
        check_exact(unbiased, bool, "unbiased", allow_none=True)
    def var(self, t: Any, dim: Any = None, keepdim: bool = None, unbiased: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
        check_exact(unbiased, bool, "unbiased", allow_none=True)
    def frobenius_norm(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def argmax(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def argmin(self, t: Any, dim: Any = None, keepdim: bool = None) -> Any:
        check_exact(keepdim, bool, "keepdim", allow_none=True)
    def all(self, t: Any) -> Any: ...
    def any(self, t: Any) -> Any: ...

    # Sorting and top-k selection.
    def sort(self, t: Any, dim: int = None, descending: bool = None, stable: bool = None) -> Any:
        as_optional_int(dim, "dim")
        check_exact(descending, bool, "descending", allow_none=True)
        check_exact(stable, bool, "stable", allow_none=True)
    def argsort(self, t: Any, dim: int = None, descending: bool = None, stable: bool = None) -> Any:
        as_optional_int(dim, "dim")
        check_exact(descending, bool, "descending", allow_none=True)
        check_exact(stable, bool, "stable", allow_none=True)
    def topk(self, t: Any, k: int, dim: int = None, if_descent: bool = None) -> Any:
        as_int(k, "k")
        as_optional_int(dim, "dim")
        check_exact(if_descent, bool, "if_descent", allow_none=True)
    def argtopk(self, t: Any, k: int, dim: int = None, if_descent: bool = None) -> Any:
        as_int(k, "k")
        as_optional_int(dim, "dim")
        check_exact(if_descent, bool, "if_descent", allow_none=True)

    # Cumulative sum, softmax and sampling.
    def cumsum(self, t: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def softmax(self, t: Any, dim: Any = None) -> Any: ...
    def log_softmax(self, t: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def multinomial(self, t: Any, num_samples: int) -> Any:
        as_int(num_samples, "num_samples")

    # Shape, joining and indexing.
    def reshape(self, t: Any, shape: Any) -> Any: ...
    def reshape_(self, t: Any, new_shape: Any) -> None: ...
    def view(self, t: Any, shape: Any) -> Any: ...
    def flatten(self, t: Any, start: int = None, end: int = None) -> Any:
        as_optional_int(start, "start")
        as_optional_int(end, "end")
    def squeeze(self, t: Any, dim: Any = None) -> Any: ...
    def unsqueeze(self, t: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def swapaxis(self, t: Any, dim1: int, dim2: int) -> Any:
        as_int(dim1, "dim1")
        as_int(dim2, "dim2")
    def permute(self, t: Any, dims: Any) -> Any: ...
    def transpose(self, t: Any, dim: Any) -> Any: ...
    def moveaxis(self, t: Any, src: Any, dst: Any) -> Any: ...
    def flip(self, t: Any, dims: Any) -> Any: ...
    def roll(self, t: Any, shifts: Any, dims: Any) -> Any: ...
    def tile(self, t: Any, reps: Any) -> Any: ...
    def narrow(self, t: Any, dim: int, start: int, length: int) -> Any:
        as_int(dim, "dim")
        as_int(start, "start")
        as_int(length, "length")
    def unbind(self, t: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def broadcast_to(self, t: Any, ref: Any) -> Any: ...
    def cat(self, tensors: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def stack(self, tensors: Any, dim: int = None) -> Any:
        as_optional_int(dim, "dim")
    def getitem(self, t: Any, item: Any) -> Any: ...
    def setitem(self, t: Any, key: Any, value: Any) -> None: ...
    def gather(self, t: Any, dim: int, index: Any) -> Any:
        as_int(dim, "dim")
    def scatter(self, t: Any, dim: int, index: Any, src: Any) -> Any:
        as_int(dim, "dim")
    def index_select(self, t: Any, dim: int, indice: Any) -> Any:
        as_int(dim, "dim")
    def masked_fill(self, t: Any, mask: Any, value: Any) -> Any: ...
    def masked_fill_(self, t: Any, mask: Any, value: Any) -> None: ...
    def set_select(self, t: Any, index: Any, set_tensor: Any) -> None: ...
    def pad(self, t: Any, pad: Any, value: Any = None) -> Any: ...
    def pad_sequence(self, sequences: Any, batch_first: bool = None, padding_value: Any = None) -> Any:
        check_exact(batch_first, bool, "batch_first", allow_none=True)

    # Autograd.
    def backward(self, t: Any, grad: Any = None, retain_graph: bool = None) -> None:
        check_exact(retain_graph, bool, "retain_graph", allow_none=True)
    def grad(self, t: Any) -> Any: ...
    def grad_setter(self, t: Any, new_value: Any) -> None: ...
    def requires_grad_getter(self, t: Any) -> Any: ...
    def requires_grad_setter(self, t: Any, new_value: Any) -> None: ...
    def zero_grad(self, t: Any) -> None: ...
    def is_leaf(self, t: Any) -> bool: ...
    def _register_post_accumulate_grad_hook(self, t: Any, hook: Any) -> Any: ...

    # Dtype, device, conversion and data movement.
    def get_torvane_dtype(self, dtype: Any) -> Any: ...
    def get_torvane_device(self, device: Any) -> Any: ...
    def astype(self, t: Any, dtype: Any) -> Any: ...
    def to_numpy(self, t: Any, *args: Any) -> Any: ...
    def toCPU(self, t: Any) -> Any: ...
    def toGPU(self, t: Any, device: Any = None) -> Any: ...
    def move_to_device(self, t: Any, device: Any) -> Any: ...
    def copy_to_device(self, t: Any, device: Any) -> None: ...
    def copy_data_from(self, t: Any, other: Any) -> None: ...
    def shallow_copy_raw_data(self, t: Any, other: Any) -> None: ...

    # Layout queries.
    def size(self, t: Any) -> Any: ...
    def stride(self, t: Any) -> Any: ...
    def is_not_dense(self, t: Any) -> bool: ...
    def is_csr(self, t: Any) -> bool: ...

    # In-place arithmetic and fills.
    def fill_(self, t: Any, v: Any) -> None: ...
    def add_(self, t1: Any, t2: Any) -> None: ...
    def sub_(self, t1: Any, t2: Any) -> None: ...
    def mul_(self, t1: Any, t2: Any) -> None: ...
    def div_(self, t1: Any, t2: Any) -> None: ...
    def uniform_(self, t: Any, a: Any = None, b: Any = None) -> None: ...

    # Copies, views, diagonals and triangles.
    def clone(self, t: Any, *args: Any) -> Any: ...
    def detach(self, t: Any) -> Any: ...
    def contiguous(self, t: Any) -> Any: ...
    def item(self, t: Any) -> Any: ...
    def trace(self, t: Any) -> Any: ...
    def diag(self, t: Any, diagonal: int = None) -> Any:
        as_optional_int(diagonal, "diagonal")
    def diagonal(self, t: Any, offset: int = None, dim1: int = None, dim2: int = None) -> Any:
        as_optional_int(offset, "offset")
        as_optional_int(dim1, "dim1")
        as_optional_int(dim2, "dim2")
    def tril(self, t: Any, diagonal: int = None) -> Any:
        as_optional_int(diagonal, "diagonal")
    def triu(self, t: Any, diagonal: int = None) -> Any:
        as_optional_int(diagonal, "diagonal")

    # Dropout, complex views, clipping and random fills.
    def dropout(self, t: Any, p: float = None, training: bool = None) -> Any:
        None if p is None else as_float(p, "p")
        check_exact(training, bool, "training", allow_none=True)
    def resolve_conj(self, t: Any) -> Any: ...
    def view_as_complex(self, t: Any) -> Any: ...
    def view_as_real(self, t: Any) -> Any: ...
    def square_sum(self, a: Any, b: Any) -> Any: ...
    def as_qtensor(self, t: Any) -> Any: ...
    def clip(self, t: Any, min: Any = None, max: Any = None) -> Any: ...
    def clamp_(self, t: Any, min: Any = None, max: Any = None) -> Any: ...
    def fill_rand_uniform_(self, t: Any, v: Any = None) -> None: ...
    def fill_rand_signed_uniform_(self, t: Any, v: Any = None) -> None: ...
    def fill_rand_normal_(self, t: Any, mean: Any = None, std: Any = None) -> None: ...
    def fill_rand_binary_(self, t: Any, v: Any = None) -> None: ...

    # Selection, contraction and JAX.
    def select(self, t: Any, dim: int, index: int) -> Any:
        as_int(dim, "dim")
        as_int(index, "index")
    def tensordot(self, x: Any, y: Any, dim1: Any, dim2: Any) -> Any: ...
    def jax_circuit_autograd(self, fun: Callable[..., Any], jit: bool = True, vmap: bool = False,
                             vmap_in_axes: Any = None) -> Callable[..., Any]:
        True if jit else False
        True if vmap else False
    def from_jax(self, x: Any) -> Any: ...
    # ---- end of generated code


# --------------------------------------------------------------------------
# Registry state
# --------------------------------------------------------------------------

global_backend_name = "pytorvane-ad"
global_backend = Torvane_Native_Autograd_Impl_Backend()
# The native backends' constructor, which keeps a raw core tensor as it is
# (the tensor type wraps such tensors directly while it is the active one).
_native_create_tensor = Torvane_Native_Autograd_Impl_Backend.create_tensor
valid_backend = {"pytorvane", "pytorvane-ad", "torch", "torch-native"}

default_qtensor_class_tuple = (
    "<class 'pytorvane.tensor.tensor.QTensor'>",
    "<class 'pytorvane.nn.parameter.Parameter'>",
    "<class 'pytorvane._core.Tensor'>",
)
default_torch_class_tuple = ("<class 'torch.Tensor'>", "<class 'torch.nn.parameter.Parameter'>")

package_name = "pytorvane"

_NATIVE_BACKEND_NAMES = ("pytorvane", "pytorvane-ad")
# A raw core tensor holds its values itself: it has no ``data`` to look into.
_CORE_TENSOR_TYPE_NAME = default_qtensor_class_tuple[2]
_TORCH_BACKEND_CLASS_NAMES = {"TorchNativeBackend": "TorchNativeBackend", "torch_plain_backend": "TorchWrapperBackend"}


def _torch_backend_class(name: str):
    """The torch backend class ``name`` of the package ``pytorvane.torch``."""
    unavailable = f"The torch backend is not available: pytorvane.torch does not provide {name}."
    try:
        import pytorvane.torch  # noqa: F401

        torch_package = sys.modules["pytorvane.torch"]  # a module put in its place there is the one used
    except ImportError as err:
        # Only the absence of the torch backend itself is reported this way;
        # any other failure while it loads passes unchanged.
        missing = err.name or ""
        if missing != "pytorvane.torch" and not missing.startswith("pytorvane.torch."):
            raise
        raise ModuleNotFoundError(unavailable) from err
    try:
        return getattr(torch_package, name)
    except AttributeError as err:
        raise ModuleNotFoundError(unavailable) from err


def __getattr__(name):
    # ``TorchNativeBackend`` and ``torch_plain_backend`` (the torch backend
    # class under its second name) are looked up on use: loading them imports torch.
    class_name = _TORCH_BACKEND_CLASS_NAMES.get(name)
    if class_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return _torch_backend_class(class_name)


# --------------------------------------------------------------------------
# Switching
# --------------------------------------------------------------------------


def set_backend(backend_name: str) -> None:
    """Select the backend by name in the registry and in every loaded module of the package."""
    global global_backend, global_backend_name
    check_exact(backend_name, str, "backend_name")
    if backend_name not in valid_backend:
        raise ValueError("set_backend supports " + str(valid_backend) + ",got " + backend_name)
    if backend_name in ("torch", "torch-native"):
        try:
            import torch  # noqa: F401
        except ImportError as err:
            raise ModuleNotFoundError("PyTorch is not installed. Please install it with: pip install torch") from err
        backend = _torch_backend_class("TorchNativeBackend")
    else:
        backend = Torvane_Native_Autograd_Impl_Backend()

    global_backend = backend
    global_backend_name = backend_name
    _rebind_package_modules(backend, backend_name)
    cache_manager.clear_all()


def _rebind_package_modules(backend, backend_name: str) -> None:
    # The package and its submodules only: a separate top-level package whose
    # name merely begins with the same letters is not ours to write into.
    submodule_prefix = package_name + "."
    for name, module in list(sys.modules.items()):
        # A None entry blocks an import; it is not a module.
        if module is not None and (name == package_name or name.startswith(submodule_prefix)):
            module.global_backend = backend
            module.global_backend_name = backend_name


def get_backend(t: Any = None) -> Backend:
    """The active backend, or a new backend of the family that ``t`` belongs to."""
    if t is None:
        return global_backend
    if check_data_type(t) == "torch":
        return _torch_backend_class("TorchWrapperBackend")()
    return Torvane_Native_Impl_Backend()


def get_backend_name() -> str:
    return global_backend_name


# The configuration flags stand below this registry and ask it the backend's
# name; the name of the function is looked up at each call, so that a
# replaced ``get_backend_name`` is the one asked.
_config._follow_backend_name(lambda: get_backend_name())


def check_not_default_backend(t: Any = None) -> bool:
    """Whether the active backend (no argument) or the data ``t`` is outside the native family."""
    if t is None or (isinstance(t, (list, tuple)) and not t):
        return get_backend_name() not in _NATIVE_BACKEND_NAMES
    if isinstance(t, (list, tuple)):
        check_uniform_type(t)
        t = t[0]
    type_name = str(type(t))
    if type_name not in default_qtensor_class_tuple:
        return True
    if type_name == _CORE_TENSOR_TYPE_NAME:
        return False
    return str(type(t.data)) not in default_qtensor_class_tuple


# --------------------------------------------------------------------------
# Type detection by type name (without importing torch or the tensor module)
# --------------------------------------------------------------------------


def check_data_type(t: Any) -> str:
    """The backend family of ``t`` (of its first element for a list or tuple):
    "torch", "pytorvane" or "jax"; ``NotImplementedError`` for anything else."""
    if isinstance(t, (list, tuple)):
        t = t[0]
    type_name = str(type(t))
    if type_name in default_torch_class_tuple:
        return "torch"
    if type_name == _CORE_TENSOR_TYPE_NAME:
        return "pytorvane"
    try:
        data = t.data
    except AttributeError:
        # A JAX array holds its values itself.
        if _is_jax_array(t):
            return "jax"
        raise
    data_type_name = str(type(data))
    if data_type_name in default_torch_class_tuple:
        return "torch"
    if data_type_name in default_qtensor_class_tuple:
        return "pytorvane"
    if _is_jax_array(data):
        return "jax"
    raise NotImplementedError


def _is_jax_array(x) -> bool:
    # A JAX array exists only once JAX has been imported: looking in
    # sys.modules answers the same as importing it, without the cost.
    jax = sys.modules.get("jax")
    return jax is not None and isinstance(x, jax.Array)


def check_uniform_type(elements: Sequence[Any]) -> None:
    """Raise ``TypeError`` unless every element has exactly the type of the first."""
    if len(elements) == 0:
        return None
    first = type(elements[0])
    for element in elements:
        if type(element) != first:
            raise TypeError(
                "All tensors must be of the same type. Found " + str(type(element)) + " but expected " + str(first) + "."
            )
    return None


# --------------------------------------------------------------------------
# Cache manager
# --------------------------------------------------------------------------


class CacheManager:
    """Memoised functions whose results depend on the active backend; every
    backend switch empties their caches."""

    def __init__(self):
        self._cached_functions = []

    def register(self, func: Callable) -> Callable:
        """Record ``func`` and return it unchanged; place it above the memoising decorator."""
        self._cached_functions.append(func)
        return func

    def clear_all(self) -> None:
        for func in self._cached_functions:
            if hasattr(func, "cache_clear"):
                func.cache_clear()

    @staticmethod
    def kept(func: Callable) -> Callable:
        """``func``, which builds what a cache keeps beyond the call, run in
        the active backend's ``_kept_scope`` where it has one: whatever mode
        the first call came in (torch's inference mode, say), what is kept
        must serve every later call, a training run's backward included.
        Place it below the memoising decorator."""

        @functools.wraps(func)
        def build(*args, **kwargs):
            scope = getattr(global_backend, "_kept_scope", None)
            if scope is None:
                return func(*args, **kwargs)
            with scope():
                return func(*args, **kwargs)
        return build


cache_manager = CacheManager()
