"""The tensor-train layer against the dense matrix rebuilt from its cores."""

import numpy as np
import pytest
import torch

from pytorvane.qnn.ttnetlayer.TTNetLayer import TTNetLayer
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import value

RNG = np.random.default_rng(2)


def dense_matrix(cores, inp_modes, out_modes, mat_ranks, lib=np):
    """W [M, N] from the cores, core i read as G_i[k, a', a, j]."""
    w = None
    for i, core in enumerate(cores):
        g = core.reshape(out_modes[i], mat_ranks[i + 1], mat_ranks[i], inp_modes[i])
        if w is None:
            w = g[:, :, 0, :]  # [K, a, J]
        else:
            w = lib.einsum("KaJ,kbaj->KkbJj", w, g)
            w = w.reshape(w.shape[0] * w.shape[1], w.shape[2], w.shape[3] * w.shape[4])
    return w[:, 0, :]


@pytest.mark.parametrize("inp_modes, out_modes, mat_ranks, x_shape", [
    ([4, 5], [4, 5], [1, 3, 1], (2, 4, 5)),
    ([2, 3, 2], [3, 2, 2], [1, 2, 3, 1], (3, 3, 4)),
    ([6], [6], [1, 1], (2, 2, 3)),
])
@pytest.mark.parametrize("with_bias", [True, False])
def test_forward_and_gradients_against_the_dense_matrix(inp_modes, out_modes, mat_ranks, x_shape, with_bias):
    layer = TTNetLayer(inp_modes, out_modes, mat_ranks) if with_bias else TTNetLayer(
        inp_modes, out_modes, mat_ranks, biases_initializer=None)
    assert [c.shape for c in layer.mat_cores] == [
        [out_modes[i] * mat_ranks[i + 1], mat_ranks[i] * inp_modes[i]] for i in range(len(inp_modes))]
    assert (layer.biases is None) == (not with_bias)
    x = RNG.normal(size=x_shape)
    coef = RNG.normal(size=x_shape)
    xt = QTensor(x.astype(np.float32), requires_grad=True)
    out = layer(xt)
    (out * QTensor(coef.astype(np.float32))).sum().backward()

    cores = [torch.tensor(value(c), requires_grad=True) for c in layer.mat_cores]
    x_torch = torch.tensor(x, requires_grad=True)
    ref = x_torch.reshape(x_shape[0], -1) @ dense_matrix(cores, inp_modes, out_modes, mat_ranks, torch).T
    if with_bias:
        assert layer.biases.shape == [int(np.prod(out_modes))] and layer.biases.is_cpu
        bias = torch.tensor(value(layer.biases), requires_grad=True)
        ref = ref + bias
    ref = ref.reshape(x_shape)
    (ref * torch.tensor(coef)).sum().backward()
    np.testing.assert_allclose(value(out), ref.detach().numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(value(xt.grad), x_torch.grad.numpy(), rtol=1e-5, atol=1e-5)
    for core, twin in zip(layer.mat_cores, cores):
        np.testing.assert_allclose(value(core.grad), twin.grad.numpy(), rtol=1e-5, atol=1e-5)
    if with_bias:
        np.testing.assert_allclose(value(layer.biases.grad), bias.grad.numpy(), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape", [(2, 20), (2, 1, 4, 5)])
def test_input_must_have_three_axes(shape):
    with pytest.raises(ValueError):
        TTNetLayer([4, 5], [4, 5], [1, 3, 1])(QTensor(np.zeros(shape, np.float32)))
