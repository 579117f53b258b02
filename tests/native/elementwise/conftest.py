"""Fixtures for the comparison, elementwise, reduction, shape and einsum
operations of the native autograd backend.

The operations are reached through the backend class once it has adopted
them, and wrap their results with the tensor package's ``to_tensor``. While
either of those is not importable yet, the tests fall back to the holder class
and to a least stand-in tensor that offers what the operations use.
"""

import sys
import types

import numpy as np
import pytest
import torch

from pytorvane.native.autograd._gradflow_elementwise import ElementwiseOps

from .._backend_testing import CoreTensor, ad, backward, grad_of, tensor_factory, val


class StandInTensor:
    """The few members of the tensor type that the operations touch."""

    def __init__(self, data):
        self.data = data

    @property
    def shape(self):
        return list(self.data.shape)

    @property
    def size(self):
        return self.data.size

    def _inplace_binary_helper(self, t):
        if isinstance(t, (int, bool, float, complex)):
            return t
        return ad.expand(stand_in_to_tensor(t).data, self.shape)


def stand_in_to_tensor(x):
    if x is None or isinstance(x, StandInTensor):
        return x
    if isinstance(x, CoreTensor):
        return StandInTensor(x)
    if isinstance(x, (int, bool, float, complex)):
        x = [x]
    return StandInTensor(CoreTensor(np.asarray(x)))


def _real(load):
    try:
        return load()
    except Exception:  # a neighbour's module half-written: use the stand-in
        return None


def _load_to_tensor():
    from pytorvane.tensor import to_tensor

    to_tensor(CoreTensor(np.zeros(2))).data  # usable only once the backend can create tensors
    return to_tensor


def _load_backend():
    from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend

    return Torvane_Native_Autograd_Impl_Backend if hasattr(Torvane_Native_Autograd_Impl_Backend, "einsum") else None


@pytest.fixture(scope="session")
def to_tensor():
    real = _real(_load_to_tensor)
    if real is not None:
        yield real
        return
    with pytest.MonkeyPatch.context() as mp:
        package = _real(lambda: __import__("pytorvane.tensor", fromlist=["_"]))
        if package is None:
            package = types.ModuleType("pytorvane.tensor")
            mp.setitem(sys.modules, "pytorvane.tensor", package)
        mp.setattr(package, "to_tensor", stand_in_to_tensor, raising=False)
        yield stand_in_to_tensor


@pytest.fixture(scope="session")
def B(to_tensor):
    """The backend class, or the holder while the backend has not adopted it."""
    return _real(_load_backend) or ElementwiseOps


@pytest.fixture(scope="session")
def qt(to_tensor):
    """Tensor factory: qt(values, dtype=None, requires_grad=False)."""
    return tensor_factory(to_tensor)


@pytest.fixture(scope="session")
def against_torch(qt):
    """against_torch(op, torch_fn, *arrays): runs both on twins of `arrays`
    (all requiring grad), seeds both backward passes with one random gradient
    and compares values and the gradient of every input."""

    def check(op, torch_fn, *arrays, rtol=1e-10, atol=1e-12):
        ours = [qt(a, requires_grad=True) for a in arrays]
        theirs = [torch.tensor(np.asarray(a), requires_grad=True) for a in arrays]
        out, expected = op(*ours), torch_fn(*theirs)
        assert list(out.data.shape) == list(expected.shape)
        np.testing.assert_allclose(val(out), expected.detach().resolve_conj().numpy(), rtol=rtol, atol=atol)
        seed = np.random.default_rng(3).standard_normal(tuple(expected.shape)).astype(np.asarray(arrays[0]).dtype)
        backward(out, seed)
        expected.backward(torch.tensor(seed))
        for mine, twin in zip(ours, theirs):
            np.testing.assert_allclose(grad_of(mine), twin.grad.numpy(), rtol=rtol, atol=atol)
        return out

    return check
