"""PatchEmbed against torch's nn.Conv2d with the same weights followed by
flatten and transpose; its shapes, size checks and argument errors; the
layout formats and nchw_to against numpy."""

import numpy as np
import pytest
import torch

from helpers import grad_of, qt, rand, val
from pytorvane.nn import Identity
from pytorvane.transformer.classic_layers.format import Format, nchw_to
from pytorvane.transformer.classic_layers.layer import PatchEmbed


@pytest.mark.parametrize("kwargs,shape", [
    ({"img_size": 32, "patch_size": 8, "embed_dim": 12}, (2, 3, 32, 32)),
    ({"img_size": 30, "patch_size": 8, "embed_dim": 5, "in_chans": 2, "strict_img_size": False,
      "dynamic_img_pad": True}, (2, 2, 30, 27)),
    ({"img_size": None, "patch_size": 4, "embed_dim": 6, "bias": False}, (1, 3, 13, 9)),
])
def test_matches_torch_conv_flatten_transpose(kwargs, shape):
    layer = PatchEmbed(**kwargs)
    conv = torch.nn.Conv2d(shape[1], layer.proj.output_channels, layer.patch_size, layer.patch_size,
                           bias=layer.proj.use_bias)
    with torch.no_grad():
        conv.weight.copy_(torch.tensor(val(layer.proj.weights)))
        if layer.proj.use_bias:
            conv.bias.copy_(torch.tensor(val(layer.proj.bias)))
    x = rand(shape, "float32", seed=4)
    xq, xt = qt(x, requires_grad=True), torch.tensor(x, requires_grad=True)
    ph, pw = layer.patch_size
    padded = torch.nn.functional.pad(xt, (0, (-shape[3]) % pw, 0, (-shape[2]) % ph)) if layer.dynamic_img_pad else xt
    ref = conv(padded).flatten(2).transpose(1, 2)
    out = layer(xq)
    np.testing.assert_allclose(val(out), ref.detach().numpy(), rtol=1e-5, atol=1e-5)
    g = rand(tuple(ref.shape), "float32", seed=6)
    (out * qt(g)).sum().backward()
    ref.backward(torch.tensor(g))
    np.testing.assert_allclose(grad_of(xq), xt.grad.numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(grad_of(layer.proj.weights), conv.weight.grad.numpy(), rtol=1e-4, atol=1e-4)
    if layer.proj.use_bias:
        np.testing.assert_allclose(grad_of(layer.proj.bias), conv.bias.grad.numpy(), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("kwargs,shape,out_shape", [
    ({}, (2, 3, 224, 224), [2, 196, 768]),
    ({"strict_img_size": False}, (2, 3, 240, 240), [2, 225, 768]),
    ({"strict_img_size": False, "dynamic_img_pad": True}, (1, 3, 250, 200), [1, 208, 768]),
    ({"img_size": None}, (1, 3, 64, 48), [1, 12, 768]),
    ({"img_size": None}, (1, 3, 70, 48), [1, 12, 768]),
    ({"output_fmt": "NHWC", "flatten": True}, (2, 3, 224, 224), [2, 14, 14, 768]),
    ({"output_fmt": "NCL"}, (2, 3, 224, 224), [2, 768, 196]),
    ({"output_fmt": "NLC"}, (2, 3, 224, 224), [2, 196, 768]),
    ({"output_fmt": "NCHW"}, (2, 3, 224, 224), [2, 768, 14, 14]),
    ({"flatten": False}, (2, 3, 224, 224), [2, 768, 14, 14]),
])
def test_output_shapes(kwargs, shape, out_shape):
    layer = PatchEmbed(**kwargs)
    assert layer(qt(np.zeros(shape, np.float32))).shape == out_shape


def test_settings():
    layer = PatchEmbed()
    assert (layer.patch_size, layer.img_size, layer.grid_size, layer.num_patches) == ((16, 16), (224, 224),
                                                                                     (14, 14), 196)
    assert layer.flatten and layer.output_fmt is Format.NCHW and layer.strict_img_size and not layer.dynamic_img_pad
    assert isinstance(layer.norm, Identity) and layer.proj.use_bias
    assert PatchEmbed(strict_img_size=False, dynamic_img_pad=True, img_size=250).grid_size == (15, 15)
    assert PatchEmbed(img_size=None).grid_size is None and PatchEmbed(img_size=None).num_patches is None
    nhwc = PatchEmbed(output_fmt="NHWC", flatten=True)
    assert nhwc.flatten is False and nhwc.output_fmt is Format.NHWC
    assert PatchEmbed(patch_size=16.7).patch_size == (16, 16)
    assert not PatchEmbed(bias=False).proj.use_bias


def test_norm_layer_is_built_once_and_applied():
    calls = []

    def norm_layer(dim):
        calls.append(dim)
        return lambda x: x * 2.0

    layer = PatchEmbed(img_size=32, patch_size=8, embed_dim=4, norm_layer=norm_layer)
    x = qt(rand((1, 3, 32, 32), "float32"))
    out = layer(x)
    assert calls == [4]
    layer.norm = Identity()
    np.testing.assert_allclose(val(out), 2.0 * val(layer(x)))


@pytest.mark.parametrize("kwargs,shape,message", [
    ({}, (2, 3, 240, 224), r"^Input height \(240\) doesn't match model \(224\)\.$"),
    ({}, (2, 3, 224, 240), r"^Input width \(240\) doesn't match model \(224\)\.$"),
    ({"strict_img_size": False}, (2, 3, 250, 240), r"^Input height \(250\) should be divisible by patch size \(16\)\.$"),
    ({"strict_img_size": False}, (2, 3, 240, 250), r"^Input width \(250\) should be divisible by patch size \(16\)\.$"),
])
def test_size_checks(kwargs, shape, message):
    with pytest.raises(AssertionError, match=message):
        PatchEmbed(embed_dim=4, **kwargs)(qt(np.zeros(shape, np.float32)))


def test_argument_errors():
    with pytest.raises(TypeError, match="output_fmt"):
        PatchEmbed(output_fmt=Format.NHWC)
    with pytest.raises(ValueError, match="nhwc"):
        PatchEmbed(output_fmt="nhwc")
    with pytest.raises(TypeError, match="img_size"):
        PatchEmbed(img_size=(224, 224))
    with pytest.raises(TypeError, match="patch_size"):
        PatchEmbed(patch_size=(16, 16))
    with pytest.raises(ValueError):  # not four axes
        PatchEmbed(embed_dim=4)(qt(np.zeros((3, 224, 224), np.float32)))


def test_formats_and_nchw_to_against_numpy():
    assert list(Format) == ["NCHW", "NHWC", "NCL", "NLC"] and Format.NLC == "NLC"
    assert Format("NCL") is Format.NCL
    with pytest.raises(ValueError):
        Format("nchw")
    a = rand((2, 3, 4, 5))
    x = qt(a)
    np.testing.assert_array_equal(val(nchw_to(x, Format.NHWC)), a.transpose(0, 2, 3, 1))
    np.testing.assert_array_equal(val(nchw_to(x, "NLC")), a.reshape(2, 3, 20).transpose(0, 2, 1))
    np.testing.assert_array_equal(val(nchw_to(fmt=Format.NCL, x=x)), a.reshape(2, 3, 20))
    for fmt in (Format.NCHW, "NCHW", "other"):
        assert nchw_to(x, fmt) is x
