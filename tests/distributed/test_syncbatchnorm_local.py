"""Synchronised batch normalisation in one process: against torch's
BatchNorm1d and the package's own, the native statistics kernel against
numpy, the evaluation mode, the collectives made per pass, argument checks."""

import numpy as np
import pytest
import torch

from pytorvane import _core
from pytorvane.distributed.syncbatchnorm import syncnorm
from pytorvane.distributed.syncbatchnorm.syncnorm import BN_SYNC, SyncBatchNorm
from pytorvane.nn import BatchNorm1d
from pytorvane.tensor import QTensor, broadcast_to

RNG = np.random.default_rng(3)


class CountingComm:
    """A one-process controller that counts its collectives."""

    def __init__(self):
        self.calls = []

    def get_size(self):
        return 1

    def all_gather(self, t):
        self.calls.append(("all_gather", t.numel()))
        return t.reshape([1] + list(t.shape))

    def all_reduce(self, t, c_op):
        self.calls.append(("all_reduce", t.numel(), c_op))


def run(layer, x_np, weights):
    x = QTensor(x_np, requires_grad=True)
    y = layer(x)
    (y * QTensor(weights)).sum().backward()
    return y.to_numpy(), x.grad.to_numpy()


@pytest.mark.parametrize("shape", [(4, 3), (4, 3, 5), (2, 3, 2, 3)])
@pytest.mark.parametrize("affine", [True, False])
def test_one_process_equals_batch_norm(shape, affine):
    comm = CountingComm()
    sync = SyncBatchNorm(comm, 3, momentum=0.3, affine=affine)
    plain = BatchNorm1d(3, momentum=0.3, affine=affine)
    ref = torch.nn.BatchNorm1d(3, momentum=0.3, affine=affine).double()
    if affine:
        gamma, beta = RNG.uniform(0.5, 2, 3).astype(np.float32), RNG.standard_normal(3).astype(np.float32)
        np.array(sync.gamma.data, copy=False)[...] = gamma
        np.array(sync.beta.data, copy=False)[...] = beta
        with torch.no_grad():
            ref.weight.copy_(torch.from_numpy(gamma))
            ref.bias.copy_(torch.from_numpy(beta))
    for step in range(2):
        x_np = RNG.standard_normal(shape) * 3 + 2
        w = RNG.standard_normal(shape)
        y, gx = run(sync, x_np, w)
        xt = torch.tensor(x_np.reshape(shape[0], 3, -1), requires_grad=True)
        yt = ref(xt)
        (yt * torch.from_numpy(w.reshape(xt.shape))).sum().backward()
        np.testing.assert_allclose(y, yt.detach().numpy().reshape(shape), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(gx, xt.grad.numpy().reshape(shape), rtol=1e-5, atol=1e-6)
        if affine:
            np.testing.assert_allclose(sync.gamma.grad.to_numpy(), ref.weight.grad.numpy(), rtol=1e-5, atol=1e-5)
            np.testing.assert_allclose(sync.beta.grad.to_numpy(), ref.bias.grad.numpy(), rtol=1e-5, atol=1e-5)
        if len(shape) < 4:
            plain(QTensor(x_np))
    assert comm.calls == [("all_gather", 7), ("all_reduce", 6, "sum")] * 2
    np.testing.assert_allclose(sync.global_mean.to_numpy(), ref.running_mean.numpy(), rtol=1e-6)
    np.testing.assert_allclose(sync.global_variance.to_numpy(), ref.running_var.numpy(), rtol=1e-6)
    if len(shape) < 4:
        np.testing.assert_array_equal(sync.global_mean.to_numpy(), plain.global_mean.to_numpy())
        np.testing.assert_allclose(sync.global_variance.to_numpy(), plain.global_variance.to_numpy(), rtol=1e-6)


def test_evaluation_uses_the_running_statistics_without_collective():
    comm = CountingComm()
    sync, plain = SyncBatchNorm(comm, 3), BatchNorm1d(3)
    x = RNG.standard_normal((5, 3, 2))
    sync(QTensor(x))
    plain(QTensor(x))
    sync.eval()
    plain.eval()
    before = (sync.global_mean.to_numpy().copy(), sync.global_variance.to_numpy().copy())
    calls = list(comm.calls)
    for probe in (RNG.standard_normal((1, 3)), RNG.standard_normal((4, 3, 2))):  # one value per channel is fine
        q = QTensor(probe, requires_grad=True)
        y = sync(q)
        np.testing.assert_allclose(y.to_numpy(), plain(QTensor(probe)).to_numpy(), rtol=1e-6, atol=1e-6)
        y.sum().backward()
        assert q.grad.shape == list(probe.shape)
    assert comm.calls == calls
    np.testing.assert_array_equal(sync.global_mean.to_numpy(), before[0])
    np.testing.assert_array_equal(sync.global_variance.to_numpy(), before[1])
    sync.train()
    with pytest.raises(ValueError, match="^Expected more than 1 value per channel when training, got input size 1$"):
        sync(QTensor(RNG.standard_normal((1, 3))))
    assert comm.calls == calls


@pytest.mark.parametrize("counts, dtype", [([6, 2], np.float32), ([5, 1, 3], np.float64), ([4], np.float64)])
def test_statistics_kernel_against_numpy(counts, dtype):
    c, eps, momentum = 4, 1e-5, 0.25
    parts = [RNG.standard_normal((n, c)) * (k + 1) + k for k, n in enumerate(counts)]
    whole = np.concatenate(parts)
    mean_all = np.stack([p.mean(0) for p in parts]).astype(dtype)
    invstd_all = np.stack([1 / np.sqrt(p.var(0) + eps) for p in parts]).astype(dtype)
    running_mean, running_var = np.full(c, 0.5, np.float32), np.full(c, 2.0, np.float32)
    rm, rv = _core.Tensor(running_mean), _core.Tensor(running_var)
    mean, invstd = _core.torvane.batchscale_gather_stats_with_counts(
        _core.Tensor(whole.reshape(-1, c, 1).astype(dtype)), _core.Tensor(mean_all), _core.Tensor(invstd_all), rm, rv,
        momentum, eps, _core.Tensor(np.array(counts, np.float32)))
    tol = dict(rtol=1e-5 if dtype == np.float32 else 1e-10)
    np.testing.assert_allclose(np.array(mean), whole.mean(0), **tol)
    np.testing.assert_allclose(np.array(invstd), 1 / np.sqrt(whole.var(0) + eps), **tol)
    assert np.array(mean).dtype == dtype
    np.testing.assert_allclose(np.array(rm), 0.75 * 0.5 + 0.25 * whole.mean(0), rtol=1e-5)
    np.testing.assert_allclose(np.array(rv), 0.75 * 2.0 + 0.25 * whole.var(0, ddof=1), rtol=1e-5)
    with pytest.raises(ValueError, match="counts must hold"):
        _core.torvane.batchscale_gather_stats_with_counts(
            _core.Tensor(whole.reshape(-1, c, 1)), _core.Tensor(mean_all), _core.Tensor(invstd_all), rm, rv,
            momentum, eps, _core.Tensor(np.ones(len(counts) + 1)))


def test_backward_pieces():
    comm = CountingComm()
    x = QTensor(RNG.standard_normal((3, 2, 4)))
    dy = QTensor(RNG.standard_normal((3, 2, 4)))
    mean, invstd = QTensor(x.to_numpy().mean((0, 2))), QTensor(1 / x.to_numpy().std((0, 2)))
    weight, count = QTensor(np.ones(2, np.float32)), QTensor(np.array([[12.0]]))
    helper = BN_SYNC(comm)
    assert syncnorm._backward(helper, dy, x, mean, invstd, None, None, count, 1) is None
    assert helper.sum_dy_flag is True and syncnorm._backward(helper, dy, x, mean, invstd, weight, None, count, 3) is None
    assert comm.calls == []
    gx = syncnorm._backward(helper, dy, x, mean, invstd, weight, None, count, 0)
    assert comm.calls == [("all_reduce", 4, "sum")] and np.array(gx).dtype == np.float64
    empty = QTensor(np.zeros((0, 2, 4)))
    helper = BN_SYNC(comm)
    got = [syncnorm._backward(helper, empty, empty, mean, invstd, weight, weight, count, k) for k in (1, 2, 0)]
    assert [np.array(g).shape for g in got] == [(2,), (2,), (0, 2, 4)] and not np.array(got[0]).any()
    assert comm.calls[-1] == ("all_reduce", 4, "sum") and helper.sum_dy_flag is False


@pytest.mark.parametrize("shape", [(6, 5), (3, 4, 7), (2, 3, 130), (0, 3, 4), (4, 2, 0)], ids=str)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("affine", [True, False])
def test_backward_kernels_against_torch(shape, dtype, affine):
    # one process: the sums and the input gradient are those of batch norm's own backward
    x_np, dy_np = RNG.standard_normal(shape).astype(dtype) * 2 + 1, RNG.standard_normal(shape).astype(dtype)
    c, eps = shape[1], 1e-5
    w_np = RNG.uniform(0.5, 2, c).astype(dtype)
    xt = torch.tensor(x_np, requires_grad=True)
    axes = [0] + list(range(2, len(shape)))
    count = x_np.size // c
    if count:
        mean, var = xt.detach().mean(axes), xt.detach().var(axes, unbiased=False)
    else:  # no values: any statistics do
        mean, var = torch.zeros(c, dtype=xt.dtype), torch.ones(c, dtype=xt.dtype)
    invstd = 1 / torch.sqrt(var + eps)
    x, dy, m = _core.Tensor(x_np), _core.Tensor(dy_np), _core.Tensor(mean.numpy())
    sum_dy, sum_dy_xmu = _core.torvane.batchscale_backward_reduce(dy, x, m)
    tol = dict(rtol=2e-4, atol=2e-4) if dtype == np.float32 else dict(rtol=1e-10, atol=1e-10)
    xmu = x_np - mean.numpy().reshape([1, c] + [1] * (len(shape) - 2))
    np.testing.assert_allclose(np.array(sum_dy), dy_np.sum(tuple(axes)), **tol)
    np.testing.assert_allclose(np.array(sum_dy_xmu), (dy_np * xmu).sum(tuple(axes)), **tol)
    assert np.array(sum_dy).dtype == dtype
    if count < 2:
        return
    weight = _core.Tensor(w_np) if affine else _core.Tensor()
    gx = _core.torvane.batchscale_backward_elemt(dy, x, m, _core.Tensor(invstd.numpy()), weight, sum_dy, sum_dy_xmu,
                                                 1.0 / count)
    wt = torch.tensor(w_np) if affine else None
    torch.nn.functional.batch_norm(xt, None, None, wt, None, True, 0.1, eps).backward(torch.tensor(dy_np))
    assert np.array(gx).dtype == dtype
    np.testing.assert_allclose(np.array(gx), xt.grad.numpy(), **tol)


@pytest.mark.parametrize("shape, gshape", [((3, 4, 130), (1, 1, 1)), ((3, 4, 130), (3, 4, 1)),
                                           ((2, 3, 2, 40), (2, 1, 1, 1)), ((3, 4, 7), (1, 4, 1))], ids=str)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_backward_kernels_take_an_expanded_gradient(shape, gshape, dtype):
    # a gradient constant along the runs (stride 0 there) is read in place: the same sums and input gradient
    x_np = RNG.standard_normal(shape).astype(dtype) * 2 + 1
    small = RNG.standard_normal(gshape).astype(dtype)
    dy_np = np.ascontiguousarray(np.broadcast_to(small, shape))
    dy = broadcast_to(QTensor(small), shape).data
    assert not dy.is_contiguous()
    c, axes = shape[1], (0,) + tuple(range(2, len(shape)))
    mean_np = x_np.mean(axes)
    xmu = x_np - mean_np.reshape([1, c] + [1] * (len(shape) - 2))
    x, m, w = _core.Tensor(x_np), _core.Tensor(mean_np), _core.Tensor(RNG.uniform(0.5, 2, c).astype(dtype))
    invstd = _core.Tensor((1 / np.sqrt(x_np.var(axes) + 1e-5)).astype(dtype))
    sum_dy, sum_dy_xmu = _core.torvane.batchscale_backward_reduce(dy, x, m)
    tol = dict(rtol=2e-4, atol=2e-4) if dtype == np.float32 else dict(rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(np.array(sum_dy), dy_np.sum(axes), **tol)
    np.testing.assert_allclose(np.array(sum_dy_xmu), (dy_np * xmu).sum(axes), **tol)
    count = x_np.size // c
    gx = _core.torvane.batchscale_backward_elemt(dy, x, m, invstd, w, sum_dy, sum_dy_xmu, 1.0 / count)
    dense = _core.torvane.batchscale_backward_elemt(_core.Tensor(dy_np), x, m, invstd, w, sum_dy, sum_dy_xmu,
                                                    1.0 / count)
    np.testing.assert_allclose(np.array(gx), np.array(dense), **tol)
    assert np.array(gx).dtype == dtype


@pytest.mark.parametrize("shape", [(4, 3, 100), (2, 3, 2, 3)], ids=str)
def test_sum_seed_gradient_against_torch(shape):
    # y.sum() seeds an expanded gradient; the input gradient stays torch's (zero up to rounding), gamma's too
    x_np = RNG.standard_normal(shape) * 3 + 2
    layer = SyncBatchNorm(CountingComm(), 3)
    x = QTensor(x_np, requires_grad=True)
    layer(x).sum().backward()
    xt = torch.tensor(x_np.reshape(shape[0], 3, -1), requires_grad=True)
    ref = torch.nn.BatchNorm1d(3).double()
    ref(xt).sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), xt.grad.numpy().reshape(shape), atol=1e-6)
    np.testing.assert_allclose(layer.gamma.grad.to_numpy(), ref.weight.grad.numpy(), atol=1e-4)
    np.testing.assert_allclose(layer.beta.grad.to_numpy(), ref.bias.grad.numpy(), rtol=1e-6)


@pytest.mark.parametrize("shape", [(6, 5), (3, 4, 7), (2, 3, 130)], ids=str)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("affine", ["both", "weight", "bias", "none"])
def test_forward_kernels_against_torch(shape, dtype, affine):
    x_np = (RNG.standard_normal(shape) * 3 + 5).astype(dtype)
    c, eps = shape[1], 1e-5
    w_np, b_np = RNG.uniform(0.5, 2, c).astype(dtype), RNG.standard_normal(c).astype(dtype)
    axes = tuple([0] + list(range(2, len(shape))))
    mean, invstd = _core.torvane.batchscale_stats(_core.Tensor(x_np), eps)
    tol = dict(rtol=1e-5, atol=1e-5) if dtype == np.float32 else dict(rtol=1e-11, atol=1e-11)
    assert np.array(mean).dtype == dtype and np.array(invstd).dtype == dtype
    np.testing.assert_allclose(np.array(mean), x_np.mean(axes, dtype=np.float64), **tol)
    np.testing.assert_allclose(np.array(invstd), 1 / np.sqrt(x_np.var(axes, dtype=np.float64) + eps), **tol)
    w = _core.Tensor(w_np) if affine in ("both", "weight") else _core.Tensor()
    b = _core.Tensor(b_np) if affine in ("both", "bias") else _core.Tensor()
    y = _core.torvane.batchscale_elemt(_core.Tensor(x_np), w, b, mean, invstd)
    ref = torch.nn.functional.batch_norm(
        torch.tensor(x_np), torch.tensor(np.array(mean)), 1 / torch.tensor(np.array(invstd)) ** 2 - eps,
        torch.tensor(w_np) if affine in ("both", "weight") else None,
        torch.tensor(b_np) if affine in ("both", "bias") else None, False, 0.1, eps)
    np.testing.assert_allclose(np.array(y), ref.numpy(), **tol)


def test_backward_kernels_refuse_mismatched_operands():
    x = _core.Tensor(np.ones((2, 3, 4)))
    with pytest.raises(ValueError, match="one shape"):
        _core.torvane.batchscale_backward_reduce(_core.Tensor(np.ones((2, 3, 5))), x, _core.Tensor(np.zeros(3)))
    with pytest.raises(ValueError, match="3 elements"):
        _core.torvane.batchscale_backward_reduce(x, x, _core.Tensor(np.zeros(4)))
    with pytest.raises(TypeError, match="one dtype"):
        _core.torvane.batchscale_backward_reduce(_core.Tensor(np.ones((2, 3, 4), np.float32)), x,
                                                 _core.Tensor(np.zeros(3)))
    with pytest.raises(ValueError, match="no values per channel"):
        _core.torvane.batchscale_stats(_core.Tensor(np.ones((0, 3, 4))), 1e-5)
    v = _core.Tensor(np.ones(3))
    with pytest.raises(ValueError, match="weight must have 3"):
        _core.torvane.batchscale_backward_elemt(x, x, v, v, _core.Tensor(np.ones(2)), v, v, 0.5)


def test_constructor_arguments():
    layer = SyncBatchNorm(None, 3.7, momentum=1, epsilon=1, affine=0, name="sbn")
    assert (layer.channel_num, layer.momentum, layer.epsilon, layer.affine, layer.world_size) == (3, 1.0, 1.0, False,
                                                                                                 1)
    assert layer.gamma is None and layer.name == "sbn" and layer.comm_controller is None
    for kwargs, text in [(dict(channel_num="3"), "Argument 'channel_num' has incorrect type (expected int, got str)"),
                         (dict(channel_num=3, name=None), "Argument 'name' has incorrect type (expected str, got NoneType)")]:
        with pytest.raises(TypeError) as info:
            SyncBatchNorm(None, **kwargs)
        assert str(info.value) == text
    with pytest.raises(TypeError):
        SyncBatchNorm(None)
