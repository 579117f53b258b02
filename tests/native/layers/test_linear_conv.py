"""Linear and convolution kernels: layer and functional forms against torch,
and what they hand to the core."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import qt, rand

from .conftest import Backend, QTensor, against_torch, layer


def _param(values):
    return qt(values, requires_grad=True)


@pytest.mark.parametrize("use_bias", [True, False])
def test_linear_forms_against_torch(use_bias):
    x, w, b = rand((4, 3), seed=0), rand((2, 3), seed=1), rand((2,), seed=2)
    if use_bias:
        against_torch(lambda x, w, b: Backend.linear_forward(layer(use_bias=True, bias=b, weights=w), x),
                      F.linear, x, w, b)
        against_torch(Backend.functional_linear, F.linear, x, w, b)
    else:
        # a bias-free layer is never asked for its bias: None there is fine
        against_torch(lambda x, w: Backend.linear_forward(layer(use_bias=False, bias=None, weights=w), x),
                      F.linear, x, w)
        against_torch(lambda x, w: Backend.functional_linear(x, w, None), F.linear, x, w)


def test_common_linear_returns_a_raw_tensor_and_ignores_an_unused_bias():
    x, w = qt(rand((4, 3), seed=0)), qt(rand((2, 3), seed=1))
    raw = Backend._common_linear_fw(layer(use_bias=False), x.data, w.data, "never read")
    assert not isinstance(raw, QTensor)
    np.testing.assert_allclose(np.array(raw), rand((4, 3), seed=0) @ rand((2, 3), seed=1).T)
    b = qt(rand((2,), seed=2))
    with_bias = Backend._common_linear_fw(layer(use_bias=True), x.data, w.data, b.data)
    np.testing.assert_allclose(np.array(with_bias), np.array(raw) + rand((2,), seed=2))


def test_bias_free_calls_hand_the_core_fresh_empty_tensors(core_calls):
    calls = core_calls("linear")
    lin = layer(use_bias=False, weights=qt(rand((2, 3), seed=0)))
    Backend.linear_forward(lin, qt(rand((1, 3), seed=0)))
    Backend.linear_forward(lin, qt(rand((1, 3), seed=0)))
    first, second = calls[0][2], calls[1][2]
    assert first.size == 0 and second.size == 0 and first is not second


CONV2D = [  # in channels, out channels, kernel, stride, padding, dilation, groups
    (3, 4, (3, 3), (1, 1), (0, 0), (1, 1), 1),
    (4, 6, (3, 2), (2, 1), (1, 0), (1, 2), 2),
    (4, 4, (3, 3), (1, 1), "same", (1, 1), 4),
    (2, 2, (2, 2), (2, 2), "valid", (1, 1), 1),
]


@pytest.mark.parametrize("ic,oc,k,s,p,d,g", CONV2D, ids=str)
def test_conv2d_layer_and_functional_forms_against_torch(ic, oc, k, s, p, d, g):
    x, w, b = rand((2, ic, 7, 6), seed=0), rand((oc, ic // g, *k), seed=1), rand((oc,), seed=2)

    def conv_layer(x, w, b):
        return Backend.conv2d_forward(layer(use_bias=True, bias=b, weights=w, output_channels=oc, kernel_size=k,
                                            stride=s, padding=p, group=g, dilation_rate=d), x)

    def theirs(x, w, b):
        return F.conv2d(x, w, b, s, p, d, g)

    against_torch(conv_layer, theirs, x, w, b)
    against_torch(lambda x, w, b: Backend.functional_conv2d(x, w, b, s, p, d, g), theirs, x, w, b)


def test_functional_conv2d_checks_the_group_width_before_the_core(core_calls):
    calls = core_calls("conv2d")
    w = qt(rand((8, 2, 3, 3), seed=0))
    out = Backend.functional_conv2d(qt(rand((1, 8, 5, 5), seed=0)), w, None, (1, 1), (0, 0), (1, 1), 4)
    assert out.shape == [1, 8, 3, 3]
    assert calls[0][3:] == (8, [3, 3], (1, 1), (0, 0), 4, (1, 1))  # groups before dilation
    with pytest.raises(AssertionError):
        Backend.functional_conv2d(qt(rand((1, 6, 5, 5), seed=0)), w, None, (1, 1), (0, 0), (1, 1), 4)
    assert len(calls) == 1


@pytest.mark.parametrize("padding,torch_padding", [("same", "same"), ("valid", 0), ([2], 2)])
def test_conv1d_layer_against_torch(core_calls, padding, torch_padding):
    calls = core_calls("conv1d")
    x, w = rand((2, 3, 9), seed=0), rand((4, 3, 3), seed=1)
    stride = 1 if padding == "same" else 2
    conv = lambda x, w: Backend.conv1d_forward(  # noqa: E731
        layer(use_bias=False, weights=w, output_channels=4, kernel_size=3, stride=stride, padding=padding,
              group=1, dilation_rate=1), x)
    against_torch(conv, lambda x, w: F.conv1d(x, w, None, stride, torch_padding), x, w)
    assert calls[0][4:] == ([3], [stride], padding, 1, [1])


@pytest.mark.parametrize("stride,padding,out_padding,groups", [((1, 1), (0, 0), (0, 0), 1), ((2, 2), (1, 1), (1, 0), 2)])
def test_transposed_conv2d_layer_against_torch(stride, padding, out_padding, groups):
    x, w, b = rand((2, 4, 5, 5), seed=0), rand((4, 6 // groups, 3, 3), seed=1), rand((6,), seed=2)
    conv = lambda x, w, b: Backend.convt2d_forward(  # noqa: E731
        layer(use_bias=True, bias=b, weights=w, output_channels=6, kernel_size=(3, 3), stride=stride,
              padding=padding, group=groups, dilation_rate=(1, 1), out_padding=out_padding), x)
    against_torch(conv, lambda x, w, b: F.conv_transpose2d(x, w, b, stride, padding, out_padding, groups), x, w, b)


@pytest.mark.parametrize("x_shape,w_shape", [((1, 3, 2, 2), (2, 3, 3, 3)), ((1, 2, 5, 5), (2, 3, 3, 3))],
                         ids=["kernel larger than input", "channel mismatch"])
def test_conv2d_refuses_misfit_geometry(x_shape, w_shape):
    conv = layer(use_bias=False, weights=qt(rand(w_shape, seed=0)), output_channels=2, kernel_size=(3, 3), stride=(1, 1),
                 padding=(0, 0), group=1, dilation_rate=(1, 1))
    with pytest.raises(ValueError):
        Backend.conv2d_forward(conv, qt(rand(x_shape, seed=0)))


@pytest.mark.parametrize("stride,padding", [((1, 1), (1, 1)), ((2, 1), "same")])
def test_conv2d_of_an_image_larger_than_one_column_block(stride, padding):
    # 64 channels at 3x3 make columns of a few hundred kilobytes per output row:
    # the product runs in blocks of output rows
    x, w, b = rand((2, 64, 41, 40), seed=0), rand((8, 64, 3, 3), seed=1), rand((8,), seed=2)
    against_torch(lambda x, w, b: Backend.functional_conv2d(x, w, b, stride, padding, (1, 1), 1),
                  lambda x, w, b: F.conv2d(x, w, b, stride, padding if padding != "same" else 1), x, w, b,
                  rtol=1e-9, atol=1e-10)
