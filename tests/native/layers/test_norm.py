"""Normalisation kernels against torch: batch statistics kept in the layer's
buffers, group, layer and RMS norms, with and without scale and shift."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from pytorvane.device import DEV_CPU

from helpers import qt, rand, val

from .conftest import Backend, against_torch, layer

EPS = 1e-5


def _affine(affine, shape, seed=3):
    """Layer attributes for the scale and shift of ``shape`` (an int or a
    list); a non-affine layer holds None."""
    if not affine:
        return {"affine": False, "gamma": None, "beta": None}
    shape = [shape] if isinstance(shape, int) else shape
    return {"affine": True, "gamma": qt(1 + rand(shape, seed=seed), requires_grad=True), "beta": qt(rand(shape, seed=seed + 1), requires_grad=True)}


def _batch_norm(affine, train_mode, channels=3):
    buffers = {"global_mean": qt(rand((channels,), seed=5)), "global_variance": qt(1 + rand((channels,), seed=6) ** 2)}
    return layer(**_affine(affine, channels), _buffers=buffers, train_mode=train_mode, momentum=0.1, epsilon=EPS)


@pytest.mark.parametrize("affine", [True, False])
@pytest.mark.parametrize("train_mode", [True, False])
def test_batch_norm_against_torch_with_running_statistics(affine, train_mode):
    bn = _batch_norm(affine, train_mode)
    mean_buffer, var_buffer = bn._buffers["global_mean"], bn._buffers["global_variance"]
    running = [torch.tensor(val(mean_buffer)), torch.tensor(val(var_buffer))]
    x = rand((4, 3, 2, 5), seed=0)
    scale = [torch.tensor(val(bn.gamma), requires_grad=True), torch.tensor(val(bn.beta), requires_grad=True)] \
        if affine else [None, None]
    against_torch(lambda x: Backend.bn_forward(bn, x),
                  lambda x: F.batch_norm(x, *running, *scale, train_mode, 0.1, EPS), x)
    # the same buffer objects, holding what torch keeps as running statistics
    assert bn._buffers["global_mean"] is mean_buffer and bn._buffers["global_variance"] is var_buffer
    np.testing.assert_allclose(val(mean_buffer), running[0].numpy(), rtol=1e-12)
    np.testing.assert_allclose(val(var_buffer), running[1].numpy(), rtol=1e-12)
    if affine:
        np.testing.assert_allclose(val(bn.gamma.grad), scale[0].grad.numpy(), rtol=1e-10)
        np.testing.assert_allclose(val(bn.beta.grad), scale[1].grad.numpy(), rtol=1e-10)


def test_non_affine_norm_hands_the_core_two_empty_tensors(core_calls):
    calls = core_calls("grpnorm")
    Backend.gn_forward(layer(**_affine(False, 4), num_groups=2, epsilon=EPS), qt(rand((2, 4, 3), seed=0)))
    gamma, beta = calls[0][1:3]
    assert gamma.size == 0 and beta.size == 0 and gamma is not beta


@pytest.mark.parametrize("affine", [True, False])
@pytest.mark.parametrize("groups", [1, 2, 4])
def test_group_norm_against_torch(affine, groups):
    gn = layer(**_affine(affine, 4), num_groups=groups, epsilon=EPS)
    gamma_beta = (torch.tensor(val(gn.gamma)), torch.tensor(val(gn.beta))) if affine else (None, None)
    against_torch(lambda x: Backend.gn_forward(gn, x), lambda x: F.group_norm(x, groups, *gamma_beta, EPS),
                  rand((3, 4, 2, 3), seed=0))


@pytest.mark.parametrize("affine", [True, False])
@pytest.mark.parametrize("normalized_shape", [[5], [3, 5]])
def test_layer_norm_nd_against_torch(affine, normalized_shape):
    ln = layer(**_affine(affine, normalized_shape), normalized_shape=normalized_shape, epsilon=EPS)
    gamma_beta = (torch.tensor(val(ln.gamma)), torch.tensor(val(ln.beta))) if affine else (None, None)
    against_torch(lambda x: Backend.lnnd_forward(ln, x), lambda x: F.layer_norm(x, normalized_shape, *gamma_beta, EPS),
                  rand((2, 3, 5), seed=0))
    if affine:
        assert ln.gamma.grad is not None and ln.beta.grad is not None


def _ln1d(affine=True):
    return layer(backend=DEV_CPU, normalized_shape=[4], **_affine(affine, 4), epsilon=EPS)


def test_layer_norm_1d_against_torch():
    ln = _ln1d()
    gamma, beta = (torch.tensor(val(ln.gamma), requires_grad=True), torch.tensor(val(ln.beta), requires_grad=True))
    against_torch(lambda x: Backend.ln1d_forward(ln, x), lambda x: F.layer_norm(x, [4], gamma, beta, EPS), rand((3, 4), seed=0))
    np.testing.assert_allclose(val(ln.gamma.grad), gamma.grad.numpy(), rtol=1e-10)


@pytest.mark.parametrize("backend,shape,message", [
    (DEV_CPU, (2, 3, 4), "input shape should be 2 dimension for LayerNorm1d."),
    (DEV_CPU, (4, 3), "input shape[1] should be equal to norm_size 4."),
    (1000, (2, 3, 4), "The LayerNorm1d is inconsistent with the input device!"),  # reported before the shape
])
def test_layer_norm_1d_refusals_are_value_errors(backend, shape, message):
    ln = _ln1d()
    ln.backend = backend
    with pytest.raises(ValueError) as raised:
        Backend.ln1d_forward(ln, qt(rand(shape, seed=0)))
    assert str(raised.value) == message


@pytest.mark.parametrize("affine", [True, False])
def test_layer_norm_2d_normalises_each_sample_and_keeps_the_shape(affine):
    ln = layer(**_affine(affine, 24), normalized_shape=[24], epsilon=EPS)
    gamma_beta = (torch.tensor(val(ln.gamma)).reshape(2, 3, 4), torch.tensor(val(ln.beta)).reshape(2, 3, 4)) \
        if affine else (None, None)
    out = against_torch(lambda x: Backend.ln2d_forward(ln, x),
                        lambda x: F.layer_norm(x, [2, 3, 4], *gamma_beta, EPS), rand((5, 2, 3, 4), seed=0))
    assert out.shape == [5, 2, 3, 4]


@pytest.mark.parametrize("normalized_shape,rows_of", [((3, 4), 12), (4, 4), ([4], 4), ((), 1)])
def test_rms_norm_rows_against_torch(normalized_shape, rows_of):
    affine = rows_of > 1
    gamma = qt(1 + rand((rows_of,), seed=2), requires_grad=True) if affine else None
    rms = layer(affine=affine, gamma=gamma, normalized_shape=normalized_shape, epsilon=EPS)
    torch_gamma = torch.tensor(val(gamma), requires_grad=True) if affine else None

    def theirs(x):
        rows = x.reshape(-1, rows_of)
        out = rows * torch.rsqrt(rows.pow(2).mean(-1, keepdim=True) + EPS)
        return (out * torch_gamma if affine else out).reshape(x.shape)

    out = against_torch(lambda x: Backend.rmsscale_forward(rms, x), theirs, rand((2, 3, 4), seed=0))
    assert out.shape == [2, 3, 4]
    if affine:
        np.testing.assert_allclose(val(gamma.grad), torch_gamma.grad.numpy(), rtol=1e-10)


@pytest.mark.parametrize("make,call", [
    (lambda: _batch_norm(True, True, channels=2), Backend.bn_forward),
    (lambda: layer(**_affine(True, 3), num_groups=3, epsilon=EPS), Backend.gn_forward),
    (lambda: layer(**_affine(True, 5), normalized_shape=[5], epsilon=EPS), Backend.lnnd_forward),
])
def test_parameters_that_do_not_fit_the_input_are_refused_and_nothing_changes(make, call):
    norm = make()
    before = {k: val(v) for k, v in getattr(norm, "_buffers", {}).items()}
    with pytest.raises(ValueError):
        call(norm, qt(rand((2, 4, 3, 3), seed=0)))
    for k, v in before.items():
        np.testing.assert_array_equal(val(norm._buffers[k]), v)
