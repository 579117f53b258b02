"""Normalisation kernels (batchscale, grpnorm, lnorm, rmsscale) against
torch.nn.functional: values, gradients of input/gamma/beta, absent (empty)
parameters, running statistics over several training steps, error paths."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import _core, ad, backward, check_grads, core, grad_of, rand, tol, tt, tval, val


def empty():
    """The core's sentinel for a term not given (no gamma, beta or running statistics)."""
    return _core.Tensor()


# ---- layer norm -----------------------------------------------------------------------

LN_CASES = [
    ((4, 5), [5]),
    ((2, 3, 4), [3, 4]),
    ((2, 3, 4), [2, 3, 4]),
    ((7,), [7]),
    ((0, 5), [5]),
    ((64, 512), [512]),  # several threads
    ((2048, 48), [48]),  # threads over rows, parameter sums flushed in blocks
    ((3, 40000), [40000]),  # few long rows: threads over columns
    ((2, 0, 3), [0, 3]),
]


@pytest.mark.parametrize("shape,nshape", LN_CASES, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_lnorm_with_parameters(shape, nshape, dtype):
    x, g, b = rand(shape, dtype, 1), rand(nshape, dtype, 2), rand(nshape, dtype, 3)
    # d gamma and d beta of float32 sum thousands of rows: each side carries a
    # few 1e-5 of rounding (both measured against float64), and how much
    # depends on the thread count, so the bound grows with the summed rows.
    rows = int(np.prod(shape[: len(shape) - len(nshape)]))
    atol = 1e-5 * max(1.0, rows / 256) if dtype == "float32" else None
    check_grads(
        lambda x, g, b: ad.lnorm(x, g, b, nshape, 1e-5),
        lambda x, g, b: F.layer_norm(x, nshape, g, b, 1e-5),
        [x, g, b],
        [dtype] * 3,
        atol=atol,
    )


@pytest.mark.parametrize("which", ["none", "gamma", "beta"])
def test_lnorm_absent_parameters(which):
    x, p = rand((3, 6), "float64", 1), rand((6,), "float64", 2)
    gc = core(p, requires_grad=True) if which == "gamma" else empty()
    bc = core(p, requires_grad=True) if which == "beta" else empty()
    gt = tt(p, requires_grad=True) if which == "gamma" else None
    bt = tt(p, requires_grad=True) if which == "beta" else None
    check_grads(
        lambda x: ad.lnorm(x, gc, bc, (6,), 1e-5), lambda x: F.layer_norm(x, (6,), gt, bt, 1e-5), [x], ["float64"]
    )


@pytest.mark.parametrize("which", ["gamma", "beta"])
@pytest.mark.parametrize("shape", [(5, 7), (300, 257)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_lnorm_lone_parameter_gradients(which, shape, dtype):
    # one parameter given: its gradient comes from the same pass as dx, with or without weights
    n = shape[-1]
    fns = {
        "gamma": (lambda x, p: ad.lnorm(x, p, empty(), (n,), 1e-5), lambda x, p: F.layer_norm(x, (n,), p, None, 1e-5)),
        "beta": (lambda x, p: ad.lnorm(x, empty(), p, (n,), 1e-5), lambda x, p: F.layer_norm(x, (n,), None, p, 1e-5)),
    }[which]
    atol = 1e-5 * max(1.0, shape[0] / 256) if dtype == "float32" else None
    check_grads(*fns, [rand(shape, dtype, 1), rand((n,), dtype, 2)], [dtype] * 2, atol=atol)


def test_lnorm_noncontiguous_and_offset_input():
    a = rand((6, 5), "float64", 4)
    x = ad.transpose(core(a), 0, 1)  # [5, 6] strided view
    out = ad.lnorm(x, empty(), empty(), [6], 1e-5)
    np.testing.assert_allclose(val(out), tval(F.layer_norm(tt(a).T, [6])), rtol=1e-10, atol=1e-10)


def test_lnorm_float64_far_from_zero():
    # shifted sums keep the variance of values around 1e8 exact
    a = 1e8 + rand((4, 32), "float64", 5)
    out = ad.lnorm(core(a), empty(), empty(), [32], 1e-5)
    np.testing.assert_allclose(val(out), tval(F.layer_norm(tt(a), [32])), rtol=1e-6, atol=1e-6)


def test_lnorm_bfloat16():
    a, g = rand((8, 16), "bfloat16", 1), rand((16,), "bfloat16", 2)
    out = ad.lnorm(core(a, "bfloat16"), core(g, "bfloat16"), empty(), [16], 1e-5)
    assert str(out.dtype) == "bfloat16"
    ref = F.layer_norm(tt(a, "bfloat16"), [16], tt(g, "bfloat16"))
    np.testing.assert_allclose(val(out), tval(ref), **tol("bfloat16"))


@pytest.mark.parametrize("kind", ["lnorm", "rmsscale", "grpnorm", "batchscale"])
def test_norm_backward_bfloat16(kind):
    # bfloat16 runs the backward passes through float: against torch in float32 from the same values
    shape = (6, 8, 5) if kind == "grpnorm" else (12, 40)
    x, g = rand(shape, "bfloat16", 1), rand((shape[1],) if kind == "grpnorm" else shape[-1:], "bfloat16", 2)
    ours = {"lnorm": lambda x, g: ad.lnorm(x, g, g, [40], 1e-5), "rmsscale": lambda x, g: ad.rmsscale(x, g, 1e-6),
            "grpnorm": lambda x, g: ad.grpnorm(x, g, g, 4, 1e-5),
            "batchscale": lambda x, g: ad.batchscale(x, g, g, empty(), empty(), True, 0.1, 1e-5)}[kind]
    theirs = {"lnorm": lambda x, g: F.layer_norm(x, [40], g, g, 1e-5), "rmsscale": lambda x, g: F.rms_norm(x, [40], g, 1e-6),
              "grpnorm": lambda x, g: F.group_norm(x, 4, g, g, 1e-5),
              "batchscale": lambda x, g: F.batch_norm(x, None, None, g, g, True, 0.1, 1e-5)}[kind]
    cx, cg = core(x, "bfloat16", requires_grad=True), core(g, "bfloat16", requires_grad=True)
    tx, tg = tt(x, "float32", requires_grad=True), tt(g, "float32", requires_grad=True)
    seed = rand(shape, "bfloat16", 3)
    backward(ours(cx, cg), core(seed, "bfloat16"))
    theirs(tx, tg).backward(tt(seed, "float32"))
    np.testing.assert_allclose(grad_of(cx).astype(np.float32), tval(tx.grad), rtol=5e-2, atol=5e-2)
    np.testing.assert_allclose(grad_of(cg).astype(np.float32), tval(tg.grad), rtol=5e-2, atol=2e-1)


@pytest.mark.parametrize(
    "shape,nshape,gshape",
    [((3, 4), [5], (5,)), ((3, 4), [3, 5], (3, 5)), ((3, 4), [4], (3,)), ((3, 4), [], (0,))],
    ids=str,
)
def test_lnorm_errors(shape, nshape, gshape):
    with pytest.raises(ValueError):
        ad.lnorm(core(rand(shape, "float32")), core(np.ones(gshape, np.float32)), empty(), nshape, 1e-5)


def test_norms_refuse_integer_input():
    with pytest.raises(TypeError):
        ad.lnorm(core(np.ones((2, 3), np.int64)), empty(), empty(), [3], 1e-5)
    with pytest.raises(TypeError):
        ad.rmsscale(core(np.ones((2, 3), np.int32)), empty(), 1e-5)


# ---- RMS norm -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,gshape",
    [((4, 12), (3, 4)), ((4, 12), (12,)), ((2, 3, 8), (8,)), ((5, 7), None), ((64, 512), (512,)),
     ((3, 40000), (40000,))],
    ids=str,
)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_rmsscale(shape, gshape, dtype):
    x = rand(shape, dtype, 1)
    n = shape[-1]
    if gshape is None:
        check_grads(
            lambda x: ad.rmsscale(x, empty(), 1e-6), lambda x: F.rms_norm(x, [n], None, 1e-6), [x], [dtype]
        )
        return
    g = rand(gshape, dtype, 2)
    check_grads(
        lambda x, g: ad.rmsscale(x, g, 1e-6),
        lambda x, g: F.rms_norm(x, [n], g.reshape(n), 1e-6),
        [x, g],
        [dtype, dtype],
    )


def test_rmsscale_gamma_count_mismatch():
    with pytest.raises(ValueError, match="12 elements"):
        ad.rmsscale(core(rand((2, 12), "float32")), core(np.ones(5, np.float32)), 1e-6)


# ---- group norm ------------------------------------------------------------------------------

GN_CASES = [((2, 6, 3, 3), 3), ((2, 6, 3, 3), 1), ((2, 6, 3, 3), 6), ((3, 4), 2), ((2, 4, 5), 4), ((1, 8, 1), 2),
            ((0, 4, 3), 2), ((2, 4, 0), 2), ((6, 64, 9, 11), 32)]


@pytest.mark.parametrize("shape,groups", GN_CASES, ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_grpnorm(shape, groups, dtype):
    c = shape[1]
    x, g, b = rand(shape, dtype, 1), rand((c,), dtype, 2), rand((c,), dtype, 3)
    check_grads(
        lambda x, g, b: ad.grpnorm(x, g, b, groups, 1e-5),
        lambda x, g, b: F.group_norm(x, groups, g, b, 1e-5),
        [x, g, b],
        [dtype] * 3,
    )


def test_grpnorm_without_parameters_and_large():
    x = rand((4, 64, 14, 14), "float32", 1)
    check_grads(
        lambda x: ad.grpnorm(x, empty(), empty(), 8, 1e-5), lambda x: F.group_norm(x, 8, eps=1e-5), [x], ["float32"]
    )


@pytest.mark.parametrize("groups", [0, 4, -1])
def test_grpnorm_bad_groups(groups):
    with pytest.raises(ValueError):
        ad.grpnorm(core(rand((2, 6, 2), "float32")), empty(), empty(), groups, 1e-5)


# ---- batch norm ------------------------------------------------------------------------------

BN_SHAPES = [
    (4, 3, 5, 5),
    (8, 6),
    (2, 4, 7),
    (32, 8, 16, 16),  # long runs: channel by channel
    # (N, C) and short-run (N, C, L) data go sample by sample
    (2, 517),
    (3, 1),
    (3, 3),
    (2, 1, 5),
    (3, 517, 2),
    (300, 517),  # per-channel sums over several blocks of samples
    (200, 33, 21),
]


@pytest.mark.parametrize("shape", BN_SHAPES, ids=str)
@pytest.mark.parametrize("train", [True, False])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_batchscale_values_and_grads(shape, train, dtype):
    c = shape[1]
    x, g, b = rand(shape, dtype, 1), rand((c,), dtype, 2), rand((c,), dtype, 3)
    rm, rv = rand((c,), dtype, 4), 0.5 + rand((c,), dtype, 5) ** 2
    crm, crv, trm, trv = core(rm.copy()), core(rv.copy()), tt(rm.copy()), tt(rv.copy())
    # Two samples: a channel whose two values nearly agree magnifies their
    # float32 rounding (to 3e-5 against float64 at (2, 517), ours and torch's alike).
    loose = dict(rtol=1e-4, atol=1e-4) if dtype == "float32" and train and shape[0] == 2 else {}
    check_grads(
        lambda x, g, b: ad.batchscale(x, g, b, crm, crv, train, 0.1, 1e-5),
        lambda x, g, b: F.batch_norm(x, trm, trv, g, b, train, 0.1, 1e-5),
        [x, g, b],
        [dtype] * 3,
        **loose,
    )
    np.testing.assert_allclose(val(crm), trm.numpy(), **tol(dtype))
    np.testing.assert_allclose(val(crv), trv.numpy(), **tol(dtype))
    if not train:  # evaluation leaves the running statistics alone
        np.testing.assert_array_equal(val(crm), rm)
        np.testing.assert_array_equal(val(crv), rv)


@pytest.mark.parametrize("momentum", [0.1, 0.5, 1])
def test_batchscale_running_statistics_over_steps(momentum):
    c = 5
    crm, crv = core(np.zeros(c, np.float32)), core(np.ones(c, np.float32))
    trm, trv = torch.zeros(c), torch.ones(c)
    for step in range(4):
        x = rand((6, c, 3, 2), "float32", 10 + step) * (step + 1) + step
        out = ad.batchscale(core(x), empty(), empty(), crm, crv, True, momentum, 1e-5)
        ref = F.batch_norm(tt(x), trm, trv, None, None, True, momentum, 1e-5)
        np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(val(crm), trm.numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(val(crv), trv.numpy(), rtol=1e-5, atol=1e-6)
    # evaluation with the accumulated statistics
    x = rand((3, c, 2, 2), "float32", 99)
    out = ad.batchscale(core(x), empty(), empty(), crm, crv, False, momentum, 1e-5)
    ref = F.batch_norm(tt(x), trm, trv, None, None, False, momentum, 1e-5)
    np.testing.assert_allclose(val(out), ref.numpy(), rtol=1e-5, atol=1e-5)


def test_batchscale_updates_a_strided_running_buffer_in_place():
    buf = core(np.zeros((4, 2), np.float64))
    rm = ad.select_1dim(buf, 1, 0)  # a view with stride 2
    rv = core(np.ones(4))
    x = rand((5, 4), "float64", 1)
    ad.batchscale(core(x), empty(), empty(), rm, rv, True, 0.25, 1e-5)
    np.testing.assert_allclose(val(buf)[:, 0], 0.25 * x.mean(0), rtol=1e-12)
    np.testing.assert_array_equal(val(buf)[:, 1], 0)


def test_batchscale_training_without_running_statistics():
    x = rand((4, 3, 2), "float64", 1)
    check_grads(
        lambda x: ad.batchscale(x, empty(), empty(), empty(), empty(), True, 0.1, 1e-5),
        lambda x: F.batch_norm(x, None, None, None, None, True, 0.1, 1e-5),
        [x],
        ["float64"],
    )


def test_batchscale_errors():
    c = core(np.zeros(3, np.float32))
    with pytest.raises(ValueError, match="more than 1 value"):
        ad.batchscale(core(rand((1, 3), "float32")), empty(), empty(), c, c, True, 0.1, 1e-5)
    with pytest.raises(ValueError, match="running statistics"):
        ad.batchscale(core(rand((2, 3), "float32")), empty(), empty(), empty(), empty(), False, 0.1, 1e-5)
    with pytest.raises(ValueError, match="gamma"):
        ad.batchscale(core(rand((2, 3), "float32")), core(np.ones(4, np.float32)), empty(), c, c, True, 0.1, 1e-5)
    with pytest.raises(TypeError):
        ad.batchscale(core(rand((2, 3), "float32")), empty(), empty(), c, c, True, True, 1e-5)


def test_second_derivative_is_refused():
    x = core(rand((3, 4), "float64"), requires_grad=True)
    out = ad.sum(ad.lnorm(x, empty(), empty(), [4], 1e-5))
    with pytest.raises(NotImplementedError, match="second derivatives"):
        ad.backward([out], [core(np.array(1.0))], False, True, [])
