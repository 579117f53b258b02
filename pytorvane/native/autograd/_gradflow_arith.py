"""Arithmetic, elementwise math, sorting, shape, sums, products and
contraction of the native autograd backend.

``ArithmeticOps`` holds these operations as static methods; the backend class
``Torvane_Native_Autograd_Impl_Backend`` adopts every one of them under the
same name. Each operation takes ``QTensor`` operands, hands their core tensors
(``QTensor.data``) to one facility of the native core and wraps the core result
into a new ``QTensor`` with ``to_tensor``. The core records the autograd graph.

The tensor package imports the backend registry, which imports this module: so
``to_tensor`` is bound on the first call of an operation (``bind_on_first_call``)
and ``QTensor`` is imported inside the operations, never here, and so is the
backend class (for the operations of the other shares).
"""

import sys
from functools import reduce

from pytorvane import _core
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.native.autograd._gradflow_elementwise import ElementwiseOps, _unary_op
from pytorvane.native.utils import bind_on_first_call, maybe_wrap_dim, tensor_class
from pytorvane.utils._args import as_int

__all__ = [
    "ArithmeticOps",
    "_helper_function_matmul4d",
    "_helper_function_bmm_dense_sparse",
    "_helper_function_bmm",
    "_helper_function_matmul2d_dense_sparse",
    "default_matmul2d",
    "_get_broadcast_shape",
    "_broadcast_shapes",
    "_move_device_before_binary_op",
    "_broadcast_function_before_binary_op",
]

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

# What clip puts in for a missing bound: the ends of the finite double range.
MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max

_PYTHON_SCALARS = (int, float, complex)  # bool is an int


to_tensor = bind_on_first_call(globals(), "to_tensor")


def _leading(t, dim, k):
    """The first ``k`` positions of axis ``dim`` (a view), 0 < k <= its length."""
    axis = maybe_wrap_dim(dim, t.ndim)
    assert 0 < k <= t.shape[axis]
    texts = [":"] * t.ndim
    texts[axis] = "0:" + str(k) + ":1"
    return to_tensor(torvane_ad.select_ndim(t.data, texts, False))


def _product_operands(t1, t2, dense_message):
    """Operands of matmul, mv and bmm: a float operand takes the complex dtype
    of the other; the dtypes must then agree and both operands be dense."""
    # Tensors over dense core tensors of one dtype, the common case, pass as
    # they are: their dtype and density are those of the core tensors, read
    # here without the properties' backend calls.
    try:
        core1, core2 = t1.data, t2.data
    except AttributeError:  # operands without raw data take the checks below
        core1 = core2 = None
    if (type(core1) is CoreTensor and type(core2) is CoreTensor and core1.dtype == core2.dtype
            and core1.is_dense() and core2.is_dense()):
        return t1, t2
    dtype1, dtype2 = t1.dtype, t2.dtype
    if dtype1 != dtype2:  # equal dtypes need neither promotion nor check
        if t1.is_float() and t2.is_complex():
            t1 = t1.astype(dtype2)
        elif t2.is_float() and t1.is_complex():
            t2 = t2.astype(dtype1)
        assert t1.dtype == t2.dtype, (
            "matmul() does not support inputs of different data type." + str(t1.dtype) + " and " + str(t2.dtype)
        )
    if not (t1.is_dense and t2.is_dense):
        raise ValueError(dense_message)
    return t1, t2


# (t1.ndim, t2.ndim) of the products ``matmul`` offers.
_MATMUL_RANKS = frozenset({(2, 2), (3, 3), (4, 4), (2, 1), (1, 2), (1, 1)})


def _rank_error(t1, t2, message):
    """Prints the operand shapes and returns the RuntimeError to raise."""
    print("t1.ndim == " + str(t1.shape) + " and t2.ndim == " + str(t2.shape))
    return RuntimeError(message)


def _recorded_diag(data, k):
    """``CoreTensor.diag(data, k)`` built from recorded kernels, so that the
    gradient reaches ``data``: the core's own diag is not recorded."""
    mask = CoreTensor.diag(CoreTensor.ones(list(data.shape), data.device, data.dtype), k)
    if len(data.shape) == 1:
        # Row i of the matrix holds the vector entry that lands on it.
        data = torvane_ad.unsqueeze(torvane_ad.constant_pad_nd(data, [0, k] if k >= 0 else [-k, 0]), 1)
    return data * mask


class ArithmeticOps:
    """Static operations of the native autograd backend: arithmetic, math,
    sorting, shapes, sums, products and contraction."""

    # ---- operand preparation and broadcasting ----

    @staticmethod
    def _binary_helper(t1, t2):
        """``(t1, t2)`` with ``t2`` made a tensor and a one-element CPU operand
        moved to the other's GPU; shapes are left as they are."""
        t2 = to_tensor(t2)
        t1, t2 = _move_device_before_binary_op(t1, t2)
        return (t1, t2)

    @staticmethod
    def broadcast(t1, t2):
        """Both tensors expanded to their common broadcast shape."""
        e1, e2 = torvane_ad.broadcast(t1.data, t2.data)
        return (to_tensor(e1), to_tensor(e2))

    # ---- binary arithmetic ----

    @staticmethod
    def add(t1, t2):
        return to_tensor(t1.data + t2.data)

    @staticmethod
    def sub(t1, t2):
        return to_tensor(t1.data - t2.data)

    @staticmethod
    def mul(t1, t2):
        return to_tensor(t1.data * t2.data)

    @staticmethod
    def divide(t1, t2):
        """True division ``t1 / t2``."""
        return to_tensor(t1.data / t2.data)

    div = divide

    @staticmethod
    def rdivide(t1, t2):
        """``t2 / t1``: the reciprocal of ``t1`` times ``t2``."""
        return ElementwiseOps.reciprocal(t1) * t2

    @staticmethod
    def add_scalar(t1, val):
        return to_tensor(t1.data + val)

    @staticmethod
    def rsub_scalar(t, scalar):
        """``scalar - t``."""
        return to_tensor(scalar - t.data)

    @staticmethod
    def mul_scalar(t1, val):
        return to_tensor(t1.data * val)

    @staticmethod
    def div_scalar(t1, val):
        """``t1 / val`` for a Python number ``val``."""
        return to_tensor(torvane_ad.div_scalar(t1.data, val))

    @staticmethod
    def not_equal(t1, t2):
        """Elementwise ``t1 != t2``; the core broadcasts the operands."""
        return to_tensor(CoreTensor.not_equal(t1.data, t2.data))

    @staticmethod
    def pow_scalar(t1, scalar_exp):
        return to_tensor(torvane_ad.pow_scalar(t1.data, scalar_exp))

    @staticmethod
    def rpow_scalar(t1, base):
        """``base`` raised to each element of ``t1``."""
        return to_tensor(torvane_ad.rpow_scalar(t1.data, base))

    @staticmethod
    def power(t1, t2):
        """``t1`` raised to a Python scalar or to a tensor ``t2``."""
        if isinstance(t2, _PYTHON_SCALARS):
            return ArithmeticOps.pow_scalar(t1, t2)
        return to_tensor(torvane_ad.pow_tensor(t1.data, t2.data))

    pow = power

    @staticmethod
    def atan2(y, x):
        return to_tensor(torvane_ad.atan2(y.data, x.data))

    # ---- in place ----

    @staticmethod
    def mul_(self, t):
        self.data.mul_(self._inplace_binary_helper(t))
        return self

    @staticmethod
    def div_(self, t):
        self.data.div_(self._inplace_binary_helper(t))
        return self

    @staticmethod
    def clamp_(self, min, max):
        self.data.clamp_(min, max)
        return self

    # ---- elementwise unary ----

    exp = _unary_op(torvane_ad.exp, "exp", "Elementwise exponential.")
    acos = _unary_op(torvane_ad.acos, "acos", "Elementwise arc cosine.")
    asin = _unary_op(torvane_ad.asin, "asin", "Elementwise arc sine.")
    atan = _unary_op(torvane_ad.atan, "atan", "Elementwise arc tangent.")
    tanh = _unary_op(torvane_ad.tanh, "tanh", "Elementwise hyperbolic tangent.")
    sinh = _unary_op(torvane_ad.sinh, "sinh", "Elementwise hyperbolic sine.")
    cosh = _unary_op(torvane_ad.cosh, "cosh", "Elementwise hyperbolic cosine.")
    tan = _unary_op(torvane_ad.tan, "tan", "Elementwise tangent.")
    sin = _unary_op(torvane_ad.sin, "sin", "Elementwise sine.")
    cos = _unary_op(torvane_ad.cos, "cos", "Elementwise cosine.")
    sqrt = _unary_op(torvane_ad.sqrt, "sqrt", "Elementwise square root.")
    square = _unary_op(torvane_ad.square, "square", "Elementwise square.")
    abs = _unary_op(torvane_ad.abs, "abs", "Elementwise absolute value (real for a complex tensor).")
    neg = _unary_op(torvane_ad.neg, "neg", "Elementwise negation.")
    imag = _unary_op(torvane_ad.imag, "imag", "Imaginary part.")
    view_as_real = _unary_op(torvane_ad.view_as_real, "view_as_real", "Complex [...] seen as real [..., 2].")
    floor = _unary_op(CoreTensor.floor, "floor", "Rounds down (not recorded).")
    ceil = _unary_op(CoreTensor.ceil, "ceil", "Rounds up (not recorded).")

    @staticmethod
    def real(t):
        """Real part of a complex tensor; any other tensor is returned itself."""
        if not t.is_complex():
            return t
        return to_tensor(torvane_ad.real(t.data))

    @staticmethod
    def rsqrt(t):
        """``1 / sqrt(t)``."""
        return 1 / ArithmeticOps.sqrt(t)

    @staticmethod
    def clip(t, min_val=None, max_val=None):
        """``t`` limited to [min_val, max_val]; an absent bound is the finite double range."""
        assert min_val is not None or max_val is not None, "one of min, max for clamp should not be None."
        if min_val is None:
            min_val = MIN_FLOAT
        if max_val is None:
            max_val = MAX_FLOAT
        return to_tensor(torvane_ad.clamp(t.data, min_val, max_val))

    # ---- sorting ----

    @staticmethod
    def sort(t, dim, descending=False, stable=True):
        """Values sorted along ``dim``; ``stable`` is accepted for symmetry with argsort."""
        dim = as_int(dim, "dim")
        descending = bool(descending)
        bool(stable)  # a flag like the others, though the kernel takes no stability choice
        return to_tensor(torvane_ad.sort(t.data, dim, descending))

    @staticmethod
    def argsort(t, dim, descending=False, stable=True):
        """Indices that sort ``t`` along ``dim``."""
        dim = as_int(dim, "dim")
        descending = bool(descending)
        axis = maybe_wrap_dim(dim, len(t.shape))
        indices = CoreTensor.argsort(t.data, axis, descending, stable)
        return tensor_class()(data=indices, device=indices.device)

    @staticmethod
    def topk(t, k, dim=-1, if_descent=True):
        """The k largest values along ``dim`` (k smallest when ``if_descent`` is false), in order."""
        k = as_int(k, "k")
        dim = as_int(dim, "dim")
        if_descent = bool(if_descent)
        return _leading(ArithmeticOps.sort(t, dim, if_descent, True), dim, k)

    @staticmethod
    def argtopk(t, k, dim=-1, if_descent=True):
        """Positions of the k largest values along ``dim`` (k smallest when
        ``if_descent`` is false); equal values keep their input order."""
        k = as_int(k, "k")
        dim = as_int(dim, "dim")
        if_descent = bool(if_descent)
        return _leading(ArithmeticOps.argsort(t, dim, if_descent, True), dim, k)

    # ---- shapes and views ----

    @staticmethod
    def reshape(t, shape):
        return to_tensor(torvane_ad.reshape(t.data, shape))

    @staticmethod
    def view(t, shape):
        """A view of ``t`` under ``shape``, sharing its storage."""
        return to_tensor(torvane_ad.view(t.data, shape))

    @staticmethod
    def squeeze(t, dim=None):
        """Removes the listed length-1 axes; no axis given removes all of them."""
        if dim is None:
            dim = []
        elif isinstance(dim, int):
            dim = [dim]
        return to_tensor(torvane_ad.squeeze(t.data, dim))

    @staticmethod
    def unsqueeze(t, dim):
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.unsqueeze(t.data, dim))

    @staticmethod
    def swapaxis(t, dim1, dim2):
        dim1 = as_int(dim1, "dim1")
        dim2 = as_int(dim2, "dim2")
        return to_tensor(torvane_ad.swapaxis(t.data, dim1, dim2))

    @staticmethod
    def transpose(t, dim):
        """Axis i of the result is axis ``dim[i]`` of ``t``."""
        return to_tensor(torvane_ad.permute(t.data, dim))

    permute = transpose

    @staticmethod
    def moveaxis(t, src, dst):
        """The axes ``src`` moved to the positions ``dst``, the others kept in order."""
        if not isinstance(src, (list, tuple)):
            src = [src]
        if not isinstance(dst, (list, tuple)):
            dst = [dst]
        assert len(src) == len(dst), "Source and destination must have the same length"
        ndim = len(t.shape)
        normalized_src = maybe_wrap_dim(src, ndim)
        normalized_dst = maybe_wrap_dim(dst, ndim)
        if len(set(normalized_src)) < len(normalized_src):
            raise ValueError("movedim: repeated dim in `source` (" + str(src) + ")")
        if len(set(normalized_dst)) < len(normalized_dst):
            raise ValueError("movedim: repeated dim in `destination` (" + str(dst) + ")")
        if ndim == 0:
            return t
        order = [None] * ndim
        for s, d in zip(normalized_src, normalized_dst):
            order[d] = s
        moved = set(normalized_src)
        taken = set(normalized_dst)
        source_dims = [i for i in range(ndim) if i not in moved]
        destination_dims = [i for i in range(ndim) if i not in taken]
        rest_dim = ndim - len(normalized_src)
        assert len(source_dims) == rest_dim and len(destination_dims) == rest_dim
        for d, s in zip(destination_dims, source_dims):
            order[d] = s
        return t.transpose(order)

    @staticmethod
    def flip(t, flip_dims):
        """Elements reversed along every listed axis."""
        return to_tensor(torvane_ad.flip(t.data, flip_dims))

    @staticmethod
    def roll(t, shifts, dims):
        """Circular shift by ``shifts[i]`` along axis ``dims[i]``."""
        if isinstance(shifts, int):
            shifts = [shifts]
        if isinstance(dims, int):
            dims = [dims]
        return to_tensor(torvane_ad.roll(t.data, shifts, dims))

    @staticmethod
    def pad(t, pad, value=0):
        """Constant padding by (before, after) pairs from the last axis forward."""
        return to_tensor(torvane_ad.constant_pad_nd(t.data, pad, value))

    # ---- sums and diagonal ----

    @staticmethod
    def sums(t, dim=None, keepdim=False):
        """Sum of all elements, or over the axes ``dim``."""
        keepdim = bool(keepdim)
        if dim is None:
            return to_tensor(torvane_ad.sum(t.data))
        if isinstance(dim, int):
            dim = [dim]
        return to_tensor(torvane_ad.sum(t.data, dim, keepdim))

    sum = sums

    @staticmethod
    def cumsum(t, dim=-1):
        """Running sum along ``dim``."""
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.cumsum(t.data, dim))

    @staticmethod
    def diag(t, k=0):
        """A vector on diagonal ``k`` of a matrix, or a matrix with everything
        off diagonal ``k`` zeroed; the result requires grad as ``t`` does."""
        k = as_int(k, "k")
        requires_grad = t.requires_grad
        if requires_grad:
            result = to_tensor(_recorded_diag(t.data, k))
        else:
            result = to_tensor(_core.Tensor.diag(t.data, k))
        result.requires_grad = requires_grad
        return result

    # ---- products ----

    @staticmethod
    def matmul(t1, t2):
        """Matrix product of the rank pairs the backend offers: 3-D and 3-D
        batched, 4-D and 4-D over the last two axes, and 2-D or 1-D operands
        of either side. The core multiplies each of them in one call."""
        # Two core tensors (always dense) of a rank pair offered go to the core
        # at once, with no dtype read: the core refuses operands of two dtypes
        # before it computes anything, and only then is a float operand
        # promoted below. On small matrices these reads are the call's cost.
        try:
            core1, core2 = t1.data, t2.data
        except AttributeError:  # operands without raw data take the checks below
            core1 = core2 = None
        if type(core1) is CoreTensor and type(core2) is CoreTensor and (core1.ndim, core2.ndim) in _MATMUL_RANKS:
            try:
                return to_tensor(torvane_ad.matmul(core1, core2))
            except TypeError:
                if core1.dtype == core2.dtype:
                    raise
        t1, t2 = _product_operands(t1, t2, "matmul() supports dense@dense ")
        if (t1.data.ndim, t2.data.ndim) not in _MATMUL_RANKS:
            raise _rank_error(t1, t2, "Matmul only supports 2d matrix product or 4d batch matrix product.")
        return to_tensor(torvane_ad.matmul(t1.data, t2.data))

    @staticmethod
    def mv(t1, t2):
        """Matrix-vector product of a 2-D and a 1-D tensor."""
        t1, t2 = _product_operands(t1, t2, "mv() supports dense@dense")
        if t1.ndim == 2 and t2.ndim == 1:
            return to_tensor(torvane_ad.matmul(t1.data, t2.data))
        raise _rank_error(t1, t2, "mv only supports 2d @ 1d matrix product.")

    @staticmethod
    def bmm(t1, t2):
        """Batched product of two 3-D tensors."""
        t1, t2 = _product_operands(t1, t2, "bmm() supports dense@dense or dense@sparse_csr.")
        if t1.ndim == 3 and t2.ndim == 3:
            return _helper_function_bmm(t1, t2)
        raise _rank_error(t1, t2, "bmm only supports 3d matrix product.")

    @staticmethod
    def default_matmul2d(t1, t2):
        """The plain 2-D product, without checks."""
        return default_matmul2d(t1, t2)

    @staticmethod
    def outer(t1, t2):
        """Outer product of the flattened operands."""
        v1 = t1 if t1.ndim == 1 else t1.flatten()
        v2 = t2 if t2.ndim == 1 else t2.flatten()
        return ArithmeticOps.unsqueeze(v1, v1.ndim) * ArithmeticOps.unsqueeze(v2, 0)

    @staticmethod
    def kron(t1, t2):
        """Kronecker product."""
        return to_tensor(torvane_ad.kron(t1.data, t2.data))

    # ---- contraction ----

    @staticmethod
    def tensordot(x, y, dim1, dim2):
        """Contracts the axes ``dim1`` of ``x`` with the axes ``dim2`` of ``y``,
        pair by pair; the kept axes of ``x`` then of ``y`` form the result."""
        ops = ArithmeticOps
        axes_x = [maybe_wrap_dim(ax, x.ndim) for ax in dim1]
        axes_y = [maybe_wrap_dim(ax, y.ndim) for ax in dim2]
        if len(axes_x) != len(axes_y):
            # Pairing the surplus axes with the other operand's would contract
            # axes nobody named.
            raise ValueError(
                "tensordot(): dim1 and dim2 must name the same number of axes, but got "
                + str(len(axes_x))
                + " and "
                + str(len(axes_y))
                + "."
            )
        shape_x = x.shape
        shape_y = y.shape
        for dim_x, dim_y in zip(axes_x, axes_y):
            sx = shape_x[dim_x]
            sy = shape_y[dim_y]
            if sx == 1:
                # A size-1 axis meets the sum of the other side over its partner.
                shape_y[dim_y] = 1
                y = ops.reshape(ops.sums(y, dim_y), shape_y)
            elif sy == 1:
                shape_x[dim_x] = 1
                x = ops.reshape(ops.sums(x, dim_x), shape_x)
            else:
                assert sx == sy, (
                    "The dimensional size for 'x' and 'y' in  should match each other, but 'x' has size "
                    + str(sx) + " in dim " + str(dim_x) + " while 'y' has size " + str(sy)
                    + " in dim " + str(dim_y) + "."
                )
        return to_tensor(torvane_ad.tensordot(x.data, y.data, axes_x, axes_y))


# ---- module-level helpers ----


def _helper_function_matmul4d(t1, t2):
    return to_tensor(torvane_ad.matmul(t1.data, t2.data))


def _helper_function_bmm_dense_sparse(t1, t2):
    raise NotImplementedError()


def _helper_function_bmm(t1, t2):
    return to_tensor(torvane_ad.bmm(t1.data, t2.data))


def _helper_function_matmul2d_dense_sparse(t1, t2):
    raise NotImplementedError()


def default_matmul2d(t1, t2):
    return to_tensor(torvane_ad.mm(t1.data, t2.data))


def _get_broadcast_shape(shape1, shape2):
    """The broadcast shape of two shapes (``shape1`` itself when they are equal)."""
    if shape1 == shape2:
        return shape1
    length1, length2 = len(shape1), len(shape2)
    result = list(shape1 if length1 > length2 else shape2)
    i = max(length1, length2) - 1
    for a, b in zip(reversed(shape1), reversed(shape2)):
        if a != 1 and b != 1 and a != b:
            raise ValueError("shape1=" + str(shape1) + " is not broadcastable to shape2=" + str(shape2))
        result[i] = b if a == 1 else a
        i -= 1
    return tuple(result)


def _broadcast_shapes(seq):
    """The broadcast shape, a tuple, of the shapes of the objects of ``seq``."""
    return reduce(_get_broadcast_shape, [x.shape for x in seq], ())


def _move_device_before_binary_op(t1, t2):
    """Moves a one-element CPU operand to the other operand's GPU."""
    t1_dev = t1.device
    t2_dev = t2.device
    # The GPU test first: on the CPU it spares the element counts.
    if t2_dev >= DEV_GPU_0 and t1_dev == DEV_CPU and t1.size == 1:
        t1 = t1.toGPU(t2_dev)
    if t1_dev >= DEV_GPU_0 and t2_dev == DEV_CPU and t2.size == 1:
        t2 = t2.toGPU(t1_dev)
    return (t1, t2)


def _broadcast_function_before_binary_op(t1, t2):
    """The operand pair, broadcast to one shape when the shapes differ."""
    if t1.shape != t2.shape:
        return ArithmeticOps.broadcast(t1, t2)
    return (t1, t2)
