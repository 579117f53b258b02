"""Batch, layer, group and RMS normalisation layers: stored settings,
argument conversion, input checks, and values and gradients against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from pytorvane import nn
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kfloat64
from pytorvane.nn.batchscale import BatchNorm1d, BatchNorm2d
from pytorvane.nn.grpnorm import GroupNorm
from pytorvane.nn.lnorm import LayerNorm, LayerNorm1d, LayerNorm2d, LayerNormNd
from pytorvane.nn.rmsscale import RMSNorm

from helpers import qt, rand, val
from layer_oracle import check_layer

EPS = 1e-5


class _OnGpu:
    """An input that reports another device than the layers' CPU."""
    device = DEV_CPU + 1
    shape = [2, 3]


# ---- settings ----------------------------------------------------------------------------------


@pytest.mark.parametrize("make,attrs,param_shape", [
    (lambda: BatchNorm1d(4), dict(momentum=0.1, epsilon=1e-5, affine=True, train_mode=True, channel_num=4), [4]),
    (lambda: BatchNorm1d(4.9), dict(channel_num=4), [4]),
    (lambda: BatchNorm1d(4, momentum=0), dict(momentum=0.0), [4]),
    (lambda: LayerNorm1d(4), dict(epsilon=1e-5, normalized_shape=[4], affine=True), [4]),
    (lambda: LayerNorm1d(4.9), dict(normalized_shape=[4]), [4]),
    (lambda: LayerNormNd(5), dict(normalized_shape=(5,), begin_norm_axis=-1), [5]),
    (lambda: LayerNormNd([2, 2]), dict(normalized_shape=[2, 2], begin_norm_axis=-1), [2, 2]),
    (lambda: GroupNorm(2, 10), dict(num_groups=2, num_channels=10, epsilon=1e-5, affine=True), [10]),
    (lambda: GroupNorm(2.0, 10.0), dict(num_groups=2, num_channels=10), [10]),
    (lambda: RMSNorm(4), dict(normalized_shape=(4,), epsilon=1e-5, affine=True), [4]),
    (lambda: RMSNorm([2, 4], eps=0), dict(normalized_shape=[2, 4], epsilon=0.0), [2, 4]),
])
def test_settings_and_starting_parameters(make, attrs, param_shape):
    layer = make()
    assert layer.backend == DEV_CPU
    for name, value in attrs.items():
        stored = getattr(layer, name)
        assert stored == value and type(stored) is type(value), name
    assert layer.gamma.shape == param_shape and (val(layer.gamma) == 1).all()
    if not isinstance(layer, RMSNorm):
        assert layer.beta.shape == param_shape and (val(layer.beta) == 0).all()
        assert [n for n, _ in layer.named_parameters()] == ["beta", "gamma"]
    assert LayerNorm is LayerNormNd


def test_batch_norm_buffers_and_snapshot():
    bn = BatchNorm1d(4)
    assert list(bn._buffers) == ["global_mean", "global_variance"]
    assert (val(bn.global_mean) == 0).all() and (val(bn.global_variance) == 1).all()
    assert bn._attr == {"beta": bn.beta, "gamma": bn.gamma, "train_mode": True, "epsilon": 1e-5}
    bn.eval()
    assert bn._attr["train_mode"] is True and bn.train_mode is False


@pytest.mark.parametrize("make", [
    lambda: BatchNorm2d(2, affine=False), lambda: LayerNorm1d(4, affine=0), lambda: LayerNormNd(4, affine=False),
    lambda: GroupNorm(2, 4, affine=False), lambda: RMSNorm(4, affine=False),
])
def test_non_affine_layers_have_no_parameters(make):
    layer = make()
    assert layer.affine is False and layer.gamma is None and getattr(layer, "beta", None) is None
    assert not list(layer.parameters())
    if isinstance(layer, BatchNorm2d):
        assert layer._attr["gamma"] is None and layer._attr["beta"] is None


@pytest.mark.parametrize("make,error,message", [
    (lambda: BatchNorm1d("4"), TypeError, "Argument 'channel_num' has incorrect type (expected int, got str)"),
    (lambda: BatchNorm2d(4, name=None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: LayerNorm1d("4"), TypeError, "Argument 'norm_size' has incorrect type (expected int, got str)"),
    (lambda: LayerNorm2d(4, name=None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: GroupNorm("2", 10), TypeError, "Argument 'num_groups' has incorrect type (expected int, got str)"),
    (lambda: GroupNorm(2, 10, name=None), TypeError,
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: GroupNorm(3, 10), AssertionError, ""),
    (lambda: GroupNorm(0, 10), ZeroDivisionError, None),
    (lambda: RMSNorm(4, eps="x"), TypeError, None),
])
def test_constructor_errors(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


def test_rms_norm_text_form():
    assert repr(RMSNorm(4)) == "RMSNorm((4,), eps=1e-05, affine=True)"
    assert repr(RMSNorm([2, 4])) == "RMSNorm([2, 4], eps=1e-05, affine=True)"
    assert repr(RMSNorm(4, affine=False)).endswith("affine=False)")

    class Scale(RMSNorm):
        pass

    assert repr(Scale(3)).startswith("Scale((3,)")


# ---- forward checks ---------------------------------------------------------------------------------


@pytest.mark.parametrize("layer,x,error,message", [
    (lambda: BatchNorm1d(3), _OnGpu(), ValueError, "The BatchNorm1d is inconsistent with the input device!"),
    (lambda: BatchNorm2d(3), _OnGpu(), ValueError, "The BatchNorm2d is inconsistent with the input device!"),
    (lambda: LayerNorm1d(3), _OnGpu(), ValueError, "The LayerNorm1d is inconsistent with the input device!"),
    (lambda: BatchNorm1d(3), lambda: qt(rand((2, 3, 5, 1))), ValueError,
     "The BatchNorm1d only accpet 2D or 3D input [batch, channels, feature_dims]"),
    (lambda: BatchNorm1d(3), lambda: qt(rand((3,))), ValueError,
     "The BatchNorm1d only accpet 2D or 3D input [batch, channels, feature_dims]"),
    (lambda: BatchNorm2d(2), lambda: qt(rand((2, 2, 4))), ValueError,
     "The BatchNorm2d only accpet 4D input [batch, channels, feature_dims1,feature_dims2]"),
    (lambda: LayerNorm1d(4), lambda: qt(rand((4, 5))), ValueError, "input shape[1] should be equal to norm_size 4."),
    (lambda: LayerNorm1d(4), lambda: qt(rand((4, 5, 1))), ValueError,
     "input shape should be 2 dimension for LayerNorm1d."),
    # runs of n values that would straddle two samples are refused
    (lambda: RMSNorm(4), lambda: qt(rand((2, 6))), ValueError,
     "RMSNorm expects an input whose trailing axes are [4], got an input of shape [2, 6]"),
    (lambda: RMSNorm([2, 4]), lambda: qt(rand((4, 4))), ValueError,
     "RMSNorm expects an input whose trailing axes are [2, 4], got an input of shape [4, 4]"),
    (lambda: LayerNorm2d(8), lambda: qt(rand((4, 2, 2, 1))), ValueError,
     "LayerNorm2d expects 8 values per sample, got an input of shape [4, 2, 2, 1]"),
])
def test_forward_refusals(layer, x, error, message):
    made = layer()
    x = x() if callable(x) else x
    before = [val(b) for b in getattr(made, "_buffers", {}).values()]
    with pytest.raises(error) as raised:
        made(x)
    assert str(raised.value) == message
    for b, old in zip(getattr(made, "_buffers", {}).values(), before):
        np.testing.assert_array_equal(val(b), old)


@pytest.mark.parametrize("make,shape", [
    (lambda: BatchNorm1d(0), (4, 2)), (lambda: BatchNorm2d(0), (4, 2, 3, 3)),
    (lambda: BatchNorm1d(0, affine=False), (4, 2, 5)), (lambda: BatchNorm1d(3), (4, 2)),
], ids=["1d-0", "2d-0", "1d-0-no-affine", "1d-3"])
@pytest.mark.parametrize("train", [True, False], ids=["train", "eval"])
def test_a_channel_count_unlike_the_input_is_refused_in_both_modes(make, shape, train):
    # Zero channels once passed in training: empty buffers were taken for "none given".
    layer = make()
    layer.train() if train else layer.eval()
    x = qt(rand(shape))
    before = val(x)
    with pytest.raises(ValueError, match=r"running statistics must have 2 elements"):
        layer(x)
    np.testing.assert_array_equal(val(x), before)


def test_device_mismatch_is_caught_by_ordinary_handlers():
    try:
        BatchNorm2d(3)(_OnGpu())
    except Exception as caught:  # noqa: BLE001 - the point of the test
        assert isinstance(caught, BaseException)
    else:
        pytest.fail("no error")


# ---- values against torch ------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(5, 3), (4, 3, 6)])
def test_batch_norm_1d_training_and_evaluation_match_torch(shape):
    bn = BatchNorm1d(3, momentum=0.2, dtype=kfloat64)
    bn.gamma.init_from_tensor(qt(1 + rand((3,), seed=1)))
    bn.beta.init_from_tensor(qt(rand((3,), seed=2)))
    running = [torch.zeros(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64)]
    for step in range(2):
        check_layer(bn, lambda x, gamma, beta: F.batch_norm(x, *running, gamma, beta, True, 0.2, EPS),
                    rand(shape, seed=10 + step), ["gamma", "beta"])
        np.testing.assert_allclose(val(bn.global_mean), running[0].numpy(), rtol=1e-12)
        np.testing.assert_allclose(val(bn.global_variance), running[1].numpy(), rtol=1e-12)
    bn.eval()
    check_layer(bn, lambda x, gamma, beta: F.batch_norm(x, *running, gamma, beta, False, 0.2, EPS),
                rand(shape, seed=20), ["gamma", "beta"])


def test_fresh_batch_norm_in_evaluation_divides_by_sqrt_one_plus_eps():
    bn = BatchNorm1d(4, dtype=kfloat64).eval()
    x = rand((4, 4), seed=0)
    np.testing.assert_allclose(val(bn(qt(x))), x / np.sqrt(1 + 1e-5), rtol=1e-12)
    assert (val(bn.global_mean) == 0).all() and (val(bn.global_variance) == 1).all()


@pytest.mark.parametrize("affine", [True, False])
def test_batch_norm_2d_matches_torch(affine):
    bn = BatchNorm2d(3, affine=affine, dtype=kfloat64)
    running = [torch.zeros(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64)]
    params = ["gamma", "beta"] if affine else []
    check_layer(bn, lambda x, **p: F.batch_norm(x, *running, p.get("gamma"), p.get("beta"), True, 0.1, EPS),
                rand((4, 3, 5, 2), seed=3), params)
    np.testing.assert_allclose(val(bn.global_variance), running[1].numpy(), rtol=1e-12)


@pytest.mark.parametrize("make,theirs,shape", [
    (lambda: LayerNorm1d(6, dtype=kfloat64), lambda x, gamma, beta: F.layer_norm(x, [6], gamma, beta, EPS), (4, 6)),
    (lambda: LayerNorm2d(24, dtype=kfloat64),
     lambda x, gamma, beta: F.layer_norm(x, [2, 3, 4], gamma.reshape(2, 3, 4), beta.reshape(2, 3, 4), EPS),
     (5, 2, 3, 4)),
    (lambda: LayerNormNd([3, 4], dtype=kfloat64), lambda x, gamma, beta: F.layer_norm(x, [3, 4], gamma, beta, EPS),
     (2, 5, 3, 4)),
    (lambda: LayerNorm(4, dtype=kfloat64), lambda x, gamma, beta: F.layer_norm(x, [4], gamma, beta, EPS),
     (2, 3, 4)),
    (lambda: GroupNorm(2, 6, dtype=kfloat64), lambda x, gamma, beta: F.group_norm(x, 2, gamma, beta, EPS),
     (3, 6, 4)),
    (lambda: GroupNorm(3, 6, dtype=kfloat64), lambda x, gamma, beta: F.group_norm(x, 3, gamma, beta, EPS),
     (2, 6, 3, 5)),
])
def test_layer_and_group_norm_match_torch(make, theirs, shape):
    layer = make()
    layer.gamma.init_from_tensor(qt(1 + rand(layer.gamma.shape, seed=1)))
    layer.beta.init_from_tensor(qt(rand(layer.beta.shape, seed=2)))
    check_layer(layer, theirs, rand(shape, seed=4), ["gamma", "beta"])


@pytest.mark.parametrize("normalized_shape,shape", [(4, (2, 4)), ([2, 4], (3, 2, 4)), ((5,), (2, 3, 5))])
def test_rms_norm_matches_torch(normalized_shape, shape):
    layer = RMSNorm(normalized_shape, dtype=kfloat64)
    layer.gamma.init_from_tensor(qt(1 + rand(layer.gamma.shape, seed=1)))
    dims = [normalized_shape] if isinstance(normalized_shape, int) else list(normalized_shape)
    check_layer(layer, lambda x, gamma: F.rms_norm(x, dims, gamma, EPS), rand(shape, seed=5), ["gamma"])


def test_rms_norm_worked_row():
    out = RMSNorm(4, dtype=kfloat64)(qt(np.array([[1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 0.0, 2.0]])))
    np.testing.assert_allclose(val(out)[0], np.array([1, 2, 3, 4]) / np.sqrt(7.5 + 1e-5), rtol=1e-12)


@pytest.mark.parametrize("layer", [lambda: LayerNorm2d(8), lambda: GroupNorm(2, 10), lambda: RMSNorm(4)])
def test_training_mode_changes_nothing(layer):
    made = layer()
    shape = {LayerNorm2d: (2, 2, 4, 1), GroupNorm: (2, 10, 3), RMSNorm: (3, 4)}[type(made)]
    x = qt(rand(shape, "float32", seed=6))
    first = val(made(x))
    made.eval()
    np.testing.assert_array_equal(val(made(x)), first)


def test_norm_layers_are_reached_through_the_nn_package():
    assert nn.BatchNorm2d is BatchNorm2d and nn.RMSNorm is RMSNorm and nn.GroupNorm is GroupNorm
