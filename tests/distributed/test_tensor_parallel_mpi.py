"""Row- and column-parallel linear layers under mpirun: every rank's output
and gradients against torch's Linear holding the concatenated weight blocks."""

import numpy as np
import pytest
import torch

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

IN, OUT, ROWS = 8, 12, 3

BODY = '''
import numpy as np
from pytorvane.distributed import CommController
from pytorvane.distributed.tensor_parallel import ColumnParallelLinear, RowParallelLinear
from pytorvane.tensor import QTensor
IN, OUT, ROWS = %r, %r, %r
comm = CommController("mpi")
r = {}
for kind in ("row", "col"):
    for use_bias in (True, False):
        cls = RowParallelLinear if kind == "row" else ColumnParallelLinear
        layer = cls(IN, OUT, use_bias=use_bias, tp_comm=comm)
        rng = np.random.default_rng(4)
        x_np = rng.standard_normal((ROWS, IN)).astype(np.float32)
        g_np = rng.standard_normal((ROWS, OUT)).astype(np.float32)
        x = QTensor(x_np, requires_grad=True)
        y = layer(x)
        (y * QTensor(g_np)).sum().backward()
        params = [layer.weights] + ([layer.bias] if use_bias else [])
        r[kind, use_bias] = dict(y=y.to_numpy(), gx=x.grad.to_numpy(), params=[p.to_numpy() for p in params],
                                 grads=[p.grad.to_numpy() for p in params])
        if kind == "row":
            y1 = layer(QTensor(x_np[0]))
            r["row1d", use_bias] = (y1.shape, y1.to_numpy())
save(r)
'''


def oracle(world, results, kind, use_bias):
    """torch's Linear with the ranks' blocks joined: rows for the row-parallel
    layer, columns for the column-parallel one."""
    blocks = [r[kind, use_bias]["params"][0] for r in results]
    weight = np.concatenate(blocks, axis=0 if kind == "row" else 1)
    if use_bias:
        bias = (np.concatenate([r[kind, use_bias]["params"][1] for r in results]) if kind == "row"
                else results[0][kind, use_bias]["params"][1])
    lin = torch.nn.Linear(IN, OUT, bias=use_bias)
    with torch.no_grad():
        lin.weight.copy_(torch.from_numpy(weight))
        if use_bias:
            lin.bias.copy_(torch.from_numpy(bias))
    rng = np.random.default_rng(4)
    x = torch.tensor(rng.standard_normal((ROWS, IN)).astype(np.float32), requires_grad=True)
    g = torch.from_numpy(rng.standard_normal((ROWS, OUT)).astype(np.float32))
    y = lin(x)
    (y * g).sum().backward()
    return y.detach().numpy(), x.grad.numpy(), lin.weight.grad.numpy(), None if lin.bias is None else lin.bias.grad.numpy()


@pytest.fixture(scope="module", params=[2, 4])
def job(request, tmp_path_factory):
    world = request.param
    results, _ = run_mpi(BODY % (IN, OUT, ROWS), world, tmp_path_factory.mktemp(f"tp{world}"))
    return world, results


@pytest.mark.parametrize("kind", ["row", "col"])
@pytest.mark.parametrize("use_bias", [True, False])
def test_every_rank_equals_the_full_linear_layer(job, kind, use_bias):
    world, results = job
    y, gx, gw, gb = oracle(world, results, kind, use_bias)
    close = dict(rtol=1e-5, atol=1e-5)
    for rank, r in enumerate(results):
        got = r[kind, use_bias]
        np.testing.assert_allclose(got["y"], y, **close)
        np.testing.assert_allclose(got["gx"], gx, **close)
        part = OUT // world if kind == "row" else IN // world
        block = slice(rank * part, (rank + 1) * part)
        np.testing.assert_allclose(got["grads"][0], gw[block] if kind == "row" else gw[:, block], **close)
        if use_bias:
            np.testing.assert_allclose(got["grads"][1], gb[block] if kind == "row" else gb, **close)
        if kind == "row":
            shape, y1 = r["row1d", use_bias]
            assert shape == [1, OUT]
            np.testing.assert_allclose(y1[0], y[0], **close)
    if kind == "col" and use_bias:  # one bias, rank 0's, on every rank
        for r in results:
            np.testing.assert_array_equal(r[kind, use_bias]["params"][1], results[0][kind, use_bias]["params"][1])
