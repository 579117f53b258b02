"""The controller under the torch backend: two gloo processes; every
operation forwards to torch's collectives through the backend object."""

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
    import pytorvane.distributed as D
    import pytorvane.tensor as T
    from pytorvane import backends

    backends.set_backend("torch")

    def outcome(fn):
        try:
            return fn()
        except Exception as err:
            return type(err).__name__, str(err)

    r = {}
    c = D.CommController("gloo", rank=rank, world_size=WORLD)
    r["identity"] = (c.backend, c.rank, c.size, c.localrank, c.get_cpp_communicator(), D.get_rank(), D.get_size(),
                     D.get_local_rank(), D.is_initialized(), D.is_available())
    q = T.QTensor(own(rank, (2, 3)))
    r["all_reduce"] = (c.all_reduce(q, "sum"), q.data.clone())
    t = own(rank, (2, 3))
    r["all_reduce_SUM"] = outcome(lambda: c.all_reduce(t, "SUM"))
    t = own(rank, (2, 3))
    r["reduce"] = (c.reduce(t, 1, "sum"), t.clone(), outcome(lambda: c.reduce(t, 2)))
    t = own(rank, (2, 3))
    r["broadcast"] = (c.broadcast(t, 1), t.clone())
    r["all_gather"] = outcome(lambda: c.all_gather(own(rank, (3,))))
    r["batch_first"] = [c.all_gather_batch_first(own(rank, s)).data.clone() for s in [(3,), (3, 4), (3, 4, 5)]]
    if rank == 0:
        r["send"] = c.send(own(0, (3,)), 1)
    else:
        t = torch.zeros(3, dtype=torch.float64)
        r["send"] = (c.recv(t, 0), t.clone())
    if rank == 0:
        c.send(own(0, (3, 2)).t(), 1)
    else:
        base = torch.zeros(3, 2, dtype=torch.float64)
        c.recv(base.t(), 0)  # a strided receive buffer gets the values through its copy
        r["recv_strided"] = base
    r["recv_source"] = outcome(lambda: c.recv(torch.zeros(3), 5))
    t = torch.zeros(3, dtype=torch.float64)
    r["send_recv"] = (c.send_recv(own(rank, (3,)), 1 - rank, t, 1 - rank), t.clone())
    group = c.split_groups([[0, 1]])[0]
    t = own(rank, (3,))
    r["group"] = (c.all_reduce_group(t, "avg", group), t.clone(),
                  [c.all_gather_batch_first_group(own(rank, s), group).data.clone() for s in [(3,), (3, 4), (3, 4, 5)]],
                  c.barrier_group(group), c.barrier())
    r["destroy"] = (c.destroy(), dist.is_initialized(), D.is_initialized())
    torch.save(r, os.path.join(out_dir, f"{rank}.pt"))


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    return run_ranks(_worker, tmp_path_factory.mktemp("torch_comm"), WORLD)


def test_controller_over_torch_collectives(ranks):
    parts = [own(r, (2, 3)) for r in range(WORLD)]
    for rank, r in enumerate(ranks):
        assert r["identity"] == ("gloo", rank, WORLD, rank, None, rank, WORLD, rank, True, True)
        assert r["all_reduce"][0] is None
        torch.testing.assert_close(r["all_reduce"][1], sum(parts))
        assert r["all_reduce_SUM"] == ("NotImplementedError", "")  # the torch collectives take the text as given
        if rank == 1:  # torch leaves the other processes' buffers unspecified
            torch.testing.assert_close(r["reduce"][1], sum(parts))
        assert r["reduce"][2] == ("ValueError", "The root value should not be greater than 1, but get 2.")
        torch.testing.assert_close(r["broadcast"][1], parts[1])
        assert r["all_gather"] == ("AssertionError", "")
        assert r["recv_source"] == ("ValueError", "The source process number should not exceed 1, but get 5.")
        torch.testing.assert_close(r["send_recv"][1], own(1 - rank, (3,)))
        assert r["destroy"] == (None, False, False)
    torch.testing.assert_close(ranks[1]["send"][1], own(0, (3,)))
    torch.testing.assert_close(ranks[1]["recv_strided"], own(0, (3, 2)))


def test_batch_first_layouts(ranks):
    for r in ranks:
        for gathered in (r["batch_first"], r["group"][2]):
            one, two, three = gathered
            torch.testing.assert_close(one, torch.cat([own(q, (3,)) for q in range(WORLD)]))
            torch.testing.assert_close(two, torch.cat([own(q, (3, 4)) for q in range(WORLD)], dim=1))
            torch.testing.assert_close(three, torch.stack([own(q, (3, 4, 5)) for q in range(WORLD)], dim=1))
        torch.testing.assert_close(r["group"][1], sum(own(q, (3,)) for q in range(WORLD)) / WORLD)
        assert r["group"][0] is None
