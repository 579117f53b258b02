"""Helpers shared by the fixtures of the native autograd backend's operation tests."""

import numpy as np

from pytorvane import _core

ad = _core.torvane.autograd
CoreTensor = _core.Tensor


def tensor_factory(to_tensor):
    """qt(values, dtype=None, requires_grad=False): a tensor of ``values``
    wrapped by ``to_tensor``."""

    def make(x, dtype=None, requires_grad=False):
        arr = np.asarray(x)
        if dtype is not None:
            arr = arr.astype(dtype)
        core = CoreTensor(arr)
        if requires_grad:
            core.requires_grad = True
        return to_tensor(core)

    return make


def val(t):
    """The values of a tensor as a numpy array."""
    return np.array(t.data.resolve_conj())


def grad_of(t):
    g = t.data.grad()
    return None if g is None else np.array(g.resolve_conj())


def backward(out, seed):
    ad.backward([out.data], [CoreTensor(np.asarray(seed))], False, False, [])
