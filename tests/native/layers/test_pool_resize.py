"""Pooling, adaptive pooling, interpolation, embedding and pixel shuffle
through the backend, against torch."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import qt, rand, val

from .conftest import Backend, against_torch, layer

POOLS = [  # operation, kernel, stride, padding as a layer holds them; torch twin
    ("mp1d_forward", [3], [2], "valid", lambda x: F.max_pool1d(x, 3, 2)),
    ("mp1d_forward", [3], [1], [1], lambda x: F.max_pool1d(x, 3, 1, 1)),
    ("ap1d_forward", [2], [2], "valid", lambda x: F.avg_pool1d(x, 2, 2)),
    ("ap1d_forward", [3], [2], [1], lambda x: F.avg_pool1d(x, 3, 2, 1)),
    ("mp2d_forward", [2], 2, 0, lambda x: F.max_pool2d(x, 2, 2)),  # MaxPool2D keeps an int stride and padding
    ("mp2d_forward", (3, 2), (1, 2), [1], lambda x: F.max_pool2d(x, (3, 2), (1, 2), 1)),
    ("ap2d_forward", [2], [2], [0], lambda x: F.avg_pool2d(x, 2, 2)),
    ("ap2d_forward", [3, 3], [2, 2], [1], lambda x: F.avg_pool2d(x, 3, 2, 1)),
]


@pytest.mark.parametrize("name,kernel,stride,padding,theirs", POOLS, ids=lambda v: str(v) if not callable(v) else "")
def test_pooling_against_torch(core_calls, name, kernel, stride, padding, theirs):
    calls = core_calls({"mp": "max", "ap": "avg"}[name[:2]] + "_pool" + name[2:4])
    shape = (2, 3, 9) if "1d" in name else (2, 3, 7, 8)
    pool = layer(kernel=kernel, stride=stride, padding=padding)
    against_torch(lambda x: getattr(Backend, name)(pool, x), theirs, rand(shape, seed=0))
    assert calls[0][1:] == (kernel, stride, padding)


@pytest.mark.parametrize("name", ["mp1d_forward", "mp2d_forward", "ap1d_forward", "ap2d_forward"])
def test_pooling_same_padding_keeps_ceil_of_size_over_stride(name):
    shape = (1, 2, 9) if "1d" in name else (1, 2, 9, 7)
    out = getattr(Backend, name)(layer(kernel=[3], stride=[2], padding="same"), qt(rand(shape, seed=0)))
    assert out.shape[2:] == [-(-n // 2) for n in shape[2:]]


@pytest.mark.parametrize("name", ["mp1d_forward", "mp2d_forward", "ap1d_forward", "ap2d_forward"])
def test_pooling_window_larger_than_the_input_is_refused(name):
    shape = (1, 1, 2) if "1d" in name else (1, 1, 2, 2)
    with pytest.raises(ValueError, match="larger than"):
        getattr(Backend, name)(layer(kernel=[5], stride=[1], padding="valid"), qt(rand(shape, seed=0)))


@pytest.mark.parametrize("size,core_size", [(5, [5, 5]), ((2, 3), (2, 3)), ([2, 3], [2, 3])])
def test_adaptive_avg_pool2d(core_calls, size, core_size):
    calls = core_calls("adaptive_avg_pool2d")
    against_torch(lambda x: Backend.adaptive_avg_pool2d(x, size), lambda x: F.adaptive_avg_pool2d(x, size),
                  rand((2, 3, 7, 9), seed=0))
    assert calls[0][1] == core_size
    if isinstance(size, list):
        assert calls[0][1] is size


@pytest.mark.parametrize("scales,mode,align", [
    ([2.0, 2.0], "nearest", None),
    ([1.5, 0.5], "bilinear", False),
    ([2.0, 3.0], "bilinear", True),
    ([1.5, 1.5], "bicubic", None),
])
def test_interpolate_against_torch(core_calls, scales, mode, align):
    calls = core_calls("interpolate")
    kwargs = {} if mode == "nearest" else {"align_corners": align}
    against_torch(lambda x: Backend.interpolate(x, scales, mode, align),
                  lambda x: F.interpolate(x, scale_factor=tuple(scales), mode=mode, **kwargs), rand((2, 3, 6, 4), seed=0))
    assert calls[0][3] is align  # None stays None


def test_embedding_rows_and_weight_gradient():
    indices = np.array([[0, 3, 3], [5, 1, 0]])
    weights = rand((6, 4), seed=0)
    emb = lambda i, w: Backend.embedding(layer(weights=w, num_embeddings=6, embedding_dim=4), i)  # noqa: E731
    against_torch(emb, lambda i, w: F.embedding(i, w), indices, weights, grad=[False, True])


@pytest.mark.parametrize("index", [6, -1])
def test_embedding_index_out_of_range_is_refused(index):
    weights = qt(rand((6, 4), seed=0), requires_grad=True)
    with pytest.raises(IndexError, match="out of range"):
        Backend.embedding(layer(weights=weights, num_embeddings=6, embedding_dim=4), qt(np.array([0, index])))


@pytest.mark.parametrize("factor", [2, [3]])
def test_pixel_shuffle_and_unshuffle_against_torch(factor):
    r = factor if isinstance(factor, int) else factor[0]
    against_torch(lambda x: Backend.pixel_regroup(layer(upscale_factors=factor), x),
                  lambda x: F.pixel_shuffle(x, r), rand((2, 2 * r * r, 3, 4), seed=0))
    against_torch(lambda x: Backend.pixel_unshuffle(layer(downscale_factors=factor), x),
                  lambda x: F.pixel_unshuffle(x, r), rand((2, 2, 3 * r, 2 * r), seed=0))


def test_pixel_shuffle_refuses_channels_that_do_not_regroup():
    with pytest.raises(ValueError):
        Backend.pixel_regroup(layer(upscale_factors=2), qt(rand((1, 3, 2, 2), seed=0)))
