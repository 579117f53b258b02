"""Convolution and pooling layers: stored settings, parameters, argument
errors, and forward/backward against torch with the layer's own weights."""

import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from pytorvane import nn
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kfloat64
from pytorvane.nn.conv import Conv1D, Conv2D, Conv2d, ConvT2D, check_conv_c_same
from pytorvane.nn.pooling import AdaptiveAvgPool2d, AvgPool1D, AvgPool2D, MaxPool1D, MaxPool2D
from pytorvane.utils.initializer import _calculate_fan_in_and_fan_out

from helpers import qt, rand, val
from layer_oracle import check_layer

# ---- convolution: settings and parameters -------------------------------------------------------


@pytest.mark.parametrize("make,attrs,weight_shape", [
    (lambda: Conv1D(3, 2, 3), dict(stride=1, padding="valid", dilation_rate=1, group=1, use_bias=True,
                                   kernel_size=3, input_channels=3, output_channels=2, dtype=None), [2, 3, 3]),
    (lambda: Conv1D(3, 2, 3, padding=1), dict(padding=[1]), [2, 3, 3]),
    (lambda: Conv1D(3, 2, 3, padding="same"), dict(padding="same"), [2, 3, 3]),
    (lambda: Conv1D(3, 2, 3.9), dict(kernel_size=3), [2, 3, 3]),
    (lambda: Conv2D(3, 2, 3, 2, 1), dict(kernel_size=(3, 3), stride=(2, 2), padding=(1, 1),
                                         dilation_rate=(1, 1)), [2, 3, 3, 3]),
    (lambda: Conv2D(3, 2, [3, 5]), dict(kernel_size=[3, 5]), [2, 3, 3, 5]),
    (lambda: Conv2D(4, 6, 3, group=2), dict(group=2), [6, 2, 3, 3]),
    (lambda: ConvT2D(4, 6, 3, group=2), dict(group=2, out_padding=(0, 0)), [4, 3, 3, 3]),
    (lambda: ConvT2D(3, 2, 3, out_padding=1), dict(out_padding=(1, 1)), [3, 2, 3, 3]),
    (lambda: Conv2D(3, 2, 3, use_bias=0), dict(use_bias=False), [2, 3, 3, 3]),
])
def test_convolution_settings_and_weight_shapes(make, attrs, weight_shape):
    layer = make()
    assert layer.backend == DEV_CPU
    for name, value in attrs.items():
        stored = getattr(layer, name)
        assert stored == value and type(stored) is type(value), name
    assert layer.weights.shape == weight_shape
    if layer.use_bias:
        assert layer.bias.shape == [weight_shape[1] * layer.group if isinstance(layer, ConvT2D)
                                    else weight_shape[0]]
        assert [n for n, _ in layer.named_parameters()] == ["weights", "bias"]
    else:
        assert "bias" not in dict(layer.named_parameters())
    assert Conv2d is Conv2D


def test_default_bias_lies_within_the_fan_out_bound_and_initializers_are_used():
    layer = Conv2D(4, 32, 3)
    _, fan_out = _calculate_fan_in_and_fan_out([32, 4, 3, 3])
    bias = val(layer.bias)
    assert np.abs(bias).max() <= 1 / math.sqrt(fan_out) and np.ptp(bias) > 0
    seen = []

    def marker(value):
        def init(shape, dtype=None):
            seen.append(tuple(shape))
            return np.full(shape, value, dtype=np.float32)
        return init

    layer = Conv1D(2, 4, 3, kernel_initializer=marker(0.5), bias_initializer=marker(-2.0))
    assert seen == [(4, 2, 3), (4,)]
    assert (val(layer.weights) == 0.5).all() and (val(layer.bias) == -2.0).all()
    first = layer.weights
    layer.reset_parameters(None, None)
    assert layer.weights is not first and not (val(layer.weights) == 0.5).all()


@pytest.mark.parametrize("make,error,message", [
    (lambda: Conv2D(3, 4, 3, group=2), ValueError, "in_channels and out_channels must both be divisible by groups"),
    (lambda: Conv1D(4, 3, 3, group=2), ValueError, "in_channels and out_channels must both be divisible by groups"),
    (lambda: ConvT2D(3, 4, 3, group=2), ValueError, "input_channels must be divisible by group"),
    (lambda: ConvT2D(4, 3, 3, group=2), ValueError, "output_channels must be divisible by group"),
    (lambda: Conv1D(3, 2, (3,)), TypeError, "Argument 'kernel_size' has incorrect type (expected int, got tuple)"),
    (lambda: Conv2D("3", 2, 3), TypeError, "Argument 'input_channels' has incorrect type (expected int, got str)"),
    (lambda: Conv2D(3, 2, 3, name=None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: Conv2D(3, 2, 3, group=0), ZeroDivisionError, None),
])
def test_convolution_constructor_errors(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


def test_channel_check_runs_before_the_backend():
    assert check_conv_c_same(3, 3) is None
    with pytest.raises(AssertionError, match="x channel and conv's weights channel should be same"):
        Conv2D(3, 2, 3)(qt(np.zeros((1, 4, 5, 5), np.float32)))


@pytest.mark.parametrize("make,shape,expected", [
    (lambda: Conv1D(3, 2, 3, 2, "same"), (2, 3, 25), [2, 2, 13]),
    (lambda: Conv2D(3, 2, (3, 3), (2, 2), "same"), (2, 3, 5, 5), [2, 2, 3, 3]),
    (lambda: Conv2D(3, 2, 3), (1, 3, 5, 5), [1, 2, 3, 3]),
    (lambda: ConvT2D(3, 2, [3, 3], [1, 1], "valid"), (1, 3, 5, 5), [1, 2, 7, 7]),
])
def test_documented_output_shapes(make, shape, expected):
    assert make()(qt(np.ones(shape, np.float32))).shape == expected


# ---- convolution against torch --------------------------------------------------------------------


def _torch_padding(layer):
    padding = layer.padding
    if isinstance(padding, list) and len(padding) == 1:
        return padding[0]
    return padding


@pytest.mark.parametrize("kwargs,shape", [
    (dict(input_channels=4, output_channels=6, kernel_size=3), (2, 4, 11)),
    (dict(input_channels=4, output_channels=6, kernel_size=3, padding=2, dilation_rate=2, group=2), (2, 4, 11)),
    (dict(input_channels=4, output_channels=2, kernel_size=5, padding="same", use_bias=False), (3, 4, 9)),
])
def test_conv1d_matches_torch(kwargs, shape):
    layer = Conv1D(**kwargs, dtype=kfloat64)
    params = ["weights", "bias"] if layer.use_bias else ["weights"]
    check_layer(layer, lambda x, weights, bias=None: F.conv1d(x, weights, bias, layer.stride,
                                                              _torch_padding(layer), layer.dilation_rate,
                                                              layer.group),
                rand(shape, seed=1), params)


@pytest.mark.parametrize("kwargs,shape", [
    (dict(input_channels=3, output_channels=4, kernel_size=3), (2, 3, 7, 6)),
    (dict(input_channels=4, output_channels=6, kernel_size=(3, 2), stride=(2, 1), padding=(1, 2),
          dilation_rate=(1, 2), group=2), (2, 4, 9, 8)),
    (dict(input_channels=3, output_channels=2, kernel_size=3, padding="same", use_bias=False), (1, 3, 6, 5)),
    (dict(input_channels=2, output_channels=4, kernel_size=2, stride=2), (2, 2, 8, 8)),
])
def test_conv2d_matches_torch(kwargs, shape):
    layer = Conv2D(**kwargs, dtype=kfloat64)
    params = ["weights", "bias"] if layer.use_bias else ["weights"]
    check_layer(layer, lambda x, weights, bias=None: F.conv2d(x, weights, bias, layer.stride, layer.padding,
                                                              layer.dilation_rate, layer.group),
                rand(shape, seed=2), params)


@pytest.mark.parametrize("kwargs,shape", [
    (dict(input_channels=3, output_channels=2, kernel_size=3, padding=0), (2, 3, 5, 4)),
    (dict(input_channels=4, output_channels=6, kernel_size=3, stride=2, padding=1, out_padding=1, group=2),
     (1, 4, 5, 5)),
])
def test_conv_transpose2d_matches_torch(kwargs, shape):
    layer = ConvT2D(**kwargs, dtype=kfloat64)
    check_layer(layer, lambda x, weights, bias: F.conv_transpose2d(x, weights, bias, layer.stride, layer.padding,
                                                                   layer.out_padding, layer.group,
                                                                   layer.dilation_rate),
                rand(shape, seed=3), ["weights", "bias"])


# ---- pooling ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("make,attrs", [
    (lambda: MaxPool1D(3, 2), dict(kernel=[3], stride=[2], padding="valid")),
    (lambda: AvgPool2D((2, 2), [2, 2], 1), dict(kernel=(2, 2), stride=[2, 2], padding=[1])),
    (lambda: MaxPool2D(2, 2, 1), dict(kernel=[2], stride=2, padding=1)),
    (lambda: AvgPool1D(2, 2, "same"), dict(kernel=[2], stride=[2], padding="same")),
])
def test_pooling_settings(make, attrs):
    layer = make()
    assert layer.backend == DEV_CPU and not list(layer.parameters())
    for name, value in attrs.items():
        stored = getattr(layer, name)
        assert stored == value and type(stored) is type(value), name


def test_pooling_keeps_the_given_sequences_and_checks_the_name():
    kernel = (2, 2)
    assert AvgPool2D(kernel, kernel).kernel is kernel
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        MaxPool1D(3, 2, name=None)
    assert MaxPool1D(3, 2, name="pool").name == "pool"


@pytest.mark.parametrize("padding,expected", [("same", [1, 5, 3]), ("valid", [1, 5, 2])])
def test_max_pool_1d_output_lengths(padding, expected):
    assert MaxPool1D([3], [2], padding)(qt(rand((1, 5, 5), seed=0))).shape == expected


@pytest.mark.parametrize("make,theirs,shape", [
    (lambda: MaxPool1D(3, 2), lambda x: F.max_pool1d(x, 3, 2), (2, 3, 11)),
    (lambda: AvgPool1D(2, 2), lambda x: F.avg_pool1d(x, 2, 2), (2, 3, 10)),
    (lambda: MaxPool2D(2, 2), lambda x: F.max_pool2d(x, 2, 2), (2, 3, 8, 6)),
    (lambda: MaxPool2D([3, 2], (2, 1), (1, 0)), lambda x: F.max_pool2d(x, (3, 2), (2, 1), (1, 0)), (2, 2, 7, 6)),
    (lambda: AvgPool2D([2, 3], [2, 3]), lambda x: F.avg_pool2d(x, (2, 3), (2, 3)), (2, 3, 8, 9)),
    (lambda: AdaptiveAvgPool2d(3), lambda x: F.adaptive_avg_pool2d(x, 3), (2, 3, 8, 7)),
    (lambda: AdaptiveAvgPool2d((2, 3)), lambda x: F.adaptive_avg_pool2d(x, (2, 3)), (1, 2, 7, 7)),
])
def test_pooling_matches_torch(make, theirs, shape):
    check_layer(make(), theirs, rand(shape, seed=4))


def test_layers_are_reached_through_the_nn_package():
    assert nn.Conv2D is Conv2D and nn.MaxPool2D is MaxPool2D and nn.AdaptiveAvgPool2d is AdaptiveAvgPool2d
