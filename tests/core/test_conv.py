"""linear, conv1d, conv2d and conv_transpose2d against torch.nn.functional:
values and gradients (input, weight, bias) over a table of geometries,
double backward, bfloat16, "same"/"valid" padding and the error paths."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import ad, backward, check_grads, core, grad_of, rand, tt, val




def ad_empty():
    from pytorvane import _core
    return _core.Tensor()


# (x shape, weight shape, stride, padding, groups, dilation)
CONV2D = [
    ((2, 4, 7, 9), (6, 4, 3, 3), (1, 1), (0, 0), 1, (1, 1)),
    ((2, 4, 7, 9), (6, 2, 3, 2), (2, 1), (1, 1), 2, (1, 2)),
    ((1, 3, 8, 8), (5, 3, 1, 1), (1, 1), (0, 0), 1, (1, 1)),      # 1x1: input read as columns
    ((2, 3, 8, 8), (5, 3, 1, 1), (2, 2), (0, 0), 1, (1, 1)),      # 1x1 with stride
    ((2, 3, 5, 6), (4, 3, 5, 6), (1, 1), (0, 0), 1, (1, 1)),      # kernel = input size
    ((2, 6, 9, 7), (6, 1, 3, 3), (2, 3), (1, 0), 6, (2, 1)),      # depthwise
    ((3, 4, 10, 11), (8, 4, 4, 3), (3, 2), (2, 1), 1, (1, 1)),
    ((0, 4, 6, 6), (4, 4, 3, 3), (1, 1), (1, 1), 1, (1, 1)),      # empty batch
    ((16, 2, 5, 5), (3, 2, 3, 3), (1, 1), (1, 1), 1, (1, 1)),     # many small samples (threads over batch)
    ((2, 8, 40, 40), (16, 8, 3, 3), (1, 1), (1, 1), 1, (1, 1)),   # large gemm, few samples (BLAS threads)
    ((9, 8, 24, 24), (16, 8, 3, 3), (1, 1), (1, 1), 1, (1, 1)),   # large gemm, many samples (batch threads)
]


@pytest.mark.parametrize("xs,ws,stride,padding,groups,dilation", CONV2D, ids=str)
@pytest.mark.parametrize("with_bias", [True, False])
def test_conv2d(xs, ws, stride, padding, groups, dilation, with_bias):
    arrays = [rand(xs, "float64", 1), rand(ws, "float64", 2)] + ([rand((ws[0],), "float64", 3)] if with_bias else [])

    def core_fn(x, w, b=None):
        return ad.conv2d(x, w, b if b is not None else ad_empty(), ws[0], list(ws[2:]), list(stride), list(padding),
                         groups, list(dilation))

    def torch_fn(x, w, b=None):
        return F.conv2d(x, w, b, stride, padding, dilation, groups)

    check_grads(core_fn, torch_fn, arrays, ["float64"] * len(arrays))


# Geometries whose columns exceed one cache block per sample, so each
# sample is lowered and multiplied in blocks of output rows (the last one
# partial); 16 samples keep every thread on its own samples.
BLOCKED = [
    ((16, 64, 40, 12), (4, 64, 3, 3), (1, 1), (1, 1), 1, (1, 1)),
    ((16, 64, 72, 10), (6, 32, 5, 5), (2, 1), (2, 2), 2, (1, 1)),   # stride, padding, groups
    ((16, 64, 60, 9), (4, 64, 3, 3), (1, 1), (2, 1), 1, (2, 1)),    # dilation across block edges
]


@pytest.mark.parametrize("xs,ws,stride,padding,groups,dilation", BLOCKED, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_conv2d_column_blocks(xs, ws, stride, padding, groups, dilation, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2), rand((ws[0],), dtype, 3)]

    def core_fn(x, w, b):
        return ad.conv2d(x, w, b, ws[0], list(ws[2:]), list(stride), list(padding), groups, list(dilation))

    def torch_fn(x, w, b):
        return F.conv2d(x, w, b, stride, padding, dilation, groups)

    # float32 sums of up to 800 products per output: rounding reaches ~1e-4
    tol = dict(rtol=1e-4, atol=1e-3) if dtype == "float32" else {}
    check_grads(core_fn, torch_fn, arrays, [dtype] * 3, **tol)


# Stride-1, one-group geometries with 16 or more channels on both sides: in
# float32 on AVX-512 they run as sums over the kernel's taps (channels-last
# strips), float64 as columns; both against torch.
# (x shape, weight shape, padding, dilation)
TAPS = [
    ((2, 64, 9, 11), (64, 64, 3, 3), (1, 1), (1, 1)),
    ((3, 17, 7, 5), (33, 17, 3, 2), (2, 0), (1, 2)),       # odd channels, rectangular kernel, dilation
    ((1, 16, 6, 6), (16, 16, 5, 5), (0, 0), (1, 1)),
    ((2, 20, 6, 7), (18, 20, 3, 3), (3, 1), (1, 1)),       # padding past the kernel's extent
    ((2, 16, 5, 40), (80, 16, 3, 3), (1, 1), (2, 1)),      # output channels past one 64-wide tile
    ((1, 130, 3, 4), (20, 130, 2, 2), "same", (1, 1)),     # even kernel: the odd padding cell high
    ((2, 16, 1, 9), (16, 16, 1, 3), (0, 1), (1, 1)),       # one row, three taps
    ((1, 16, 40, 30), (16, 16, 3, 3), (1, 1), (1, 1)),     # several row blocks in one sample
    ((20, 16, 4, 4), (16, 16, 3, 3), (1, 1), (1, 1)),      # more items than partial sums of the weight gradient
    ((0, 32, 6, 6), (32, 32, 3, 3), (1, 1), (1, 1)),       # empty batch
]


@pytest.mark.parametrize("xs,ws,padding,dilation", TAPS, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_conv2d_taps(xs, ws, padding, dilation, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2), rand((ws[0],), dtype, 3)]
    pad = padding if isinstance(padding, str) else list(padding)

    def core_fn(x, w, b):
        return ad.conv2d(x, w, b, ws[0], list(ws[2:]), [1, 1], pad, 1, list(dilation))

    def torch_fn(x, w, b):
        if padding == "same":
            return F.conv2d(same_reference(x, w, (1, 1), dilation), w, b, 1, 0, dilation)
        return F.conv2d(x, w, b, 1, padding, dilation, 1)

    # float32 sums of up to ~1200 products per output
    tol = dict(rtol=1e-4, atol=1e-3) if dtype == "float32" else {}
    check_grads(core_fn, torch_fn, arrays, [dtype] * 3, **tol)


@pytest.mark.parametrize("xs,ws,padding,dilation", [
    ((2, 24, 5, 6), (24, 16, 3, 3), (1, 1), (1, 1)),
    ((1, 32, 4, 7), (32, 20, 2, 3), (0, 2), (2, 1)),
], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_conv_transpose2d_taps(xs, ws, padding, dilation, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2), rand((ws[1],), dtype, 3)]
    tol = dict(rtol=1e-4, atol=1e-3) if dtype == "float32" else {}
    check_grads(lambda x, w, b: ad.conv_transpose2d(x, w, b, ws[1], list(ws[2:]), [1, 1], list(padding), 1,
                                                    list(dilation), [0, 0]),
                lambda x, w, b: F.conv_transpose2d(x, w, b, 1, padding, 0, 1, dilation),
                arrays, [dtype] * 3, **tol)


# One-group geometries with few rows of columns (a first layer's few input
# channels): in float32 with AVX2 their columns are built from the stride's
# phases of the input for the core's packed product; float64 stays on BLAS. A first layer's input needs no gradient: the forward and the weight
# gradient alone.
# (x shape, weight shape, stride, padding, dilation, input gradient)
PHASES = [
    ((2, 3, 46, 200), (8, 3, 7, 7), (2, 2), (3, 3), (1, 1), False),   # several row blocks, the last partial
    ((1, 3, 17, 23), (5, 3, 7, 7), (2, 2), (3, 3), (1, 1), True),     # odd sizes, panels across output rows
    ((3, 2, 11, 13), (30, 2, 3, 3), (3, 2), (0, 1), (2, 1), False),   # output channels past a panel
    ((2, 1, 10, 7), (3, 1, 5, 5), (2, 1), (4, 6), (1, 2), True),      # padding past the kernel's extent
    ((2, 2, 9, 9), (3, 2, 2, 2), (3, 3), (0, 0), (1, 1), False),      # stride past the kernel
    ((2, 3, 8, 8), (5, 3, 1, 1), (2, 2), (0, 0), (1, 1), False),      # 1x1 with stride
    ((1, 4, 12, 12), (6, 4, 8, 8), (1, 1), (2, 2), (1, 1), True),     # 256 rows of columns: one depth block
    ((0, 3, 8, 8), (4, 3, 3, 3), (2, 2), (1, 1), (1, 1), False),      # empty batch
    ((1, 2, 4, 4), (3, 2, 2, 2), (900, 700), (900, 700), (1, 1), False),  # phases far past the kernel: columns
]


@pytest.mark.parametrize("xs,ws,stride,padding,dilation,input_grad", PHASES, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_conv2d_phases(xs, ws, stride, padding, dilation, input_grad, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2), rand((ws[0],), dtype, 3)]

    def core_fn(x, w, b):
        return ad.conv2d(x, w, b, ws[0], list(ws[2:]), list(stride), list(padding), 1, list(dilation))

    def torch_fn(x, w, b):
        return F.conv2d(x, w, b, stride, padding, dilation)

    # float32 weight gradients sum up to ~2000 products
    tol = dict(rtol=1e-4, atol=1e-3) if dtype == "float32" else {}
    check_grads(core_fn, torch_fn, arrays, [dtype] * 3, wants=[input_grad, True, True], **tol)


# One-group geometries with more rows of columns than one depth block of the
# packed product (256), and stride-1 input gradients, which float32 runs as
# the forward convolution of the output gradient with the flipped kernel.
# (x shape, weight shape, padding, dilation)
DEEP = [
    ((2, 30, 13, 11), (7, 30, 3, 3), (1, 1), (1, 1)),    # 270 rows: a short second depth block
    ((1, 64, 9, 10), (70, 64, 3, 3), (0, 0), (1, 1)),    # 576 rows, output channels past a panel
    ((2, 20, 15, 12), (9, 20, 3, 3), (2, 1), (2, 2)),    # dilation
    ((3, 4, 7, 6), (5, 4, 5, 3), (0, 2), (1, 1)),        # unpadded rows, padded columns
    ((2, 5, 9, 8), (6, 5, 3, 3), (3, 3), (1, 1)),        # padding past the kernel: gradient on columns
    ((0, 30, 8, 8), (4, 30, 3, 3), (1, 1), (1, 1)),      # empty batch
    ((2, 20, 13, 40), (9, 20, 3, 3), (1, 1), (1, 1)),    # 180 rows: weight-gradient blocks of 128 and 52
    ((1, 8, 3, 300), (4, 8, 3, 3), (1, 0), (1, 1)),      # output rows wider than a depth block
    ((2, 64, 4, 5), (3, 64, 3, 3), (1, 1), (1, 1)),      # output rows narrower than a vector
]


@pytest.mark.parametrize("xs,ws,padding,dilation", DEEP, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_conv2d_deep_columns(xs, ws, padding, dilation, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2), rand((ws[0],), dtype, 3)]

    def core_fn(x, w, b):
        return ad.conv2d(x, w, b, ws[0], list(ws[2:]), [1, 1], list(padding), 1, list(dilation))

    def torch_fn(x, w, b):
        return F.conv2d(x, w, b, 1, padding, dilation)

    tol = dict(rtol=1e-4, atol=1e-3) if dtype == "float32" else {}
    check_grads(core_fn, torch_fn, arrays, [dtype] * 3, **tol)


# conv_transpose2d of stride 1 is that input gradient itself.
@pytest.mark.parametrize("xs,ws,padding,dilation,out_padding", [
    ((2, 9, 7, 8), (9, 5, 3, 3), (1, 1), (1, 1), (0, 0)),
    ((1, 6, 5, 9), (6, 4, 3, 2), (2, 1), (2, 1), (1, 0)),   # out_padding under a dilation of 2
], ids=str)
def test_conv_transpose2d_stride1_float32(xs, ws, padding, dilation, out_padding):
    arrays = [rand(xs, "float32", 1), rand(ws, "float32", 2), rand((ws[1],), "float32", 3)]
    check_grads(lambda x, w, b: ad.conv_transpose2d(x, w, b, ws[1], list(ws[2:]), [1, 1], list(padding), 1,
                                                    list(dilation), list(out_padding)),
                lambda x, w, b: F.conv_transpose2d(x, w, b, 1, padding, out_padding, 1, dilation),
                arrays, ["float32"] * 3, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
def test_conv2d_dtypes(dtype):
    arrays = [rand((2, 4, 9, 9), dtype, 1), rand((6, 4, 3, 3), dtype, 2), rand((6,), dtype, 3)]
    out = ad.conv2d(*[core(a, dtype) for a in arrays], 6, [3, 3], [2, 2], [1, 1], 1, [1, 1])
    assert str(out.dtype) == dtype
    ref = F.conv2d(*[tt(a, "float32") for a in arrays], stride=2, padding=1)
    tol = dict(rtol=1e-4, atol=1e-4) if dtype == "float32" else dict(rtol=3e-2, atol=1e-1)
    np.testing.assert_allclose(val(out), ref.numpy(), **tol)


def same_reference(x, w, stride, dilation):
    """Explicit (low, high) padding of "same": out = ceil(in / stride), the odd cell high."""
    pads = []
    for ax in (1, 0) if x.dim() == 4 else (0,):
        n, k, s, d = x.shape[2 + ax], w.shape[2 + ax], stride[ax], dilation[ax]
        out = -(-n // s)
        total = max((out - 1) * s + (k - 1) * d + 1 - n, 0)
        pads += [total // 2, total - total // 2]
    return F.pad(x, pads)


@pytest.mark.parametrize("hw,k,stride,dilation", [
    ((7, 8), (3, 3), (1, 1), (1, 1)), ((7, 8), (4, 2), (1, 1), (1, 1)), ((9, 10), (3, 3), (2, 2), (1, 1)),
    ((9, 10), (4, 5), (3, 2), (1, 1)), ((11, 6), (3, 2), (2, 1), (2, 3)), ((5, 5), (1, 1), (2, 2), (1, 1)),
], ids=str)
def test_conv2d_same(hw, k, stride, dilation):
    x, w, b = rand((2, 3) + hw, "float64", 1), rand((4, 3) + k, "float64", 2), rand((4,), "float64", 3)

    def torch_fn(x, w, b):
        return F.conv2d(same_reference(x, w, stride, dilation), w, b, stride, 0, dilation)

    def core_fn(x, w, b):
        return ad.conv2d(x, w, b, 4, list(k), list(stride), "same", 1, list(dilation))

    check_grads(core_fn, torch_fn, [x, w, b], ["float64"] * 3)
    out = core_fn(core(x), core(w), core(b))
    assert tuple(out.shape[2:]) == tuple(-(-n // s) for n, s in zip(hw, stride))


def test_conv2d_valid_and_argument_forms():
    x, w = rand((1, 2, 9, 8), "float64", 1), rand((3, 2, 3, 2), "float64", 2)
    ref = F.conv2d(tt(x), tt(w), stride=2).numpy()
    for padding in ("valid", ["valid"], [0], 0, (0, 0)):
        out = ad.conv2d(core(x), core(w), ad_empty(), 3, (3, 2), [2], padding, 1, np.array([1, 1]))
        np.testing.assert_allclose(val(out), ref, rtol=1e-12, atol=1e-12)


# (x shape, weight shape, stride, padding, groups, dilation)
CONV1D = [
    ((2, 4, 11), (6, 4, 3), 1, [1], 1, 1),
    ((2, 4, 11), (6, 2, 4), 2, [2], 2, 2),
    ((3, 3, 7), (2, 3, 7), 1, [0], 1, 1),
    ((1, 2, 9), (3, 2, 1), 3, [0], 1, 1),
]


@pytest.mark.parametrize("xs,ws,stride,padding,groups,dilation", CONV1D, ids=str)
def test_conv1d(xs, ws, stride, padding, groups, dilation):
    arrays = [rand(xs, "float64", 1), rand(ws, "float64", 2), rand((ws[0],), "float64", 3)]
    check_grads(lambda x, w, b: ad.conv1d(x, w, b, ws[0], [ws[2]], [stride], padding, groups, [dilation]),
                lambda x, w, b: F.conv1d(x, w, b, stride, padding[0], dilation, groups),
                arrays, ["float64"] * 3)


@pytest.mark.parametrize("L,k,stride", [(10, 3, 1), (10, 4, 1), (11, 3, 2), (7, 5, 3)])
def test_conv1d_same(L, k, stride):
    x, w = rand((2, 3, L), "float64", 1), rand((4, 3, k), "float64", 2)
    out = ad.conv1d(core(x), core(w), ad_empty(), 4, [k], [stride], ["same"], 1, [1])
    ref = F.conv1d(same_reference(tt(x), tt(w), (stride,), (1,)), tt(w), stride=stride)
    assert out.shape[2] == -(-L // stride)
    np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-12, atol=1e-12)


# (x shape, weight shape, stride, padding, groups, dilation, out_padding)
CONVT = [
    ((2, 4, 5, 6), (4, 3, 3, 3), (1, 1), (0, 0), 1, (1, 1), (0, 0)),
    ((2, 4, 5, 6), (4, 3, 3, 3), (2, 2), (1, 1), 1, (1, 1), (1, 0)),
    ((2, 4, 5, 6), (4, 2, 3, 2), (2, 3), (1, 0), 2, (2, 1), (1, 2)),
    ((1, 3, 4, 4), (3, 5, 1, 1), (1, 1), (0, 0), 1, (1, 1), (0, 0)),
    ((2, 6, 3, 5), (6, 1, 4, 4), (3, 2), (2, 1), 6, (1, 1), (0, 1)),
]


@pytest.mark.parametrize("xs,ws,stride,padding,groups,dilation,out_padding", CONVT, ids=str)
def test_conv_transpose2d(xs, ws, stride, padding, groups, dilation, out_padding):
    cout = ws[1] * groups
    arrays = [rand(xs, "float64", 1), rand(ws, "float64", 2), rand((cout,), "float64", 3)]
    check_grads(lambda x, w, b: ad.conv_transpose2d(x, w, b, cout, list(ws[2:]), list(stride), list(padding), groups,
                                                    list(dilation), list(out_padding)),
                lambda x, w, b: F.conv_transpose2d(x, w, b, stride, padding, out_padding, groups, dilation),
                arrays, ["float64"] * 3)


@pytest.mark.parametrize("k,stride", [(3, 1), (4, 2), (3, 2), (1, 2), (5, 3)])
def test_conv_transpose2d_lengths(k, stride):
    x, w = core(rand((1, 2, 4, 5), "float64")), core(rand((2, 3, k, k), "float64"))
    same = ad.conv_transpose2d(x, w, ad_empty(), 3, [k, k], [stride], "same", 1, [1], [0])
    valid = ad.conv_transpose2d(x, w, ad_empty(), 3, [k, k], [stride], "valid", 1, [1], [0])
    assert tuple(same.shape) == (1, 3, 4 * stride, 5 * stride)
    assert tuple(valid.shape) == (1, 3, 4 * stride + k - stride, 5 * stride + k - stride)
    # "same" is the adjoint of conv2d "same" on the larger grid.
    y = rand((1, 3, 4 * stride, 5 * stride), "float64", 5)
    conv = ad.conv2d(core(y), w, ad_empty(), 2, [k, k], [stride], "same", 1, [1])
    lhs = np.sum(val(same) * y)
    rhs = np.sum(val(conv) * val(x))
    np.testing.assert_allclose(lhs, rhs, rtol=1e-10)


def test_conv2d_double_backward():
    x, w = rand((2, 2, 6, 5), "float64", 1), rand((3, 2, 3, 2), "float64", 2)
    cx, cw = core(x, requires_grad=True), core(w, requires_grad=True)
    tx, tw = tt(x, requires_grad=True), tt(w, requires_grad=True)
    y = ad.conv2d(cx, cw, ad_empty(), 3, [3, 2], [2, 1], [1, 1], 1, [1, 1])
    ty = F.conv2d(tx, tw, None, (2, 1), (1, 1))
    g = rand(tuple(ty.shape), "float64", 3)
    cg, tg = core(g, requires_grad=True), tt(g, requires_grad=True)
    # Gradient w.r.t. x and w as differentiable functions, then a scalar of both.
    gx, gw = torch.autograd.grad(ty, (tx, tw), tg, create_graph=True)
    (gx.pow(2).sum() + (gw * tw).sum()).backward()
    ad.backward([y], [cg], True, True, [cx, cw])
    gcx, gcw = cx.grad(), cw.grad()
    np.testing.assert_allclose(val(gcx), gx.detach().numpy(), rtol=1e-10, atol=1e-10)
    cx.zero_grad(), cw.zero_grad()
    loss = ad.sum(gcx * gcx) + ad.sum(gcw * cw)
    backward(loss, core(np.array(1.0)))
    np.testing.assert_allclose(grad_of(cx), tx.grad.numpy(), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(grad_of(cw), tw.grad.numpy(), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(grad_of(cg), tg.grad.numpy(), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("xs,ws,with_bias", [((5, 3), (4, 3), True), ((2, 3, 5), (7, 5), False), ((4,), (2, 4), True),
                                             ((2, 1, 3, 6), (3, 6), True)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64", "complex128"])
def test_linear(xs, ws, with_bias, dtype):
    arrays = [rand(xs, dtype, 1), rand(ws, dtype, 2)] + ([rand((ws[0],), dtype, 3)] if with_bias else [])
    check_grads(lambda x, w, b=None: ad.linear(x, w, b if b is not None else ad_empty()),
                lambda x, w, b=None: F.linear(x, w, b), arrays, [dtype] * len(arrays))


ERRORS = [
    # channel mismatch, groups not dividing, kernel_size/out_channels disagreeing with the weight
    (lambda x, w, b: ad.conv2d(x, core(np.zeros((4, 3, 3, 3), np.float32)), b, 4, [3, 3], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], [0], 3, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 5, [3, 3], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 2], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], "full", 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], [1, 1, 1], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [0], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], [-1], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, core(np.zeros(3, np.float32)), 4, [3, 3], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], 1.5, 1, [1]), TypeError),
    (lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 3], [1], [0], True, [1]), TypeError),
    (lambda x, w, b: ad.conv2d(core(np.zeros((1, 2, 2, 2), np.float32)), w, b, 4, [3, 3], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv2d(ad.astype(x, 8), ad.astype(w, 8), ad_empty(), 4, [3, 3], [1], [0], 1, [1]), TypeError),
    (lambda x, w, b: ad.conv2d(x, ad.astype(w, 7), b, 4, [3, 3], [1], [0], 1, [1]), TypeError),
    (lambda x, w, b: ad.conv2d(ad.astype(x, 5), ad.astype(w, 5), ad_empty(), 4, [3, 3], [1], [0], 1, [1]), TypeError),
    (lambda x, w, b: ad.conv1d(x, w, b, 4, [3], [1], [0], 1, [1]), ValueError),
    (lambda x, w, b: ad.conv_transpose2d(x, core(np.zeros((2, 4, 3, 3), np.float32)), b, 4, [3, 3], [2], [0], 1, [1],
                                         [2]), ValueError),
    (lambda x, w, b: ad.linear(x, w, b), ValueError),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    fn, exc = ERRORS[case]
    x = core(np.zeros((1, 2, 5, 5), np.float32))
    w = core(np.zeros((4, 2, 3, 3), np.float32))
    b = core(np.zeros(4, np.float32))
    with pytest.raises(exc):
        fn(x, w, b)
