"""The module-level collective API under the torch backend: two gloo
processes whose default process group exists before the API's controller,
which then runs on it."""

import os

import pytest

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
if not dist.is_available() or not dist.is_gloo_available():
    pytest.skip("torch.distributed without the gloo transport", allow_module_level=True)

from tests.distributed.helpers import own_torch as own  # noqa: E402
from tests.helpers import run_ranks  # noqa: E402

WORLD = 2


def _worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), LOCAL_RANK=str(rank))
    import pytorvane.tensor as T
    from pytorvane import backends
    from pytorvane.distributed.configs import comm as api

    def outcome(fn):
        try:
            return fn()
        except Exception as err:
            return type(err).__name__, str(err)

    backends.set_backend("torch")
    backends.get_backend().init_process_group("gloo", rank, WORLD)
    r = {"queries": (api.get_rank(), api.get_world_size(), api.get_local_rank())}
    c = api.get_global_CommController_for_deepspeed()
    r["controller"] = (c.backend, c.rank, c.size)
    q = T.QTensor(own(rank, (2, 3)))
    r["all_reduce"] = (api.all_reduce(q), q.data.clone())
    t = own(rank, (2, 3))
    r["all_reduce_max"] = (outcome(lambda: api.all_reduce(t, op=api.ReduceOp.MAX)), t.clone())
    t = own(rank, (2, 3))
    r["reduce"] = (api.reduce(t, 1, None), t.clone())
    t = own(rank, (2, 3))
    r["broadcast"] = (api.broadcast(t, 1), t.clone())
    r["gather"] = api.all_gather_into_tensor(None, own(rank, (2, 3)), None).data.clone()
    r["barrier"] = api.barrier()
    api.destroy_global_CommController_for_deepspeed()
    r["released"] = (api.pp_Comm_OP, dist.is_initialized())
    torch.save(r, os.path.join(out_dir, f"{rank}.pt"))


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    return run_ranks(_worker, tmp_path_factory.mktemp("api_torch"), WORLD)


def test_api_runs_on_the_existing_process_group(ranks):
    parts = [own(q, (2, 3)) for q in range(WORLD)]
    for rank, r in enumerate(ranks):
        assert r["queries"] == (rank, WORLD, rank) and r["controller"] == ("nccl", rank, WORLD)
        assert r["all_reduce"][0] is None
        torch.testing.assert_close(r["all_reduce"][1], sum(parts), rtol=0, atol=0)
        assert r["all_reduce_max"][0] == ("NotImplementedError", "")
        torch.testing.assert_close(r["all_reduce_max"][1], parts[rank], rtol=0, atol=0)
        if rank == 1:  # torch leaves the other processes' buffers unspecified
            torch.testing.assert_close(r["reduce"][1], sum(parts), rtol=0, atol=0)
        torch.testing.assert_close(r["broadcast"][1], parts[1], rtol=0, atol=0)
        torch.testing.assert_close(r["gather"], torch.cat(parts, dim=1), rtol=0, atol=0)
        assert r["barrier"] is None and r["released"] == (None, False)
