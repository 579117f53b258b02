"""Data-parallel training under mpirun: every rank trains on its own shard and
must end with the gradients of one process trained on the whole batch (torch
autograd as the oracle); the flat gradient buffer, the data split and the
distributed sampler across real ranks."""

import numpy as np
import pytest
import torch

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

SHARD = 3  # samples per rank
SIZES = (5, 7, 4)  # the MLP's widths
STEPS = 2
LR = 0.1

BODY = '''
import numpy as np
import pytorvane.tensor as T
from pytorvane.distributed import CommController
from pytorvane.distributed.dp.dp import DataParallelLayer
from pytorvane.distributed import grad_sync
from pytorvane.distributed.dataslicer import split_data
from pytorvane.distributed.shard_sampler import DistributedSampler
from pytorvane.nn import Linear, Module

SHARD, SIZES, STEPS, LR = %r, %r, %r, %r
comm = CommController("mpi")
r = {}

class MLP(Module):
    def __init__(self):
        super().__init__()
        self.l1 = Linear(SIZES[0], SIZES[1])
        self.l2 = Linear(SIZES[1], SIZES[2])

    def forward(self, x):
        return self.l2(T.tanh(self.l1(x)))

def init(model):
    rng = np.random.default_rng(7)  # the same start on every rank
    for p in model.parameters():
        host(p)[...] = rng.standard_normal(p.shape)
    return model

def host(t):
    # the parameter's own storage: its core tensor keeps the gradient hooks
    return np.array(t.data, copy=False)

batch = np.random.default_rng(11).standard_normal((SHARD * SIZE, SIZES[0])).astype(np.float32)
mine, _ = split_data(batch, batch)

# per-parameter hooks, and the bucketed reducer with caps that put the
# parameters into several buckets (first cap: one bias; later: one weight)
for mode, kwargs in [("hooks", {}), ("bucket", dict(use_bucket_cpp_allreduce=True, bucket_bytes_cap=4 * 35,
                                                   first_bucket_bytes_cap=4 * 4))]:
    model = init(MLP())
    wrapper = DataParallelLayer(comm, model, **kwargs)
    grads = []
    for step in range(STEPS):
        for p in model.parameters():
            p.zero_grad()
        y = wrapper(T.QTensor(mine))
        (y * y).sum().backward()
        wrapper.finalize_backward()
        grads.append([p.grad.to_numpy().copy() for p in model.parameters()])
        for p in model.parameters():
            host(p)[...] -= LR * p.grad.to_numpy()
    r[mode] = grads
    if mode == "bucket":
        r["buckets"] = wrapper._reducer.bucket_indices

# flat buffer, reduced in chunks of 4 elements (bias of 4 = one full chunk)
grad_sync.BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE = 4
model = init(MLP())
buf = grad_sync.post_grad_all_reduce(model.parameters())
y = model(T.QTensor(mine))
(y * y).sum().backward()
grad_sync.all_grad_all_reduce(comm, buf)
r["flat"] = buf.to_numpy().copy()
r["flat_views"] = [p.grad.to_numpy().copy() for p in model.parameters()]

# data split with numpy seeded alike, and the sampler with rank and size from the job
np.random.seed(5)
r["split_shuffled"] = split_data(np.arange(4 * SIZE + 1), np.arange(4 * SIZE + 1) * 10, shuffle=True)
r["after_split"] = np.random.rand()
s = DistributedSampler(range(4 * SIZE + 1), seed=3)
r["sampler"] = (s.num_replicas, s.rank, list(s), len(s))
save(r)
'''


class TorchMLP(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.l1 = torch.nn.Linear(SIZES[0], SIZES[1])
        self.l2 = torch.nn.Linear(SIZES[1], SIZES[2])
        rng = np.random.default_rng(7)
        with torch.no_grad():
            for p in self.parameters():
                p.copy_(torch.from_numpy(rng.standard_normal(tuple(p.shape)).astype(np.float32)))

    def forward(self, x):
        return self.l2(torch.tanh(self.l1(x)))


def whole_batch_grads(world):
    """One process trained on the concatenated batch: a summed loss, so its
    gradient is the sum of the ranks' gradients."""
    batch = torch.from_numpy(np.random.default_rng(11).standard_normal((SHARD * world, SIZES[0])).astype(np.float32))
    model = TorchMLP()
    steps = []
    for _ in range(STEPS):
        model.zero_grad()
        y = model(batch)
        (y * y).sum().backward()
        steps.append([p.grad.numpy().copy() for p in model.parameters()])
        with torch.no_grad():
            for p in model.parameters():
                p -= LR * p.grad
    return steps


@pytest.fixture(scope="module", params=[2, 4])
def job(request, tmp_path_factory):
    world = request.param
    results, _ = run_mpi(BODY % (SHARD, SIZES, STEPS, LR), world, tmp_path_factory.mktemp(f"dp{world}"))
    return world, results


@pytest.mark.parametrize("mode", ["hooks", "bucket", "flat"])
def test_every_rank_has_the_whole_batch_gradient(job, mode):
    world, results = job
    oracle = whole_batch_grads(world)
    for r in results:
        steps = [r["flat_views"]] if mode == "flat" else r[mode]
        for got, want in zip(steps, oracle):
            for g, w in zip(got, want):
                np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4)
    if mode == "flat":
        want = np.concatenate([g.ravel() for g in oracle[0]])
        for r in results:
            np.testing.assert_allclose(r["flat"], want, rtol=1e-4, atol=1e-4)


def test_bucket_boundaries(job):
    _, results = job
    # byte sizes 5*7*4=140, 7*4=28, 4*7*4=112, 4*4=16: first bucket the first
    # weight alone (bigger than its cap), then buckets of at most 140 bytes
    assert results[0]["buckets"] == [[0], [1, 2], [3]]


def test_split_and_sampler_shares(job):
    world, results = job
    n = 4 * world + 1
    np.random.seed(5)
    order = np.arange(n)
    np.random.shuffle(order)
    after = np.random.rand()
    np.random.seed(3)
    common = np.random.permutation(n).tolist()
    common += common[:(-n) % world]
    for rank, r in enumerate(results):
        x, y = r["split_shuffled"]
        np.testing.assert_array_equal(x, order[4 * rank:4 * rank + 4])
        np.testing.assert_array_equal(y, x * 10)
        assert r["after_split"] == after
        assert r["sampler"] == (world, rank, common[rank::world], len(common) // world)
    shares = np.concatenate([r["split_shuffled"][0] for r in results])
    assert len(set(shares.tolist())) == 4 * world
