"""The GPU (NCCL) branches of the controller, run for real under mpirun: no
tensor of this build lies on a GPU, so the ranks route CPU tensors through
those branches (the GPU placement check keeps only its type check there); the
native communicator moves host memory, so every GPU branch's data path runs.
The "nccl" barriers cannot run: they allocate a GPU tensor, which the core
refuses."""

import numpy as np
import pytest

from tests.distributed.helpers import GPU_ROUTE, OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

WORLD = 2

BODY = OWN + GPU_ROUTE + '''
import pytorvane.tensor as T
from pytorvane import _core
import pytorvane.distributed as D

Q = lambda a: T.QTensor(np.ascontiguousarray(a))
V = lambda t: np.array(t.data if isinstance(t, T.QTensor) else t).copy()
peer = 1 - RANK
r = {}
c = D.CommController("NCCL")
r["identity"] = (c.backend, c.rank, c.size, c.localrank, c.get_device_num())

def run(name, fn, t):
    r[name] = (outcome(lambda: fn(t)), V(t))

run("all_reduce_sum", lambda t: c.all_reduce(t, "sum"), Q(own(RANK, (2, 3))))
run("all_reduce_avg", lambda t: c.all_reduce(t), _core.Tensor(own(RANK, (4,))))
run("all_reduce_max", lambda t: c.all_reduce(t, "max"), Q(own(RANK, (2, 3))))
run("reduce_sum_1", lambda t: c.reduce(t, 1, "sum"), Q(own(RANK, (2, 3))))
run("broadcast_1", lambda t: c.broadcast(t, 1), Q(own(RANK, (2, 3))))
base = Q(own(RANK, (3, 2)))
r["noncontig_all_reduce"] = (c.all_reduce(base.transpose((1, 0)), "sum"), V(base))
for shape in [(3,), (2, 4)]:
    r[("gather", shape)] = V(c.all_gather(Q(own(RANK, shape))))
for shape in [(3,), (2, 3), (2, 3, 4)]:
    y = c.all_gather_batch_first(Q(own(RANK, shape, "float32")))
    r[("batch_first", shape)] = (list(y.shape), V(y))
if RANK == 0:
    r["send"] = c.send(Q(own(0, (2, 3))), 1)
else:
    t = Q(np.zeros((2, 3)))
    r["send"] = (c.recv(t, 0), V(t))
t = Q(np.zeros((2, 3)))
r["send_recv"] = (c.send_recv(Q(own(RANK, (2, 3))), peer, t, peer), V(t))
sub = MPI.COMM_WORLD.Split(0, peer)  # reverse order: sub-ranks are translated to global ranks
t = Q(np.zeros((4,)))
r["send_recv_subcomm"] = (c.send_recv(Q(own(RANK, (4,))), 1 - sub.rank, t, 1 - sub.rank, subcomm=sub), V(t))

# a group made from [1, 0] is not the sorted group that all_reduce_subcomm looks up
c._nccl_group_create([1, 0])
everyone = MPI.COMM_WORLD.Split(0, RANK)
r["subcomm_unsorted"] = outcome(lambda: c.all_reduce_subcomm(Q(own(RANK, (3,))), "sum", everyone))

# groups: made on first use, cached under the rank tuple
r["split"] = (c.split_groups([[0, 1], [1]]), list(c._nccl_split_group([[0, 1]])), dict(c.nccl_color_groups_dict))
run("group_all_reduce", lambda t: c.all_reduce_group(t, "sum", (0, 1)), Q(own(RANK, (3,))))
run("group_reduce", lambda t: c.reduce_group(t, 0, "sum", (0, 1)), Q(own(RANK, (3,))))
run("group_broadcast", lambda t: c.broadcast_group(t, 1, (0, 1)), Q(own(RANK, (3,))))
r["group_gather"] = V(c.all_gather_group(Q(own(RANK, (3,))), (0, 1)))
r["group_batch_first"] = V(c.all_gather_batch_first_group(Q(own(RANK, (2, 3))), (0, 1)))
run("single_group", lambda t: c.all_reduce_group(t, "sum", (1,)), Q(own(RANK, (3,))))
r["colours"] = (dict(c.nccl_color_groups_dict), list(c.nccl_split_groups), c._color)
run("subcomm", lambda t: c.all_reduce_subcomm(t, "sum", sub), Q(own(RANK, (3,))))
alone = MPI.COMM_WORLD.Split(RANK)
run("subcomm_alone", lambda t: c.all_reduce_subcomm(t, "sum", alone), Q(own(RANK, (3,))))
r["unknown_group"] = outcome(lambda: c._prepare_nccl_group_comm_data(Q(own(RANK, (3,))), (0,)))

# the asynchronous family
run("async_avg", lambda t: c.nccl_async_all_reduce(t), Q(own(RANK, (3,))))
t = Q(own(RANK, (3,)))
work = c.nccl_async_all_reduce(t, "sum", async_op=True)
r["async_sum"] = (type(work).__name__, work.wait(), V(t))
base = Q(own(RANK, (3, 2)))
work = c.nccl_async_all_reduce(base.transpose((1, 0)), "sum", (0, 1), async_op=1)
r["async_noncontig"] = (V(base), work.wait(), V(base))
run("async_reduce", lambda t: c.nccl_async_reduce(t, 1, "sum", async_op=0), Q(own(RANK, (3,))))
run("async_broadcast", lambda t: c.nccl_async_broadcast(t, 0, (0, 1)), Q(own(RANK, (3,))))
out = Q(np.zeros((2, 3, 1)))
r["async_gather"] = (c.nccl_async_all_gather(out, Q(own(RANK, (3, 1)))), V(out))
if RANK == 0:
    work = c.nccl_async_send(Q(own(0, (3,))), 1, True)
    r["async_p2p"] = work.wait()
else:
    t = Q(np.zeros(3))
    work = c.nccl_async_recv(t, 0, True)
    r["async_p2p"] = (work.wait(), V(t))
r["async_bad_op"] = outcome(lambda: c.nccl_async_all_reduce(Q(own(RANK, (3,))), "SUM"))
r["groups_before_destroy"] = len(c.nccl_groups_dict)
splits = list(c.nccl_groups_dict.values())
r["destroy"] = (c.destroy(), c.get_cpp_communicator(), [s.comm_wrapper for s in splits], c.nccl_groups_dict,
                c.nccl_split_groups, D.is_initialized())
save(r)
'''


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    results, out = run_mpi(BODY, WORLD, tmp_path_factory.mktemp("gpu_route"))
    return results, out


def everyone(shape, dtype="float64"):
    return [own(r, shape, dtype) for r in range(WORLD)]


def test_whole_job_collectives(ranks):
    results, out = ranks
    total = sum(everyone((2, 3)))
    for rank, r in enumerate(results):
        assert r["identity"] == ("nccl", rank, WORLD, rank, 0)
        assert r["all_reduce_sum"][0] is None
        np.testing.assert_array_equal(r["all_reduce_sum"][1], total)
        np.testing.assert_array_equal(r["all_reduce_avg"][1], sum(everyone((4,))) / WORLD)
        err, value = r["all_reduce_max"]
        assert err == ("ValueError", "the reduce operation should be 'sum' or 'avg', but get 'max'")
        np.testing.assert_array_equal(value, own(rank, (2, 3)))
        np.testing.assert_array_equal(r["reduce_sum_1"][1], total if rank == 1 else own(rank, (2, 3)))
        np.testing.assert_array_equal(r["broadcast_1"][1], own(1, (2, 3)))
        np.testing.assert_array_equal(r["noncontig_all_reduce"][1], sum(everyone((3, 2))))
    # the three-axis batch-first gather reports its buffer once per process
    assert out.count("borrowed_output_tensor ") == WORLD


@pytest.mark.parametrize("shape", [(3,), (2, 4)])
def test_gather(ranks, shape):
    for r in ranks[0]:
        np.testing.assert_array_equal(r[("gather", shape)], np.stack(everyone(shape)))


@pytest.mark.parametrize("shape, join", [
    ((3,), lambda parts: np.concatenate(parts)),
    ((2, 3), lambda parts: np.concatenate(parts, axis=1)),
    ((2, 3, 4), lambda parts: np.stack(parts, axis=1)),
])
def test_batch_first_gather(ranks, shape, join):
    expected = join(everyone(shape, "float32"))
    for r in ranks[0]:
        out_shape, value = r[("batch_first", shape)]
        assert out_shape == list(expected.shape)
        np.testing.assert_array_equal(value, expected)


def test_point_to_point(ranks):
    results, _ = ranks
    np.testing.assert_array_equal(results[1]["send"][1], own(0, (2, 3)))
    for rank, r in enumerate(results):
        np.testing.assert_array_equal(r["send_recv"][1], own(1 - rank, (2, 3)))
        np.testing.assert_array_equal(r["send_recv_subcomm"][1], own(1 - rank, (4,)))


def test_groups(ranks):
    results, _ = ranks
    parts = everyone((3,))
    for rank, r in enumerate(results):
        tuples, created, colours = r["split"]
        assert tuples == [(0, 1), (1,)] and created == [(1, 0), (0, 1)] and colours[(0, 1)] >= 0
        assert r["subcomm_unsorted"] == ("RuntimeError", "NCCL group for ranks [0, 1] not found. Ensure "
                                         "_init_nccl_sub_comms is called before all_reduce_subcomm on GPU tensors.")
        np.testing.assert_array_equal(r["group_all_reduce"][1], sum(parts))
        np.testing.assert_array_equal(r["group_reduce"][1], sum(parts) if rank == 0 else parts[rank])
        np.testing.assert_array_equal(r["group_broadcast"][1], parts[1])
        np.testing.assert_array_equal(r["group_gather"], np.stack(parts))
        np.testing.assert_array_equal(r["group_batch_first"], np.concatenate(everyone((2, 3)), axis=1))
        # a one-member group: the member keeps its tensor, the other process joins nothing
        np.testing.assert_array_equal(r["single_group"][1], parts[rank])
        colour_map, created, last = r["colours"]
        assert created == [(1, 0), (0, 1), (1,)]
        assert (colour_map[(1,)] == -1) == (rank == 0) and last == colour_map[(1,)]
        np.testing.assert_array_equal(r["subcomm"][1], sum(parts))
        assert r["subcomm_alone"][0] is None
        np.testing.assert_array_equal(r["subcomm_alone"][1], parts[rank])
        err, text = r["unknown_group"]
        assert err == "AssertionError" and text == "group (0,) nccl_split_groups [(1, 0), (0, 1), (1,)]"


def test_asynchronous_family(ranks):
    results, _ = ranks
    parts = everyone((3,))
    for rank, r in enumerate(results):
        assert r["async_avg"][0] is None
        np.testing.assert_array_equal(r["async_avg"][1], sum(parts) / WORLD)
        name, waited, value = r["async_sum"]
        assert name == "Work" and waited is None
        np.testing.assert_array_equal(value, sum(parts))
        before, _, after = r["async_noncontig"]
        np.testing.assert_array_equal(before, own(rank, (3, 2)))  # the result reaches the caller at wait()
        np.testing.assert_array_equal(after, sum(everyone((3, 2))))
        np.testing.assert_array_equal(r["async_reduce"][1], sum(parts) if rank == 1 else parts[rank])
        np.testing.assert_array_equal(r["async_broadcast"][1], parts[0])
        assert r["async_gather"][0] is None
        np.testing.assert_array_equal(r["async_gather"][1], np.stack(everyone((3, 1))))
        assert r["async_bad_op"][0] == "ValueError"
    assert results[0]["async_p2p"] is None
    np.testing.assert_array_equal(results[1]["async_p2p"][1], own(0, (3,)))


def test_destroy_releases_every_communicator(ranks):
    for r in ranks[0]:
        assert r["groups_before_destroy"] == 3
        assert r["destroy"] == (None, None, [None, None, None], {}, [], False)
