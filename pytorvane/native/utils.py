"""Axis and slice helpers of the native backend, and the late binding of
tensor-package functions in its modules."""

import operator
import sys

import numpy as np


def host_array(data):
    """``np.asarray(data)``: the values of Python or foreign data as the native
    backend takes them. A torch tensor that requires grad is refused: its
    values would reach the native kernels, its gradient would end there."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(data, torch.Tensor) and data.requires_grad:
        raise TypeError(
            "a torch tensor that requires grad reached the native backend (a native gate, layer or QTensor), "
            "whose kernels cannot carry its gradient back to torch: differentiate through torch with the torch "
            "backend and its flavour (pytorvane.backends.set_backend(\"torch\"), then the torch-flavour machine "
            "and gates of pytorvane.qnn.vqc.sv.torch and the layers of pytorvane.nn.torch)")
    return np.asarray(data)


def maybe_wrap_dim(dim, ndim):
    """Non-negative form of an axis, or of a list or tuple of axes, of a tensor
    with ``ndim`` axes: a negative axis counts from the end.

    A zero-dimensional tensor accepts the axes 0 and -1, as its values form one
    axis of length one. An axis outside ``[-ndim, ndim)`` raises ``IndexError``.
    """
    if isinstance(dim, (list, tuple)):
        return type(dim)(_wrap_one(d, ndim) for d in dim)
    return _wrap_one(dim, ndim)


def _wrap_one(dim, ndim):
    dim = operator.index(dim)
    bound = ndim if ndim > 0 else 1
    if not -bound <= dim < bound:
        raise IndexError(
            f"Dimension out of range (expected to be in range of [{-bound}, {bound - 1}], but got {dim})")
    return dim + bound if dim < 0 else dim


def _parse_slice_string(tensor, axis, item):
    """Index text of the slice ``item`` on one axis: "start:stop:step", an
    omitted part left empty.

    The core resolves the text against the axis length the way Python slices
    are resolved (clamped bounds, negative values counted from the end), so
    ``tensor`` and ``axis`` are not needed to write it.
    """
    step = item.step
    if step is not None and operator.index(step) == 0:
        raise ValueError("slice step cannot be zero")
    return f"{_slice_part(item.start)}:{_slice_part(item.stop)}:{_slice_part(step)}"


def _slice_part(value):
    # operator.index refuses floats and texts as Python's own slicing does.
    return "" if value is None else str(operator.index(value))


_tensor_type = []


def tensor_class():
    """The tensor type ``QTensor``, imported on the first call: the tensor
    package imports the backend, so the backend modules cannot import it at
    load."""
    if not _tensor_type:
        from pytorvane.tensor import QTensor

        _tensor_type.append(QTensor)
    return _tensor_type[0]


def bind_on_first_call(namespace, name):
    """A stand-in for the function ``name`` of the tensor package in the
    module whose globals are ``namespace``.

    The tensor package imports the backend, so the backend modules cannot
    import it at load. The stand-in imports it when first called and puts the
    real function in its own place: later calls cost a global lookup, where an
    import statement inside each operation would cost a package import (with
    its from-list handling) on every call."""

    def first_call(*args):
        from pytorvane import tensor

        function = getattr(tensor, name)
        namespace[name] = function
        return function(*args)

    first_call.__name__ = first_call.__qualname__ = name
    return first_call


def ambiguous_truth(count):
    """The message of a truth test of a tensor of ``count`` elements (one is needed)."""
    if count == 0:
        return "the truth value of a tensor without elements is ambiguous: test its numel() instead"
    return (f"the truth value of a tensor of {count} elements is ambiguous: reduce it first "
            "(any() or all()), or test one element")


def copy_grad_flag(t, new):
    """Gradient flag of a new ``*_like`` tensor: a model tensor that requires a
    gradient gives the new (unconnected) leaf the flag and a zero gradient."""
    if t.requires_grad is True:
        new.requires_grad = True
        new.zero_grad()
    return new
