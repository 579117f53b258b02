"""Synchronised batch normalisation under mpirun: each rank normalises its own
slice of one batch; outputs, input gradients, summed weight and bias gradients
and running statistics must equal torch's BatchNorm1d on the whole batch.
Ranks with one sample and with an empty slice take part."""

import numpy as np
import pytest
import torch

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

C = 3
# (name, per-rank batch sizes for 2 and 4 ranks, trailing shape, affine)
CASES = [
    ("2d", {2: [1, 4], 4: [3, 1, 2, 5]}, (), True),
    ("3d", {2: [2, 3], 4: [0, 2, 1, 3]}, (5,), True),
    ("4d", {2: [2, 2], 4: [1, 2, 0, 2]}, (2, 3), False),
]
STEPS = 2

BODY = '''
import numpy as np
from pytorvane.distributed import CommController
from pytorvane.distributed.syncbatchnorm.syncnorm import SyncBatchNorm
from pytorvane.tensor import QTensor
C, CASES, STEPS = %r, %r, %r
comm = CommController("mpi")
r = {}
for name, sizes, tail, affine in CASES:
    sizes = sizes[SIZE]
    layer = SyncBatchNorm(comm, C, momentum=0.2, affine=affine, dtype=None)
    steps = []
    for step in range(STEPS):
        rng = np.random.default_rng(step)
        whole = rng.standard_normal((sum(sizes), C) + tuple(tail)) * 2 + 1
        weights = rng.standard_normal(whole.shape)
        start = sum(sizes[:RANK])
        mine = slice(start, start + sizes[RANK])
        x = QTensor(whole[mine], requires_grad=True)
        y = layer(x)
        (y * QTensor(weights[mine])).sum().backward()
        grads = [p.grad.to_numpy().copy() for p in (layer.gamma, layer.beta)] if affine else []
        if affine:
            for p in (layer.gamma, layer.beta):
                p.zero_grad()
        steps.append((y.to_numpy(), x.grad.to_numpy(), grads))
    layer.eval()
    x = QTensor(np.random.default_rng(9).standard_normal((1, C) + tuple(tail)))
    r[name] = (steps, layer.global_mean.to_numpy(), layer.global_variance.to_numpy(), layer(x).to_numpy())
save(r)
'''


def oracle(sizes, tail, affine):
    layer = torch.nn.BatchNorm1d(C, momentum=0.2, affine=affine).double()
    steps = []
    for step in range(STEPS):
        rng = np.random.default_rng(step)
        whole = rng.standard_normal((sum(sizes), C) + tuple(tail)) * 2 + 1
        weights = rng.standard_normal(whole.shape)
        x = torch.tensor(whole.reshape(sum(sizes), C, -1), requires_grad=True)
        y = layer(x)
        (y * torch.from_numpy(weights.reshape(x.shape))).sum().backward()
        grads = [p.grad.numpy().copy() for p in (layer.weight, layer.bias)] if affine else []
        layer.zero_grad()
        steps.append((y.detach().numpy().reshape(whole.shape), x.grad.numpy().reshape(whole.shape), grads))
    layer.eval()
    x = torch.from_numpy(np.random.default_rng(9).standard_normal((1, C) + tuple(tail)))
    evaluated = layer(x.reshape(1, C, -1)).detach().numpy().reshape(x.shape)
    return steps, layer.running_mean.numpy(), layer.running_var.numpy(), evaluated


@pytest.fixture(scope="module", params=[2, 4])
def job(request, tmp_path_factory):
    world = request.param
    results, _ = run_mpi(BODY % (C, CASES, STEPS), world, tmp_path_factory.mktemp(f"syncbn{world}"))
    return world, results


@pytest.mark.parametrize("name, sizes, tail, affine", CASES, ids=[case[0] for case in CASES])
def test_ranks_together_equal_one_process_on_the_whole_batch(job, name, sizes, tail, affine):
    world, results = job
    sizes = sizes[world]
    steps, running_mean, running_var, evaluated = oracle(sizes, tail, affine)
    close = dict(rtol=1e-5, atol=1e-6)  # float32 weight and buffers against a float64 oracle
    for step, (y, gx, grads) in enumerate(steps):
        for rank, r in enumerate(results):
            got_y, got_gx, _ = r[name][0][step]
            mine = slice(sum(sizes[:rank]), sum(sizes[:rank + 1]))
            assert got_y.shape == y[mine].shape and got_gx.shape == gx[mine].shape
            np.testing.assert_allclose(got_y, y[mine], **close)
            np.testing.assert_allclose(got_gx, gx[mine], **close)
        for k, grad in enumerate(grads):  # each rank's weight and bias gradient is its local share
            np.testing.assert_allclose(sum(r[name][0][step][2][k] for r in results), grad, **close)
    for r in results:
        np.testing.assert_allclose(r[name][1], running_mean, **close)
        np.testing.assert_allclose(r[name][2], running_var, **close)
        np.testing.assert_allclose(r[name][3], evaluated, **close)
