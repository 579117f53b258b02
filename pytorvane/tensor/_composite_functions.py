"""Module-level functions composed of other tensor operations: flat gradient
buffers, the closeness test and the backward pass of several outputs.

The tensor module re-exports everything listed in ``__all__``.
"""

from __future__ import annotations

from typing import List, Tuple, Union

import numpy as np

from pytorvane.tensor._shape_functions import concatenate
from pytorvane.utils._args import api_functions, as_float

__all__ = ["flatten_dense_tensors", "unflatten_dense_tensors", "allclose", "autograd_backward"]


def _flatten(t):
    return t.reshape([t.size])


def flatten_dense_tensors(tensors):
    """One 1-D tensor holding the elements of all ``tensors``, tensor after tensor."""
    if len(tensors) == 1:
        return _flatten(tensors[0])
    return concatenate([_flatten(t) for t in tensors])


def unflatten_dense_tensors(flat, tensors: Union[List[QTensor], Tuple[QTensor, ...]]):
    """Consecutive pieces of ``flat`` in the shapes of ``tensors``, as a new list."""
    outputs = []
    offset = 0
    for tensor in tensors:
        numel = tensor.size
        outputs.append(flat[offset:offset + numel].reshape(tensor.shape))
        offset += numel
    return outputs


def allclose(t1, t2, rtol: float = 1e-05, atol: float = 1e-08, equal_nan: bool = False):
    """Whether |t1 - t2| <= atol + rtol * |t2| everywhere, on host copies (numpy's rule)."""
    rtol = as_float(rtol, "rtol")
    atol = as_float(atol, "atol")
    equal_nan = bool(equal_nan)
    t1 = t1.detach().cpu().numpy()
    t2 = t2.detach().cpu().numpy()
    return np.allclose(t1, t2, rtol=rtol, atol=atol, equal_nan=equal_nan)


def autograd_backward(tensors, grad_tensors):
    """One backward pass per output, each from its own output gradient; the
    gradients of the inputs accumulate over the passes."""
    assert len(tensors) == len(grad_tensors)
    last = min(len(tensors), len(grad_tensors)) - 1
    for i, (t, g) in enumerate(zip(tensors, grad_tensors)):
        # Outputs may share part of their graph: every pass but the last keeps it.
        t.backward(g, retain_graph=i < last)


# Calls that cannot be bound report in the API's words.
api_functions(globals(), __all__)
