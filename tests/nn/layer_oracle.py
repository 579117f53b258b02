"""Comparing a layer of the package with a torch computation on the same
weights: values, the input's gradient and the parameters' gradients."""

import numpy as np
import torch

from helpers import grad_of, qt, val


def torch_params(layer, names):
    """Torch leaves holding the values of the layer's parameters ``names``."""
    return {n: torch.tensor(val(getattr(layer, n)), requires_grad=True) for n in names}


def check_layer(layer, theirs, x, params=(), rtol=1e-9, atol=1e-10, seed=7):
    """Runs ``layer`` on ``x`` (a numpy array) and ``theirs(x_torch, **torch
    twins of params)``; seeds both backward passes with one random gradient and
    compares the outputs and the gradients of the input and of every named
    parameter. Returns our output."""
    twins = torch_params(layer, params)
    for name in params:
        getattr(layer, name).zero_grad()
    xq = qt(x, requires_grad=True)
    xt = torch.tensor(x, requires_grad=True)
    out, ref = layer(xq), theirs(xt, **twins)
    assert out.shape == list(ref.shape)
    np.testing.assert_allclose(val(out), ref.detach().numpy(), rtol=rtol, atol=atol)
    seed_grad = np.random.default_rng(seed).standard_normal(tuple(ref.shape))
    (out * qt(seed_grad)).sum().backward()
    ref.backward(torch.tensor(seed_grad, dtype=ref.dtype))
    np.testing.assert_allclose(grad_of(xq), xt.grad.numpy(), rtol=rtol, atol=atol)
    for name, twin in twins.items():
        np.testing.assert_allclose(grad_of(getattr(layer, name)), twin.grad.numpy(), rtol=rtol, atol=atol)
    return out
