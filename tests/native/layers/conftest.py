"""Helpers for the layer-kernel tests of the native backend, beside the shared
ones of tests/helpers.py: layer objects as plain attribute holders, a
comparison of values and gradients (several outputs, chosen inputs) against
torch, and a recorder of the core kernel calls."""

import types

import numpy as np
import pytest
import torch

from pytorvane import _core
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend as Backend
from pytorvane.tensor import QTensor

from helpers import grad_of, qt, val

ad = _core.torvane.autograd


def layer(**attributes):
    """A layer object: the kernels read nothing but attributes."""
    return types.SimpleNamespace(**attributes)


def against_torch(ours, theirs, *arrays, grad=None, rtol=1e-10, atol=1e-12):
    """Runs ``ours`` on tensors and ``theirs`` on torch twins of ``arrays`` (all
    requiring gradients unless listed as False in ``grad``), seeds both
    backward passes with one random gradient per output and compares values
    and every input's gradient. Returns our output(s)."""
    grad = grad or [True] * len(arrays)
    mine = [qt(a, requires_grad=g) for a, g in zip(arrays, grad)]
    twins = [torch.tensor(np.asarray(a), requires_grad=g) for a, g in zip(arrays, grad)]
    out, expected = ours(*mine), theirs(*twins)
    outs = out if isinstance(out, tuple) else (out,)
    expecteds = expected if isinstance(expected, tuple) else (expected,)
    rng = np.random.default_rng(7)
    seeds = []
    for o, e in zip(outs, expecteds, strict=True):
        assert o.shape == list(e.shape)
        np.testing.assert_allclose(val(o), e.detach().numpy(), rtol=rtol, atol=atol)
        seeds.append(rng.standard_normal(tuple(e.shape)))
    total = None
    for o, s in zip(outs, seeds):
        term = (o * qt(s)).sum()
        total = term if total is None else total + term
    total.backward()
    torch.autograd.backward(list(expecteds), [torch.tensor(s) for s in seeds])
    for m, t, g in zip(mine, twins, grad):
        if g:
            np.testing.assert_allclose(grad_of(m), t.grad.numpy(), rtol=rtol, atol=atol)
    return out


@pytest.fixture
def core_calls(monkeypatch):
    """core_calls(name): replaces the core kernel ``name`` by a recorder that
    passes through; returns the list of the argument tuples it received."""

    def record(name):
        real = getattr(ad, name)
        calls = []

        def recorder(*args):
            calls.append(args)
            return real(*args)

        monkeypatch.setattr(ad, name, recorder)
        return calls

    return record


__all__ = ["Backend", "QTensor", "ad", "against_torch", "layer"]
