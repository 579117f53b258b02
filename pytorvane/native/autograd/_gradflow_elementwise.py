"""Comparisons, logic, elementwise, reduction, shape and einsum operations of
the native autograd backend.

The holder class ``ElementwiseOps`` carries these operations as static
methods; the backend class in ``_gradflow_impl`` adopts every one of them
under the same name. Each operation unwraps the core tensors held in
``QTensor.data``, makes one call into the native core and wraps a tensor
result with ``to_tensor``. Differentiable results come from kernels of the
core's autograd module; comparisons, predicates, rounding, ``argmax``,
``argmin``, ``median`` and the in-place updates are core tensor methods and
record nothing.

The tensor package imports the backend registry, which imports this module:
``to_tensor`` is therefore bound on the first call of an operation, never at
load.
"""

from __future__ import annotations

from typing import List, Tuple, Union

from pytorvane import _core
from pytorvane.native.utils import ambiguous_truth, bind_on_first_call
from pytorvane.types import _axis_type, _scalar_type, _size_type
from pytorvane.utils._args import as_int, check_exact

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

to_tensor = bind_on_first_call(globals(), "to_tensor")

__all__ = ["ElementwiseOps"]


def _axes_list(dim):
    """An axis argument as the core's axis list: None is [] (every axis), an
    int becomes [dim], a list or tuple passes unchanged."""
    if dim is None:
        return []
    return [dim] if isinstance(dim, int) else dim


def _as_op(function, name, doc=None):
    """``function`` named as the operation ``name``, made static (the backend
    class that adopts it gives it its qualified name)."""
    function.__name__ = name
    function.__qualname__ = name
    if doc is not None:
        function.__doc__ = doc
    return staticmethod(function)


def _unary_op(kernel, name, doc=None):
    """Operation ``name(t)``: ``kernel`` on the core tensor of ``t``."""

    def op(t):
        return to_tensor(kernel(t.data))

    return _as_op(op, name, doc)


def _binary_op(kernel, name):
    """Operation ``name(t1, t2)``: ``kernel`` on the two core tensors, which
    the core broadcasts itself."""

    def op(t1, t2):
        return to_tensor(kernel(t1.data, t2.data))

    return _as_op(op, name)


def _inplace_op(core_method, name):
    """In-place update ``name(self_t, t)``: the core method applied to the
    target with ``t`` prepared by the tensor type (numbers pass unchanged,
    anything else is converted and broadcast to the target's shape)."""

    def op(self_t, t):
        core_method(self_t.data, self_t._inplace_binary_helper(t))
        return self_t

    return _as_op(op, name)


def _extreme_op(kernel, name):
    """``max`` or ``min``: the values over the axes, never indices."""

    def op(t, dim: Union[List[int], Tuple[int, ...], int, None] = None, keepdim: bool = False):
        keepdim = bool(keepdim)
        return to_tensor(kernel(t.data, _axes_list(dim), keepdim))

    return _as_op(op, name)


def _arg_extreme_op(core_method, name):
    """``argmax`` or ``argmin``: the index over all elements, or along one axis."""
    refusal = "Not valid parameters, use %s() or %s(dim,keepdim)." % (name, name)

    def op(self_tensor, dim: _axis_type = None, keepdim: bool = False):
        keepdim = bool(keepdim)
        if dim is None:
            if keepdim:
                raise ValueError(refusal)
            return to_tensor(core_method(self_tensor.data))
        return to_tensor(core_method(self_tensor.data, _axes_list(dim), keepdim))

    return _as_op(op, name)


def _spread_op(kernel, name):
    """``var`` or ``std``; the core takes ``unbiased`` before ``keepdim``."""

    def op(
        t,
        dim: Union[List[int], Tuple[int, ...], int, None] = None,
        keepdim: bool = False,
        unbiased: bool = True,
    ):
        keepdim = bool(keepdim)
        unbiased = bool(unbiased)
        return to_tensor(kernel(t.data, _axes_list(dim), unbiased, keepdim))

    return _as_op(op, name)


def _triangle_op(kernel, name):
    """``triu`` or ``tril`` of a matrix or of each matrix of a batch."""

    def op(t, diagonal: int = 0):
        diagonal = as_int(diagonal, "diagonal")
        if t.data.ndim < 2:
            raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
        return to_tensor(kernel(t.data, diagonal))

    return _as_op(op, name)


class ElementwiseOps:
    """Comparison, elementwise, reduction, shape and einsum operations of the
    native autograd backend (static methods, adopted by the backend class)."""

    # ---- comparisons and two-operand logic: boolean results, not recorded ----
    less = _binary_op(CoreTensor.less, "less")
    less_equal = _binary_op(CoreTensor.less_equal, "less_equal")
    greater = _binary_op(CoreTensor.greater, "greater")
    greater_equal = _binary_op(CoreTensor.greater_equal, "greater_equal")
    equal = _binary_op(CoreTensor.equal, "equal")
    logical_and = _binary_op(CoreTensor.logical_and, "logical_and")
    logical_or = _binary_op(CoreTensor.logical_or, "logical_or")
    logical_xor = _binary_op(CoreTensor.logical_xor, "logical_xor")
    bitwise_and = _binary_op(CoreTensor.bitwise_and, "bitwise_and")

    # ---- one-operand logic and element predicates: not recorded ----
    logical_not = _unary_op(CoreTensor.logical_not, "logical_not")
    isfinite = _unary_op(CoreTensor.isfinite, "isfinite")
    isinf = _unary_op(CoreTensor.isinf, "isinf")
    isnan = _unary_op(CoreTensor.isnan, "isnan")
    isneginf = _unary_op(CoreTensor.isneginf, "isneginf")
    isposinf = _unary_op(CoreTensor.isposinf, "isposinf")
    nonzero = _unary_op(CoreTensor.nonzero, "nonzero")

    @staticmethod
    def is_nonzero(t):
        """Truth value of a one-element tensor, as a Python bool."""
        assert t.data.size == 1, ambiguous_truth(t.data.size)
        return CoreTensor.is_nonzero(t.data)

    # ---- differentiable elementwise and complex operations ----
    log = _unary_op(torvane_ad.log, "log")
    reciprocal = _unary_op(torvane_ad.reciprocal, "reciprocal")
    conj = _unary_op(torvane_ad.conj, "conj")
    resolve_conj = _unary_op(torvane_ad.resolve_conj, "resolve_conj")
    adjoint = _unary_op(torvane_ad.adjoint, "adjoint")
    view_as_complex = _unary_op(torvane_ad.view_as_complex, "view_as_complex")
    maximum = _binary_op(torvane_ad.maximum, "maximum")
    minimum = _binary_op(torvane_ad.minimum, "minimum")

    # ---- rounding: not recorded ----
    round = _unary_op(CoreTensor.round, "round")
    sign = _unary_op(CoreTensor.sign, "sign")

    # ---- selection ----
    @staticmethod
    def where(condition, t1, t2):
        """``t1``'s element where ``condition`` holds, else ``t2``'s; the two
        may be anything ``to_tensor`` accepts (numbers become one-element
        tensors)."""
        if t1 is None or t2 is None:
            raise ValueError("t1 and t2 should not be None.")
        t1 = to_tensor(t1)
        t2 = to_tensor(t2)
        return to_tensor(torvane_ad.where(condition.data, t1.data, t2.data))

    @staticmethod
    def masked_fill(t, mask, value: Union[float, int, complex]):
        """New tensor equal to ``t`` with ``value`` wherever ``mask`` is set."""
        return to_tensor(torvane_ad.masked_fill_Scalar(t.data, mask.data, value))

    # ---- in-place updates of the first argument ----
    add_ = _inplace_op(CoreTensor.add_, "add_")
    sub_ = _inplace_op(CoreTensor.sub_, "sub_")

    @staticmethod
    def fill_(t, v: _scalar_type):
        """Sets every element of ``t`` to ``v``."""
        CoreTensor.fill_(t.data, v)

    # ---- reductions ----
    @staticmethod
    def trace(t, k: int = 0):
        """Sum of the ``k``-th diagonal (above the main one for k > 0)."""
        k = as_int(k, "k")
        return to_tensor(torvane_ad.trace(t.data, k))

    @staticmethod
    def frobenius_norm(t, dim: int = None, keepdim: bool = False):
        """L2 norm of all elements, or along the axis ``dim``."""
        if dim is not None:
            dim = as_int(dim, "dim")
        keepdim = bool(keepdim)
        if dim is None:
            return to_tensor(torvane_ad.l2_norm(t.data))
        return to_tensor(torvane_ad.l2_norm(t.data, dim, keepdim))

    @staticmethod
    def square_sum(a, b):
        """a * a + b * b elementwise, for two tensors of one shape."""
        return to_tensor(torvane_ad.square_sum(a.data, b.data))

    @staticmethod
    def all(t):
        """Whether every element is non-zero (a Python bool)."""
        return _core.torvane.all(t.data)

    @staticmethod
    def any(t):
        """Whether some element is non-zero (a Python bool)."""
        return _core.torvane.any(t.data)

    argmax = _arg_extreme_op(CoreTensor.argmax, "argmax")
    argmin = _arg_extreme_op(CoreTensor.argmin, "argmin")
    max = _extreme_op(torvane_ad.max, "max")
    min = _extreme_op(torvane_ad.min, "min")

    @staticmethod
    def median(t, dim: _axis_type = None, keepdim: bool = False):
        """Median of all elements, or along the one axis ``dim``."""
        keepdim = bool(keepdim)
        if dim is None:
            return to_tensor(CoreTensor.median(t.data))
        return to_tensor(CoreTensor.median(t.data, [dim], keepdim))

    @staticmethod
    def mean(t, dim: _axis_type = None, keepdim: bool = False):
        """Arithmetic mean of all elements, or over the axes ``dim``."""
        keepdim = bool(keepdim)
        if dim is None:
            return to_tensor(torvane_ad.mean(t.data))
        return to_tensor(torvane_ad.mean(t.data, _axes_list(dim), keepdim))

    var = _spread_op(torvane_ad.var, "var")
    std = _spread_op(torvane_ad.std, "std")

    # ---- shape, joining and triangular views ----
    triu = _triangle_op(torvane_ad.triu, "triu")
    tril = _triangle_op(torvane_ad.tril, "tril")

    @staticmethod
    def diagonal(t, offset: int = 0, dim1: int = 0, dim2: int = 1):
        """The diagonal of the axes ``dim1`` and ``dim2``, appended as the last axis."""
        offset = as_int(offset, "offset")
        dim1 = as_int(dim1, "dim1")
        dim2 = as_int(dim2, "dim2")
        assert t.data.ndim > 1, "input for diagonal should have at least 2 dimensions."
        return to_tensor(torvane_ad.diagonal(t.data, offset, dim1, dim2))

    @staticmethod
    def concatenate(operands, dim: int = 0):
        """The tensors joined along the existing axis ``dim``."""
        dim = as_int(dim, "dim")
        return to_tensor(torvane_ad.cat([operand.data for operand in operands], dim))

    cat = concatenate

    @staticmethod
    def flatten(t, start: int = 0, end: int = -1):
        """The axes ``start`` to ``end`` (both included) merged into one."""
        start = as_int(start, "start")
        end = as_int(end, "end")
        return to_tensor(torvane_ad.flatten(t.data, start, end))

    @staticmethod
    def stack(tensors, dim: int = 0):
        """The tensors joined along a new axis at ``dim``; the result never
        shares memory with an input, also for a single tensor."""
        dim = as_int(dim, "dim")
        if len(tensors) == 0:
            raise ValueError("input of stack() should not be empty.")
        return to_tensor(torvane_ad.stack([t.data for t in tensors], dim))

    @staticmethod
    def tile(t, reps):
        """``t`` repeated ``reps[i]`` times along axis i (a 0-d tensor counts
        as one-dimensional)."""
        return to_tensor(torvane_ad.tile(t.data, reps))

    @staticmethod
    def broadcast_to(t, ref: _size_type):
        """``t`` broadcast to the shape ``ref``."""
        return to_tensor(torvane_ad.expand(t.data, ref))

    @staticmethod
    def reshape_(self_tensor, new_shape: _size_type):
        """Gives ``self_tensor`` the shape ``new_shape`` in place; returns None."""
        if new_shape == self_tensor.shape:
            return None
        assert isinstance(new_shape, (list, tuple)), "second para should be list or tuple"
        size = 1
        for extent in new_shape:
            assert extent >= 0, "dim should > 0"
            size *= extent
        assert size == self_tensor.size, "new size " + str(size) + " not equal to old size " + str(self_tensor.size)
        CoreTensor.reshape_(self_tensor.data, new_shape)
        return None

    # ---- Einstein summation and symmetric eigen-decomposition ----
    @staticmethod
    def einsum(equation: str, operands):
        """Einstein summation of ``operands`` (a list or tuple of tensors).

        For three or more operands the contraction order is planned by
        opt_einsum when it is installed; the core contracts greedily otherwise.
        """
        check_exact(equation, str, "equation")
        from pytorvane.config import _opt_einsum, is_opt_einsum_available

        assert len(operands) > 0, "einsum(): must provide at least one operand"
        tupled_path = []
        if is_opt_einsum_available() and len(operands) >= 3:
            path = _opt_einsum.contract_path(equation, *operands, optimize="auto")[0]
            tupled_path = [position for step in path for position in step]
        return to_tensor(torvane_ad.einsum(equation, [operand.data for operand in operands], tupled_path))

    @staticmethod
    def eigh(t):
        """(eigenvalues, eigenvectors as columns) of a symmetric or Hermitian matrix."""
        vec, val = torvane_ad.eigh(t.data)
        return to_tensor(val), to_tensor(vec)

    @staticmethod
    def eigvalsh(t):
        """Eigenvalues of a symmetric or Hermitian matrix."""
        return to_tensor(torvane_ad.eigvalsh(t.data))
