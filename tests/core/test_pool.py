"""Pools, adaptive average pooling, interpolate, embedding and pixel
shuffling against torch.nn.functional: values and gradients, double
backward of the linear resampling, padding forms and error paths."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import ad, backward, check_grads, core, grad_of, rand, tt, val


def distinct(shape, seed):
    """Values without ties, so that the max-pool gradient is unambiguous."""
    rng = np.random.default_rng(seed)
    return rng.permutation(np.prod(shape)).reshape(shape).astype(np.float64) / 7.0


# (shape, kernel, stride, padding) in the core's argument forms, and torch's
POOL2D = [
    ((2, 3, 8, 8), [2], None, 0, dict(kernel_size=2)),
    ((2, 3, 9, 7), [3], [2], 1, dict(kernel_size=3, stride=2, padding=1)),
    ((1, 2, 9, 10), [3, 2], [2, 1], [1, 0], dict(kernel_size=(3, 2), stride=(2, 1), padding=(1, 0))),
    ((2, 5, 7), [2, 3], 2, "valid", dict(kernel_size=(2, 3), stride=2)),          # 3-D input
    ((1, 1, 4, 4), [4], [1], [0], dict(kernel_size=4)),                           # window = input
]


@pytest.mark.parametrize("shape,kernel,stride,padding,tkw", POOL2D, ids=str)
@pytest.mark.parametrize("kind", ["max", "avg"])
def test_pool2d(shape, kernel, stride, padding, tkw, kind):
    core_fn = getattr(ad, f"{kind}_pool2d")
    torch_fn = getattr(F, f"{kind}_pool2d")
    check_grads(lambda x: core_fn(x, kernel, stride, padding), lambda x: torch_fn(x, **tkw), [distinct(shape, 1)],
                ["float64"])


POOL1D = [
    ((2, 3, 10), [2], None, 0, dict(kernel_size=2)),
    ((2, 3, 11), [3], [2], [1], dict(kernel_size=3, stride=2, padding=1)),
    ((3, 9), [4], 3, "valid", dict(kernel_size=4, stride=3)),
]


@pytest.mark.parametrize("shape,kernel,stride,padding,tkw", POOL1D, ids=str)
@pytest.mark.parametrize("kind", ["max", "avg"])
def test_pool1d(shape, kernel, stride, padding, tkw, kind):
    core_fn = getattr(ad, f"{kind}_pool1d")
    torch_fn = getattr(F, f"{kind}_pool1d")
    check_grads(lambda x: core_fn(x, kernel, stride, padding), lambda x: torch_fn(x, **tkw), [distinct(shape, 2)],
                ["float64"])


@pytest.mark.parametrize("hw,k,s", [((7, 8), 3, 2), ((8, 8), 2, 2), ((9, 5), 3, 1), ((6, 7), 4, 3)], ids=str)
@pytest.mark.parametrize("kind", ["max", "avg"])
def test_pool_same(hw, k, s, kind):
    x = distinct((2, 3) + hw, 3)
    out = getattr(ad, f"{kind}_pool2d")(core(x), [k], [s], "same")
    pads = []
    for n in reversed(hw):
        total = max((-(-n // s) - 1) * s + k - n, 0)
        pads += [total // 2, total - total // 2]
    fill = -np.inf if kind == "max" else 0.0  # average pooling counts padded cells
    padded = F.pad(tt(x), pads, value=fill)
    ref = getattr(F, f"{kind}_pool2d")(padded, k, s)
    assert tuple(out.shape[2:]) == tuple(-(-n // s) for n in hw)
    np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-12)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("kind", ["max", "avg"])
def test_pool_dtypes(dtype, kind):
    x = rand((2, 3, 8, 8), dtype, 4)
    out = getattr(ad, f"{kind}_pool2d")(core(x, dtype), [2], None, 0)
    assert str(out.dtype) == dtype
    ref = getattr(F, f"{kind}_pool2d")(tt(x, dtype), 2).float()
    np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-2, atol=1e-2)


def test_max_pool_nan_wins():
    x = np.arange(16.0).reshape(1, 1, 4, 4)
    x[0, 0, 0, 1] = np.nan
    out = val(ad.max_pool2d(core(x), [2], None, 0))
    np.testing.assert_array_equal(np.isnan(out), F.max_pool2d(tt(x), 2).isnan().numpy())


@pytest.mark.parametrize("shape,kernel,stride,padding,tkw", [
    ((2, 2, 9, 150), [2], None, 0, dict(kernel_size=2)),                       # rows of more than 64 outputs
    ((1, 3, 11, 140), [3], [2], 0, dict(kernel_size=3, stride=2)),             # overlapping windows
    ((1, 2, 10, 131), [3, 2], [2, 3], [1, 0], dict(kernel_size=(3, 2), stride=(2, 3), padding=(1, 0))),
    ((1, 2, 8, 67), [2, 3], [1, 2], [0, 1], dict(kernel_size=(2, 3), stride=(1, 2), padding=(0, 1))),
], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_max_pool_ties_and_nan_pick_torchs_cell(shape, kernel, stride, padding, tkw, dtype):
    # few distinct values: most windows tie, and the first of the tied cells wins on both sides; NaNs,
    # at most one per window, win where they fall
    rng = np.random.default_rng(4)
    x = rng.integers(-2, 3, shape).astype(dtype)
    x[..., ::5, ::7] = np.nan
    x[..., 1::4, 3::9] = -np.inf
    xc, xt = core(x, requires_grad=True), tt(x, requires_grad=True)
    out, ref = ad.max_pool2d(xc, kernel, stride, padding), F.max_pool2d(xt, **tkw)
    np.testing.assert_array_equal(val(out), ref.detach().numpy())
    seed = rng.standard_normal(ref.shape).astype(dtype)
    backward(out, seed)
    ref.backward(torch.from_numpy(seed))
    np.testing.assert_array_equal(grad_of(xc), xt.grad.numpy())


@pytest.mark.parametrize("shape,size", [((2, 3, 8, 8), [4, 4]), ((2, 3, 7, 9), [3, 5]), ((1, 2, 5, 5), 1),
                                        ((3, 10, 6), [4, 6]), ((1, 1, 3, 3), [5, 7])], ids=str)
def test_adaptive_avg_pool2d(shape, size):
    check_grads(lambda x: ad.adaptive_avg_pool2d(x, size), lambda x: F.adaptive_avg_pool2d(x, size),
                [rand(shape, "float64", 5)], ["float64"])


@pytest.mark.parametrize("mode,align", [("nearest", None), ("bilinear", None), ("bilinear", True),
                                        ("bilinear", False), ("bicubic", False), ("bicubic", True)])
@pytest.mark.parametrize("scales", [[2.0], [1.5, 2.5], [0.5, 0.75], [3.0, 1.0], [0.6, 1.7]], ids=str)
def test_interpolate(mode, align, scales):
    x = rand((2, 3, 6, 7), "float64", 6)
    tkw = dict(scale_factor=tuple(scales) if len(scales) == 2 else scales[0], mode=mode)
    if mode != "nearest":
        tkw["align_corners"] = align
    check_grads(lambda t: ad.interpolate(t, scales, mode, align), lambda t: F.interpolate(t, **tkw), [x], ["float64"])


def test_resampling_double_backward():
    x = rand((1, 2, 5, 6), "float64", 7)
    cx, tx = core(x, requires_grad=True), tt(x, requires_grad=True)
    for cfn, tfn in ((lambda t: ad.interpolate(t, [1.5], "bicubic", None),
                      lambda t: F.interpolate(t, scale_factor=1.5, mode="bicubic")),
                     (lambda t: ad.avg_pool2d(t, [3], [2], 1), lambda t: F.avg_pool2d(t, 3, 2, 1))):
        y, ty = cfn(cx), tfn(tx)
        g = rand(tuple(ty.shape), "float64", 8)
        cg, tg = core(g, requires_grad=True), tt(g, requires_grad=True)
        (gx,) = torch.autograd.grad(ty, tx, tg, create_graph=True)
        (gx * gx).sum().backward()
        ad.backward([y], [cg], True, True, [cx])
        gcx = cx.grad()
        cx.zero_grad()
        backward(ad.sum(gcx * gcx), core(np.array(1.0)))
        np.testing.assert_allclose(grad_of(cg), tg.grad.numpy(), rtol=1e-10, atol=1e-10)
        tx.grad = None


@pytest.mark.parametrize("ishape", [(5,), (2, 3), (0,), (4, 1, 2)], ids=str)
@pytest.mark.parametrize("idtype", ["int64", "int32"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_embedding(ishape, idtype, dtype):
    idx = np.random.default_rng(9).integers(0, 6, size=ishape)  # repeated rows: gradients add up
    w = rand((6, 4), dtype, 10)
    check_grads(lambda i, t: ad.embedding(i, t, 6, 4), lambda i, t: F.embedding(i.long(), t), [idx.astype(idtype), w],
                [idtype, dtype])


@pytest.mark.parametrize("shape,r", [((2, 8, 3, 4), 2), ((1, 9, 2, 2), 3), ((3, 2, 4, 3, 5), [2]),
                                     ((4, 3, 3), 1)], ids=str)
def test_pixel_shuffle(shape, r):
    rr = r[0] if isinstance(r, list) else r
    check_grads(lambda t: ad.pixel_regroup(t, r), lambda t: F.pixel_shuffle(t, rr), [rand(shape, "float64", 11)],
                ["float64"])
    up = F.pixel_shuffle(torch.zeros(shape), rr).shape
    check_grads(lambda t: ad.pixel_unshuffle(t, r), lambda t: F.pixel_unshuffle(t, rr), [rand(up, "float64", 12)],
                ["float64"])


ERRORS = [
    (lambda x: ad.max_pool2d(x, [2], None, "full"), ValueError),
    (lambda x: ad.avg_pool2d(x, [2], None, [2]), ValueError),         # padding above half the window
    (lambda x: ad.max_pool2d(x, [2, 2, 2], None, 0), ValueError),
    (lambda x: ad.max_pool2d(x, [9], None, 0), ValueError),           # window larger than the input
    (lambda x: ad.max_pool1d(core(np.zeros(4)), [2], None, 0), ValueError),
    (lambda x: ad.max_pool2d(ad.astype(x, 5), [2], None, 0), TypeError),
    (lambda x: ad.avg_pool2d(ad.astype(x, 8), [2], None, 0), TypeError),
    (lambda x: ad.adaptive_avg_pool2d(x, [2, 2, 2]), ValueError),
    (lambda x: ad.interpolate(x, [2.0], "area", None), ValueError),
    (lambda x: ad.interpolate(x, [2.0], "nearest", True), ValueError),
    (lambda x: ad.interpolate(x, [0.1], "bilinear", None), ValueError),
    (lambda x: ad.embedding(core(np.array([0, 6])), core(np.zeros((6, 2))), 6, 2), IndexError),
    (lambda x: ad.embedding(core(np.array([-1])), core(np.zeros((6, 2))), 6, 2), IndexError),
    (lambda x: ad.embedding(core(np.array([0.0])), core(np.zeros((6, 2))), 6, 2), TypeError),
    (lambda x: ad.embedding(core(np.array([0])), core(np.zeros((6, 2))), 5, 2), ValueError),
    (lambda x: ad.pixel_regroup(x, 2), ValueError),                    # 3 channels
    (lambda x: ad.pixel_unshuffle(x, 3), ValueError),                  # 8 not divisible by 3
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    fn, exc = ERRORS[case]
    with pytest.raises(exc):
        fn(core(np.zeros((1, 3, 8, 8))))
