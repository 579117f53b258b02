"""Fixtures for the arithmetic, math, sorting, shape, sum, product and
contraction operations of the native autograd backend, reached through the
backend class that adopts them."""

import numpy as np
import pytest
import torch

from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
from pytorvane.tensor import to_tensor

from .._backend_testing import backward, grad_of, tensor_factory, val


@pytest.fixture(scope="session")
def B():
    return Torvane_Native_Autograd_Impl_Backend


@pytest.fixture(scope="session")
def qt():
    """Tensor factory: qt(values, dtype=None, requires_grad=False)."""
    return tensor_factory(to_tensor)


@pytest.fixture(scope="session")
def against_torch(qt):
    """against_torch(op, torch_fn, *arrays): runs both on twins of `arrays`,
    seeds both backward passes with one random gradient and compares the
    values, dtypes and the gradient of every float or complex input."""

    def check(op, torch_fn, *arrays, rtol=1e-10, atol=1e-12):
        arrays = [np.asarray(a) for a in arrays]
        wants = [a.dtype.kind in "fc" for a in arrays]
        ours = [qt(a, requires_grad=w) for a, w in zip(arrays, wants)]
        theirs = [torch.tensor(a, requires_grad=w) for a, w in zip(arrays, wants)]
        out, expected = op(*ours), torch_fn(*theirs)
        assert list(out.data.shape) == list(expected.shape)
        assert str(out.data.dtype) == str(expected.dtype).replace("torch.", "")
        np.testing.assert_allclose(val(out), expected.detach().resolve_conj().numpy(), rtol=rtol, atol=atol)
        if not expected.requires_grad:
            return out
        rng = np.random.default_rng(3)
        seed = rng.standard_normal(tuple(expected.shape))
        if expected.is_complex():
            seed = seed + 1j * rng.standard_normal(tuple(expected.shape))
        seed = seed.astype(val(out).dtype)
        backward(out, seed)
        expected.backward(torch.tensor(seed))
        for mine, twin, wanted in zip(ours, theirs, wants):
            if wanted:  # an input that the output does not depend on may get no gradient at all
                got = grad_of(mine)
                want = np.zeros(twin.shape) if twin.grad is None else twin.grad.resolve_conj().numpy()
                np.testing.assert_allclose(np.zeros(twin.shape) if got is None else got, want, rtol=rtol, atol=atol)
        return out

    return check
