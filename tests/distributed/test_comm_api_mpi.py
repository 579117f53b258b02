"""The module-level collective API under mpirun: the MPI singleton, the whole
job's collectives on host tensors, the barrier, refused calls (refused on
every rank alike, nobody left waiting), and, through the controller's GPU
branches, the group collectives and point-to-point calls."""

import numpy as np
import pytest

from tests.distributed.helpers import GPU_ROUTE, OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

COMMON = OWN + '''
import pytorvane.tensor as T
from pytorvane.distributed.configs import comm as api

Q = lambda a: T.QTensor(np.ascontiguousarray(a))
V = lambda t: np.array(t.data).copy()
r = {}

def run(name, fn, t):
    r[name] = (outcome(lambda: fn(t)), V(t))
'''

HOST = COMMON + '''
import logging, time
from pytorvane.data.batchfeed import BatchFeed

lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger("pytorvane").addHandler(Keep())
logging.getLogger("pytorvane").setLevel(logging.INFO)

r["loader_before"] = (lambda it: (it._world_size, it._rank))(iter(BatchFeed(list(range(4)))))
r["queries"] = (api.get_world_size(), api.get_rank(), api.get_global_rank(), api.is_initialized(),
                api.pp_Comm_OP is None)
c = api.get_global_CommController_for_deepspeed()
r["singleton"] = (type(c).__name__, c.backend, api._pp_Comm_OP_pid == os.getpid(),
                  api.get_global_CommController_for_deepspeed() is c, api.get_local_rank())
r["loader"] = (lambda it: (it._world_size, it._rank))(iter(BatchFeed(list(range(4)))))

run("all_reduce", lambda t: api.all_reduce(t), Q(own(RANK, (2, 3))))
run("all_reduce SUM", lambda t: api.all_reduce(t, op=api.ReduceOp.SUM), Q(own(RANK, (2, 3))))
run("all_reduce avg", lambda t: api.all_reduce(t, None, "avg"), Q(own(RANK, (2, 3))))
for op in ("MAX", "MIN", "PRODUCT"):
    run("all_reduce " + op, lambda t: api.all_reduce(t, op=getattr(api.ReduceOp, op)), Q(own(RANK, (2, 3))))
run("reduce", lambda t: api.reduce(t, SIZE - 1, None), Q(own(RANK, (2, 3))))
run("broadcast", lambda t: api.broadcast(t, SIZE - 1), Q(own(RANK, (2, 3))))
for shape in [(3,), (2, 3), (2, 3, 4)]:
    flat = Q(np.full(5, 7.0))
    y = api.all_gather_into_tensor(flat, Q(own(RANK, shape, "float32")), None)
    r[("gather", shape)] = (list(y.shape), V(y), V(flat))

# refused alike on every rank: nobody is left waiting in a collective
run("send host", lambda t: api.send(t, (RANK + 1) % SIZE), Q(own(RANK, (2, 3))))
run("recv host", lambda t: api.recv(t, (RANK - 1) % SIZE), Q(own(RANK, (2, 3))))
world_reversed = api.new_group(list(range(SIZE))[::-1])
run("group host", lambda t: api.all_reduce(t, world_reversed), Q(own(RANK, (2, 3))))
r["split after refusal"] = list(c.nccl_split_groups)
run("group tuple", lambda t: api.all_reduce(t, api.new_group(tuple(range(SIZE)))), Q(own(RANK, (2, 3))))
run("group rank range", lambda t: api.broadcast(t, 0, api.new_group([0, SIZE])), Q(own(RANK, (2, 3))))
run("root range", lambda t: api.broadcast(t, SIZE), Q(own(RANK, (2, 3))))

# the barrier orders a file written on rank 0 before every read after it
note = os.path.join(os.environ["NOTE_DIR"], "note")
if RANK == 0:
    time.sleep(0.5)  # a late writer: without synchronisation the readers miss the file
    with open(note, "w") as f:
        f.write("written")
r["barrier"] = api.barrier()
with open(note) as f:
    r["barrier"] = (r["barrier"], f.read(), lines.count("use barrier, all ops in torvane nccl impl is syn."))
api.barrier()  # nobody removes the note while another rank reads it
save(r)
'''


@pytest.fixture(scope="module", params=[2, 4])
def host(request, tmp_path_factory):
    out = tmp_path_factory.mktemp(f"api_host_{request.param}")
    results, _ = run_mpi(HOST, request.param, out, env={"NOTE_DIR": str(out)})
    return request.param, results


def test_singleton_and_queries(host):
    world, results = host
    for rank, r in enumerate(results):
        assert r["queries"] == (world, rank, rank, True, True)  # the queries make no controller
        assert r["singleton"] == ("CommController", "mpi", True, True, rank)
        # a loader records the job once a controller is set up
        assert r["loader_before"] == (1, 0) and r["loader"] == (world, rank)


def test_whole_job_collectives(host):
    world, results = host
    parts = [own(q, (2, 3)) for q in range(world)]
    for rank, r in enumerate(results):
        for name, want in [("all_reduce", sum(parts)), ("all_reduce SUM", sum(parts)),
                           ("all_reduce avg", sum(parts) / world), ("broadcast", parts[-1])]:
            assert r[name][0] is None
            np.testing.assert_allclose(r[name][1], want, rtol=1e-15)
        np.testing.assert_array_equal(r["reduce"][1], sum(parts) if rank == world - 1 else parts[rank])


@pytest.mark.parametrize("op", ["MAX", "MIN", "PRODUCT"])
def test_unsupported_reduce_operation_changes_nothing(host, op):
    world, results = host
    for rank, r in enumerate(results):
        err, value = r["all_reduce " + op]
        assert err == ("ValueError", f"c_op should be 'avg' or 'sum', but get '{op.lower()[:4]}'.")
        np.testing.assert_array_equal(value, own(rank, (2, 3)))


@pytest.mark.parametrize("shape, join", [
    ((3,), lambda parts: np.concatenate(parts)),
    ((2, 3), lambda parts: np.concatenate(parts, axis=1)),
    ((2, 3, 4), lambda parts: np.stack(parts, axis=1)),
])
def test_batch_first_gather_into_a_new_tensor(host, shape, join):
    world, results = host
    expected = join([own(q, shape, "float32") for q in range(world)])
    for r in results:
        out_shape, value, flat = r[("gather", shape)]
        assert out_shape == list(expected.shape)
        np.testing.assert_array_equal(value, expected)
        np.testing.assert_array_equal(flat, np.full(5, 7.0))  # the flat argument is never written


@pytest.mark.parametrize("name, error, message", [
    ("send host", "AssertionError", ""),
    ("recv host", "AssertionError", ""),
    ("group host", "AssertionError", ""),
    ("group tuple", "ValueError", "The format of the input rank_list should be something like [[1, 2],[3, 4]], "
                                  "but is actually [({ranks})]."),
    ("group rank range", "ValueError", "Existence of a process number greater than the number of all processes it "
                                       "starts, get [[0, {world}]]."),
    ("root range", "ValueError", "The root value should not be greater than {last}, but get {world}."),
])
def test_refused_on_every_rank_with_the_tensor_unchanged(host, name, error, message):
    world, results = host
    ranks = ", ".join(str(q) for q in range(world))
    for rank, r in enumerate(results):
        err, value = r[name]
        assert err == (error, message.format(ranks=ranks, world=world, last=world - 1)), name
        np.testing.assert_array_equal(value, own(rank, (2, 3)))
        # the sub-communicator of a refused group call exists already
        assert r["split after refusal"] == [tuple(range(world))[::-1]]


def test_barrier_synchronises(host):
    for r in host[1]:
        assert r["barrier"] == (None, "written", 1)


GPU = COMMON + GPU_ROUTE + '''
T.QTensor.isGPU = lambda self: True
c = api.get_global_CommController_for_deepspeed()
pair = api.new_group([0, 1] if RANK < 2 else [3, 2])
odd = api.new_group([3, 1])
everyone = api.new_group([2, 0, 3, 1])

run("pair all_reduce", lambda t: api.all_reduce(t, pair), Q(own(RANK, (3,))))
run("pair all_reduce avg", lambda t: api.all_reduce(t, pair, "avg"), Q(own(RANK, (3,))))
run("pair all_reduce max", lambda t: api.all_reduce(t, pair, api.ReduceOp.MAX), Q(own(RANK, (3,))))
run("pair broadcast", lambda t: api.broadcast(t, pair.get_ranks()[1], pair), Q(own(RANK, (3,))))
run("pair reduce", lambda t: api.reduce(t, 1, pair), Q(own(RANK, (3,))))
y = api.all_gather_into_tensor(None, Q(own(RANK, (2, 3))), pair)
r["pair gather"] = (api.get_rank(pair), V(y))
run("odd all_reduce", lambda t: api.all_reduce(t, odd), Q(own(RANK, (3,))))  # ranks 0 and 2 join no group
run("everyone all_reduce", lambda t: api.all_reduce(t, everyone), Q(own(RANK, (3,))))
run("everyone again", lambda t: api.all_reduce(t, api.new_group(everyone)), Q(own(RANK, (3,))))
run("world all_reduce", lambda t: api.all_reduce(t), Q(own(RANK, (3,))))
run("root outside group", lambda t: api.broadcast(t, 0, odd), Q(own(RANK, (3,))))
run("world all_reduce max", lambda t: api.all_reduce(t, op="max"), Q(own(RANK, (3,))))
if RANK % 2 == 0:
    run("p2p", lambda t: api.send(t, RANK + 1), Q(own(RANK, (2, 3))))
else:
    run("p2p", lambda t: api.recv(t, RANK - 1), Q(np.zeros((2, 3))))
r["splits"] = list(c.nccl_split_groups)
save(r)
'''

GPU_WORLD = 4


@pytest.fixture(scope="module")
def gpu(tmp_path_factory):
    results, _ = run_mpi(GPU, GPU_WORLD, tmp_path_factory.mktemp("api_gpu"))
    return results


def test_group_collectives_through_the_gpu_branches(gpu):
    parts = [own(q, (3,)) for q in range(GPU_WORLD)]
    for rank, r in enumerate(gpu):
        members = [0, 1] if rank < 2 else [3, 2]
        total = sum(parts[m] for m in members)
        for name, want in [("pair all_reduce", total), ("pair all_reduce avg", total / 2),
                           ("pair broadcast", parts[members[1]]),  # the root is a global rank
                           ("pair reduce", total if rank == members[1] else parts[rank]),  # the root a position
                           ("odd all_reduce", parts[1] + parts[3] if rank in (1, 3) else parts[rank]),
                           ("everyone all_reduce", sum(parts)), ("everyone again", sum(parts)),
                           ("world all_reduce", sum(parts))]:
            assert r[name][0] is None, name
            np.testing.assert_allclose(r[name][1], want, rtol=1e-15, err_msg=name)
        position, gathered = r["pair gather"]
        assert position == members.index(rank)
        np.testing.assert_array_equal(gathered, np.concatenate([own(m, (2, 3)) for m in members], axis=1))
        for name, want in [("pair all_reduce max", "the reduce operation should be 'sum' or 'avg', but get 'max'"),
                           ("world all_reduce max", "the reduce operation should be 'sum' or 'avg', but get 'max'"),
                           ("root outside group", "0 is not in list")]:
            err, value = r[name]
            assert err == ("ValueError", want), name
            np.testing.assert_array_equal(value, parts[rank])
        # one sub-communicator per distinct rank list, in order of first use
        assert r["splits"] == [tuple(members), (3, 1), (2, 0, 3, 1)]


def test_point_to_point_through_the_gpu_branches(gpu):
    for rank, r in enumerate(gpu):
        assert r["p2p"][0] is None
        if rank % 2:
            np.testing.assert_array_equal(r["p2p"][1], own(rank - 1, (2, 3)))
