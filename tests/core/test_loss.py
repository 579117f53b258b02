"""Losses (target first) against torch.nn.functional with its default mean
reduction: values, gradients w.r.t. output (and float targets), ignored
classes, label smoothing, error paths."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from helpers import ad, check_grads, core, rand, tt, tval, val


@pytest.mark.parametrize("shape", [(), (5,), (3, 4), (2, 3, 4), (300, 400)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_mse_loss(shape, dtype):
    check_grads(
        lambda t, o: ad.mse_loss(t, o), lambda t, o: F.mse_loss(o, t), [rand(shape, dtype, 1), rand(shape, dtype, 2)],
        [dtype, dtype],
    )


@pytest.mark.parametrize("shape", [(6,), (3, 4), (200, 300)], ids=str)
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_bce_loss(shape, dtype):
    rng = np.random.default_rng(3)
    t = rng.random(shape).astype(dtype)
    o = rng.uniform(0.02, 0.98, shape).astype(dtype)
    check_grads(
        lambda t, o: ad.bce_loss(t, o), lambda t, o: F.binary_cross_entropy(o, t), [t, o], [dtype, dtype]
    )


def test_bce_loss_clamps_logs_at_saturated_outputs():
    t, o = np.array([1.0, 0.0, 1.0, 0.0]), np.array([0.0, 1.0, 1.0, 0.0])
    out = ad.bce_loss(core(t), core(o))
    np.testing.assert_allclose(val(out), tval(F.binary_cross_entropy(tt(o), tt(t))))
    with pytest.raises(ValueError, match=r"\[0, 1\]"):
        ad.bce_loss(core(t), core(np.array([0.5, 1.5, 0.1, 0.2])))


@pytest.mark.parametrize(
    "oshape,tshape", [((4, 5), (4,)), ((5,), ()), ((2, 3, 4), (2, 4)), ((2, 3, 2, 2), (2, 2, 2))], ids=str
)
@pytest.mark.parametrize("tdtype", ["int64", "int32", "uint8"])
def test_nll_loss(oshape, tshape, tdtype):
    c = oshape[0] if len(oshape) == 1 else oshape[1]
    target = np.random.default_rng(4).integers(0, c, size=tshape)
    logp = torch.log_softmax(tt(rand(oshape, "float64", 5)), 0 if len(oshape) == 1 else 1).numpy()
    tc = core(target, tdtype)
    check_grads(lambda o: ad.nll_loss(tc, o), lambda o: F.nll_loss(o, torch.tensor(target)), [logp], ["float64"])


def test_nll_loss_ignores_minus_100():
    target = np.array([1, -100, 2, -100])
    check_grads(
        lambda o: ad.nll_loss(core(target), o),
        lambda o: F.nll_loss(o, torch.tensor(target)),
        [rand((4, 3), "float32", 6)],
        ["float32"],
    )


def torch_sce(target, logits, smoothing=0.0):
    # torch's cross_entropy takes classes on axis 1; this loss on the last axis
    if logits.dim() == 1:
        return F.cross_entropy(logits, target, label_smoothing=smoothing)
    target = target.movedim(-1, 1) if target.is_floating_point() else target
    return F.cross_entropy(logits.movedim(-1, 1), target, label_smoothing=smoothing)


SCE_SHAPES = [(4, 7), (7,), (2, 3, 5), (16, 32000)]


@pytest.mark.parametrize("shape", SCE_SHAPES, ids=str)
@pytest.mark.parametrize("smoothing", [None, 0.0, 0.1])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_sce_loss_class_targets(shape, smoothing, dtype):
    target = np.random.default_rng(7).integers(0, shape[-1], size=shape[:-1])
    tc, tt_ = core(target), torch.tensor(target)
    core_fn = (lambda o: ad.sce_loss(tc, o)) if smoothing is None else (lambda o: ad.sce_loss(tc, o, smoothing))
    check_grads(core_fn, lambda o: torch_sce(tt_, o, smoothing or 0.0), [3 * rand(shape, dtype, 8)], [dtype])


@pytest.mark.parametrize("smoothing", [0.0, 0.25])
def test_sce_loss_probability_targets(smoothing):
    p = torch.softmax(tt(rand((5, 6), "float64", 9)), -1).numpy()
    check_grads(
        lambda t, o: ad.sce_loss(t, o, smoothing),
        lambda t, o: torch_sce(t, o, smoothing),
        [p, rand((5, 6), "float64", 10)],
        ["float64", "float64"],
    )


def test_sce_loss_ignored_classes_and_large_logits():
    target = np.array([2, -100, 0])
    logits = np.array([[1000.0, 0.0, -1000.0], [5.0, 1.0, 0.0], [-3.0, 2.0, 700.0]])
    check_grads(
        lambda o: ad.sce_loss(core(target), o, 0.1),
        lambda o: torch_sce(torch.tensor(target), o, 0.1),
        [logits],
        ["float64"],
    )


def test_sce_loss_bfloat16():
    x = rand((4, 10), "bfloat16", 11)
    target = np.array([1, 2, 3, 9])
    out = ad.sce_loss(core(target), core(x, "bfloat16"))
    assert str(out.dtype) == "bfloat16"
    ref = F.cross_entropy(tt(x, "bfloat16").float(), torch.tensor(target))
    np.testing.assert_allclose(val(out), ref.item(), rtol=2e-2)


@pytest.mark.parametrize(
    "fn,exc",
    [
        (lambda: ad.mse_loss(core(np.ones(3)), core(np.ones(4))), ValueError),
        (lambda: ad.mse_loss(core(np.ones(3)), core(np.ones(3, np.int64))), TypeError),
        (lambda: ad.nll_loss(core(np.array([3])), core(np.zeros((1, 3)))), IndexError),
        (lambda: ad.nll_loss(core(np.array([0.0])), core(np.zeros((1, 3)))), TypeError),
        (lambda: ad.nll_loss(core(np.array([0, 1])), core(np.zeros((1, 3)))), ValueError),
        (lambda: ad.sce_loss(core(np.array([0, 5])), core(np.zeros((2, 5)))), IndexError),
        (lambda: ad.sce_loss(core(np.array([0, 1])), core(np.zeros((3, 5)))), ValueError),
        (lambda: ad.sce_loss(core(np.array([0, 1])), core(np.zeros((2, 5))), 1.5), ValueError),
        (lambda: ad.sce_loss(core(np.array([0, 1])), core(np.zeros((2, 5))), True), TypeError),
    ],
)
def test_loss_errors(fn, exc):
    with pytest.raises(exc):
        fn()
