"""In-place collectives and gathers of the controller on tensors that are
views over someone else's memory (the real part of a complex tensor, a
transpose, a strided slice, layouts that differ between the ranks): two gloo
processes under the torch backend and two MPI processes under the native
backend. The result must land in the view, the rest of the base must keep its
values, and both are checked against torch applied to every rank's data."""

import os

import pytest

torch = pytest.importorskip("torch")

from tests.distributed.helpers import STRIDED_OPS, STRIDED_VIEWS, own, strided_expected  # noqa: E402
from tests.helpers import run_mpi, run_ranks  # noqa: E402

WORLD = 2


def _gloo_worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), LOCAL_RANK=str(rank))
    import pytorvane.distributed as D
    import pytorvane.tensor as T
    from pytorvane import backends

    backends.set_backend("torch")
    c = D.CommController("gloo", rank=rank, world_size=WORLD)
    group = c.split_groups([[0, 1]])[0]
    r = {}
    for kind, wrap_view in (("torch", lambda v: v), ("QTensor", T.QTensor)):
        for view_name, make in STRIDED_VIEWS.items():
            for op_name, op in STRIDED_OPS.items():
                base, view = make(rank, torch.from_numpy, torch.real)
                out = op(c, wrap_view(view), group)
                out = view if out is None else getattr(out, "data", out)
                r[kind, view_name, op_name] = (base.clone(), out.clone())
    # a view of a leaf that requires a gradient is reduced as the leaf itself would be
    leaf = torch.from_numpy(own(rank, (3, 2))).requires_grad_()
    c.all_reduce(leaf.t(), "sum")
    r["leaf"] = (leaf.detach().clone(), leaf.requires_grad, leaf.grad_fn)
    c.destroy()
    torch.save(r, os.path.join(out_dir, f"{rank}.pt"))


MPI_BODY = '''
import numpy as np
import pytorvane.tensor as T
import pytorvane.distributed as D
from tests.distributed.helpers import STRIDED_OPS, STRIDED_VIEWS

c = D.CommController("mpi")
r = {}
for kind, wrap_view in (("QTensor", lambda v: v), ("core", lambda v: v.data)):
    for view_name, make in STRIDED_VIEWS.items():
        for op_name, op in STRIDED_OPS.items():
            base, view = make(RANK, T.QTensor, T.real)
            out = op(c, wrap_view(view), [0, 1])
            out = view if out is None else out
            r[kind, view_name, op_name] = (np.array(base.data).copy(), np.array(getattr(out, "data", out)).copy())
c.destroy()
save(r)
'''


@pytest.fixture(scope="module")
def gloo_ranks(tmp_path_factory):
    dist = pytest.importorskip("torch.distributed")
    if not dist.is_available() or not dist.is_gloo_available():
        pytest.skip("torch.distributed without the gloo transport")
    return run_ranks(_gloo_worker, tmp_path_factory.mktemp("strided_gloo"), WORLD)


@pytest.fixture(scope="module")
def mpi_ranks(tmp_path_factory):
    pytest.importorskip("mpi4py")
    results, _ = run_mpi(MPI_BODY, WORLD, tmp_path_factory.mktemp("strided_mpi"))
    return [{key: tuple(torch.from_numpy(a) for a in pair) for key, pair in r.items()} for r in results]


TRANSPORTS = {"gloo": ("gloo_ranks", ("torch", "QTensor")), "mpi": ("mpi_ranks", ("QTensor", "core"))}


@pytest.mark.parametrize("op_name", list(STRIDED_OPS))
@pytest.mark.parametrize("view_name", list(STRIDED_VIEWS))
@pytest.mark.parametrize("transport", list(TRANSPORTS))
def test_collective_on_a_view_changes_exactly_the_view(request, transport, view_name, op_name):
    fixture, kinds = TRANSPORTS[transport]
    ranks = request.getfixturevalue(fixture)
    made = [STRIDED_VIEWS[view_name](rank, torch.from_numpy, torch.real) for rank in range(WORLD)]
    views = [view.clone() for _, view in made]
    gathers = op_name == "all_gather_batch_first"
    for rank, (base, view) in enumerate(made):
        want = strided_expected(op_name, views, rank)
        if want is None:  # the transport leaves this rank's buffer unspecified
            continue
        if not gathers:
            view.copy_(want)  # the base as it must look afterwards
        for kind in kinds:
            got_base, got = ranks[rank][kind, view_name, op_name]
            torch.testing.assert_close(got, want, rtol=0, atol=0, msg=f"{kind} on rank {rank}")
            torch.testing.assert_close(got_base, base, rtol=0, atol=0, msg=f"{kind} base on rank {rank}")


def test_view_of_a_leaf_requiring_grad(gloo_ranks):
    leaves = [torch.from_numpy(own(rank, (3, 2))) for rank in range(WORLD)]
    for r in gloo_ranks:
        got, requires_grad, grad_fn = r["leaf"]
        torch.testing.assert_close(got, sum(leaves), rtol=0, atol=0)
        assert requires_grad and grad_fn is None
