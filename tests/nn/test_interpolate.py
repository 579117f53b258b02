"""Interpolation: the request errors in their order, and the resampled values
and sizes against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import pytorvane.nn.interpolate as interp
from pytorvane.nn.interpolate import Interpolate, interpolate

from helpers import qt, rand, val
from layer_oracle import check_layer


def _x(*shape):
    return qt(np.zeros(shape, np.float32))


# requests whose scale factors the function derives: from a size, from one
# number, from a pair, recomputed from the output size (torch's meaning of each)
@pytest.mark.parametrize("shape, ours, theirs", [
    ((1, 1, 6, 6), dict(size=3, mode="bilinear"), None),
    ((1, 3, 4, 5), dict(scale_factor=2), None),
    ((1, 1, 5, 5), dict(scale_factor=(1.5, 2)), None),
    ((1, 1, 5, 5), dict(scale_factor=(1.5, 2), recompute_scale_factor=True), None),
    ((1, 1, 8, 8), dict(mode="bicubic", align_corners=True, size=(8, 8)), None),
    ((1, 1, 4, 4), dict(scale_factor=2.0, recompute_scale_factor=1), dict(scale_factor=2.0, recompute_scale_factor=True)),
])
def test_derived_scale_factors_give_torch_values(shape, ours, theirs):
    x = rand(shape, "float32", seed=3)
    ref = F.interpolate(torch.tensor(x), **(theirs or ours))
    got = val(Interpolate(**ours)(qt(x)) if "size" in ours else interpolate(qt(x), **ours))
    np.testing.assert_allclose(got, ref.numpy(), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("call,error,message", [
    (lambda: interpolate(_x(1, 1, 4, 4), scale_factor=0), ValueError, "either size or scale_factor should be defined"),
    (lambda: interpolate(_x(1, 1, 4, 4)), ValueError, "either size or scale_factor should be defined"),
    (lambda: interpolate(_x(1, 1, 4, 4), size=2, mode="nearest", align_corners=False), ValueError,
     "align_corners option can only be set with the interpolating modes: linear | bilinear | bicubic"),
    (lambda: interpolate(_x(1, 1, 4, 4), size=2, mode="area"), ValueError,
     'interpolation must be "nearest" or "bilinear" or "bicubic".'),
    (lambda: interpolate(_x(1, 6, 6), size=2), AssertionError,
     "only support input of [b,c,h,w] currently,got [1, 6, 6]."),
    (lambda: interpolate(_x(1, 1, 4, 4), size=2, scale_factor=2), ValueError,
     "only one of size or scale_factor should be defined"),
    (lambda: interpolate(_x(1, 1, 4, 4), size=(2, 2, 2)), ValueError,
     "size shape must match input shape. Input is 2D, size is 3"),
    (lambda: interpolate(_x(1, 1, 4, 4), scale_factor=(2.0,)), ValueError,
     "scale_factor shape must match input shape. Input is 2D, scale_factor is 1"),
    (lambda: interpolate(_x(1, 1, 4, 4), size=4, recompute_scale_factor=1), ValueError,
     "recompute_scale_factor is not meaningful with an explicit size."),
    (lambda: Interpolate(mode="area"), ValueError, 'interpolation must be "nearest" or "bilinear" or "bicubic".'),
    (lambda: Interpolate(size=4, scale_factor=2.0)(_x(1, 1, 4, 4)), ValueError,
     "only one of size or scale_factor should be defined"),
    (lambda: Interpolate(align_corners=1), TypeError,
     "Argument 'align_corners' has incorrect type (expected bool, got int)"),
    (lambda: Interpolate(mode=None), TypeError, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
    (lambda: Interpolate(size=2, name=None), TypeError,
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
])
def test_request_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs,height,width", [
    (dict(scale_factor=(2, 3)), 2.0, 3.0),
    (dict(scale_factor=2), 2.0, 2.0),
    (dict(size=4), None, None),
])
def test_layer_attributes(kwargs, height, width):
    layer = Interpolate(**kwargs)
    assert (layer.height_scale, layer.width_scale) == (height, width)
    assert layer.align_corners is False and layer.mode == "nearest"


@pytest.mark.parametrize("mode,align", [("nearest", None), ("bilinear", False), ("bilinear", True),
                                        ("bicubic", False), ("bicubic", True)])
@pytest.mark.parametrize("request_", [dict(size=(7, 5)), dict(size=11), dict(scale_factor=2.0),
                                      dict(scale_factor=(1.5, 0.5))])
def test_values_and_gradients_match_torch(mode, align, request_):
    layer = Interpolate(**request_, mode=mode, align_corners=align)
    theirs = dict(request_, mode=mode, align_corners=align)
    check_layer(layer, lambda x: F.interpolate(x, **theirs), rand((2, 3, 6, 4), seed=5), rtol=1e-6, atol=1e-6)


def test_every_requested_size_is_the_output_size():
    # a size reaches the kernel as size / input: every pair of extents 1..200
    # must come back exactly (100 * (29 / 100) is 28.999999999999996)
    sizes = range(1, 201)
    for n_in in sizes:
        x = qt(np.zeros((1, 1, n_in, 1), np.float32))
        got = [interpolate(x, size=(n_out, 1)).shape[2] for n_out in sizes]
        assert got == list(sizes), n_in


@pytest.mark.parametrize("mode", ["nearest", "bilinear"])
def test_size_requests_give_torch_values_on_awkward_ratios(mode):
    x = rand((1, 2, 100, 3), "float32", seed=6)
    for size in [(29, 3), (57, 3), (201, 7), (3, 1)]:
        ours = interpolate(qt(x), size=size, mode=mode)
        ref = F.interpolate(torch.tensor(x), size=size, mode=mode)
        # torch maps bilinear coordinates in float32, the kernel in float64
        np.testing.assert_allclose(val(ours), ref.numpy(), rtol=1e-4, atol=5e-5)
