"""Process groups in a world of five processes started by mpirun: group
collectives on the CPU (members and non-members make the same calls), the
local rank computed from host names, and the checks of NCCL group splitting."""

import numpy as np
import pytest

from tests.distributed.helpers import OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

WORLD = 5
HOSTS = "ABAAB"
GROUP = (2, 3, 4)

BODY = OWN + '''
import pytorvane.tensor as T
import pytorvane.distributed as D
from pytorvane.distributed.CommHub import _CommHub as H, utils

# hosts A, B, A, A, B, with no local-rank variable from the launcher
os.environ.pop("MPI_LOCALRANKID", None)
H.get_host_name = utils.get_host_name = lambda: "host-" + "ABAAB"[RANK]
Q = lambda a: T.QTensor(np.ascontiguousarray(a))
V = lambda t: np.array(t.data).copy()
G = (2, 3, 4)
r = {"local_rank": D.get_local_rank()}
c = D.CommController("mpi")
r["localrank_field"] = c.localrank

def run(name, fn, t):
    r[name] = (outcome(lambda: fn(t)), V(t))

run("all_reduce_avg", lambda t: c.all_reduce_group(t, "avg", G), Q(own(RANK, (3,))))
run("all_reduce_sum_none", lambda t: c.all_reduce_group(t, "sum", None), Q(own(RANK, (3,))))
run("reduce_sum", lambda t: c.reduce_group(t, 0, "sum", G), Q(own(RANK, (3,))))
run("reduce_root_3", lambda t: c.reduce_group(t, 3, "sum", G), Q(own(RANK, (3,))))
run("reduce_max", lambda t: c.reduce_group(t, 0, "max", G), Q(own(RANK, (3,))))
run("broadcast_1", lambda t: c.broadcast_group(t, 1, G), Q(own(RANK, (3,))))
run("broadcast_root_3", lambda t: c.broadcast_group(t, 3, G), Q(own(RANK, (3,))))
g = c.all_gather_group(Q(own(RANK, (2,))), G)
r["gather"] = None if g is None else V(g)
g = c.all_gather_batch_first_group(Q(own(RANK, (2, 3))), list(G))
r["batch_first"] = None if g is None else V(g)
r["barrier"] = c.barrier_group(c.split_groups([[0, 1]])[0])
sub = MPI.COMM_WORLD.Split(RANK % 2, RANK)
run("subcomm", lambda t: c.all_reduce_subcomm(t, "avg", sub), Q(own(RANK, (3,))))
r["split_format"] = outcome(lambda: c._nccl_split_group([(0, 1)]))
r["split_range"] = outcome(lambda: c._nccl_split_group([[0, 1], [2, 5]]))
r["caches"] = (list(c.nccl_split_groups), dict(c.nccl_groups_dict), dict(c.nccl_color_groups_dict))
n = D.CommController("nccl")
r["nccl_localrank"] = n.localrank
n._nccl_group_create([2, 3, 4])
n._nccl_group_create([2, 3, 4])
n._nccl_group_create([4, 3, 2])
r["nccl_groups"] = (list(n.nccl_split_groups), dict(n.nccl_color_groups_dict),
                    [s.get_size() for s in n.nccl_groups_dict.values()])
n.destroy()
c.destroy()
save(r)
'''


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    return run_mpi(BODY, WORLD, tmp_path_factory.mktemp("groups"), timeout=180)


def test_local_rank_counts_lower_ranks_on_the_same_host(job):
    results, _ = job
    assert [r["local_rank"] for r in results] == [0, 0, 1, 2, 1]
    assert [r["localrank_field"] for r in results] == [0, 0, 1, 2, 1]
    assert [r["nccl_localrank"] for r in results] == [0, 0, 1, 2, 1]


def test_group_collectives(job):
    results, out = job
    members = [own(rank, (3,)) for rank in GROUP]
    everyone = [own(rank, (3,)) for rank in range(WORLD)]
    for rank, r in enumerate(results):
        mine = own(rank, (3,))
        inside = rank in GROUP
        np.testing.assert_allclose(r["all_reduce_avg"][1], sum(members) / 3 if inside else mine)
        np.testing.assert_array_equal(r["all_reduce_sum_none"][1], sum(everyone))
        # the root is a position in the group: 0 is world rank 2
        np.testing.assert_array_equal(r["reduce_sum"][1], sum(members) if rank == 2 else mine)
        np.testing.assert_array_equal(r["broadcast_1"][1], own(3, (3,)) if inside else mine)
        for key in ("reduce_root_3", "broadcast_root_3"):
            err, value = r[key]
            expected_err = ("ValueError", "The group root value should not be greater than 2, but get 3.")
            assert err == (expected_err if inside else None)
            np.testing.assert_array_equal(value, mine)
        err, value = r["reduce_max"]
        assert err == ("ValueError", "c_op should be 'avg' or 'sum', but get 'max'.")
        np.testing.assert_array_equal(value, mine)
        if inside:
            np.testing.assert_array_equal(r["gather"], np.stack([own(m, (2,)) for m in GROUP]))
            np.testing.assert_array_equal(r["batch_first"], np.concatenate([own(m, (2, 3)) for m in GROUP], axis=1))
        else:
            assert r["gather"] is None and r["batch_first"] is None
        assert r["barrier"] is None
        same_parity = [own(q, (3,)) for q in range(WORLD) if q % 2 == rank % 2]
        np.testing.assert_allclose(r["subcomm"][1], sum(same_parity) / len(same_parity))
    # every process prints the group of each group reduce
    assert out.count("group (2, 3, 4)") == 3 * WORLD


def test_nccl_group_splitting(job):
    results, out = job
    for rank, r in enumerate(results):
        assert r["split_format"] == ("ValueError", "The format of the input rank_list should be something like "
                                     "[[1, 2],[3, 4]], but is actually [(0, 1)].")
        assert r["split_range"] == ("ValueError", "Existence of a process number greater than the number of all "
                                    "processes it starts, get [[0, 1], [2, 5]].")
        assert r["caches"] == ([], {}, {})
        created, colours, sizes = r["nccl_groups"]
        assert created == [(2, 3, 4), (4, 3, 2)]
        inside = rank in GROUP
        assert (colours[(2, 3, 4)] >= 0) == inside and (colours[(4, 3, 2)] >= 0) == inside
        assert sizes == ([3, 3] if inside else [0, 0])
    assert out.count(" item [2, 5] get_size() 5") == WORLD
