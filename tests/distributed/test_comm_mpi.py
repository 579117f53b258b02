"""The controller over MPI: two processes started by mpirun run the CPU
paths once; each result is checked against numpy applied to what every rank
contributed."""

import numpy as np
import pytest

from tests.distributed.helpers import OWN, own
from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

WORLD = 2


BODY = OWN + '''
from types import SimpleNamespace
import pytorvane.tensor as T
from pytorvane import _core
import pytorvane.distributed as D
from pytorvane.distributed.CommHub import _CommHub as H

Q = lambda a: T.QTensor(np.ascontiguousarray(a))
V = lambda t: np.array(t.data if isinstance(t, T.QTensor) else t).copy()
r = {}
r["identity_before"] = (D.is_available(), D.is_initialized(), D.get_rank(), D.get_size(), D.get_local_rank())
c = D.CommController("mpi")
r["identity"] = (c.rank, c.size, c.localrank, c.get_rank(), c.get_size(), c.getLocalRank(), D.is_initialized(),
                 c.get_device_num(), type(c.get_cpp_communicator()).__name__)

def reduced(name, make, *args):
    t = make()
    r[name] = (c.all_reduce(t, *args), V(t))

reduced("sum", lambda: Q(own(RANK, (2, 3))), "sum")
reduced("avg_f32", lambda: Q(own(RANK, (2, 3), "float32")))
reduced("SUM_core", lambda: _core.Tensor(own(RANK, (4,))), "SUM")
reduced("avg_int", lambda: Q(np.array([RANK + 1, 3 * RANK], dtype=np.int64)), "avg")
reduced("avg_complex", lambda: Q(own(RANK, (3,)) * (1 + 2j)), "AVG")
t = Q(own(RANK, (2, 3)))
r["max"] = (outcome(lambda: c.all_reduce(t, "max")), V(t))
base = Q(own(RANK, (3, 2)))
r["noncontig_all_reduce"] = (c.all_reduce(base.transpose((1, 0)), "sum"), V(base))

t = Q(own(RANK, (2, 3)))
r["reduce_sum_1"] = (c.reduce(t, 1, "sum"), V(t))
t = Q(own(RANK, (2, 3)))
r["reduce_avg_0"] = (c.reduce(t), V(t))
t = Q(own(RANK, (2, 3)))
r["reduce_root_2"] = (outcome(lambda: c.reduce(t, 2)), V(t))
t = Q(own(RANK, (2, 3)))
r["reduce_max"] = (outcome(lambda: c.reduce(t, 0, "max")), V(t))
base = Q(own(RANK, (3, 2)))
r["noncontig_reduce"] = (c.reduce(base.transpose((1, 0)), 0, "sum"), V(base))

t = Q(own(RANK, (2, 3)))
r["bcast_0"] = (c.broadcast(t), V(t))
t = _core.Tensor(own(RANK, (5,)))
r["bcast_1_core"] = (c.broadcast(t, 1), V(t))
t = Q(own(RANK, (2, 3)))
r["bcast_2"] = (outcome(lambda: c.broadcast(t, 2)), V(t))
base = Q(own(RANK, (3, 2)))
r["noncontig_bcast_1"] = (c.broadcast(base.transpose((1, 0)), 1), V(base))

for shape in [(3,), (2, 4)]:
    x = Q(own(RANK, shape))
    r[("gather", shape)] = (V(c.all_gather(x)), V(x))
for shape in [(3,), (2, 3), (2, 3, 4), (0, 3), (2, 1, 1, 5)]:
    x = Q(own(RANK, shape, "float32"))
    y = c.all_gather_batch_first(x)
    r[("batch_first", shape)] = (list(y.shape), V(y), V(x))
x = Q(own(RANK, (3, 2)))
r["gather_noncontig"] = V(c.all_gather_batch_first(x.transpose((1, 0))))
r["gather_mpi_null"] = c._mpi_all_gather_batch_first_impl(Q(own(RANK, (2, 3))), H.mpi_null, True)

peer = 1 - RANK
if RANK == 0:
    r["send"] = c.send(Q(own(0, (2, 3))), 1)
    base = Q(own(0, (3, 2)))
    r["send_noncontig"] = c.send(base.transpose((1, 0)), 1)
else:
    t = Q(np.zeros((2, 3)))
    r["send"] = (c.recv(t, 0), V(t))
    base = Q(np.zeros((3, 2)))
    r["send_noncontig"] = (c.recv(base.transpose((1, 0)), 0), V(base))
t = Q(np.zeros((2, 3)))
r["send_recv"] = (c.send_recv(Q(own(RANK, (2, 3))), peer, t, peer), V(t))
# a sub-communicator in reverse rank order: the peer is addressed by its rank in it
sub = MPI.COMM_WORLD.Split(0, peer)
t = Q(np.zeros((4,)))
r["send_recv_subcomm"] = (c.send_recv(Q(own(RANK, (4,))), 1 - sub.rank, t, 1 - sub.rank, subcomm=sub), V(t))
sub.Free()
base = Q(np.zeros((3, 2)))
r["send_recv_noncontig_recv"] = outcome(lambda: c.send_recv(Q(own(RANK, (2, 3))), peer, base.transpose((1, 0)), peer))
r["dest_errors"] = (outcome(lambda: c.send(Q(own(RANK, (2,))), 2)), outcome(lambda: c.recv(Q(own(RANK, (2,))), 5)),
                    outcome(lambda: c.send_recv(Q(own(RANK, (2,))), 2, Q(own(RANK, (2,))), 0)))

grads = [Q(own(RANK, (2,))), None, Q(own(RANK, (3,)))]
r["grad_allreduce"] = (c.grad_allreduce(SimpleNamespace(params=[SimpleNamespace(grad=g) for g in grads])),
                       [None if g is None else V(g) for g in grads])
state = {"w": Q(own(RANK, (2, 2))), "running_mean": Q(own(RANK, (3,)))}
model = SimpleNamespace(state_dict=lambda: state)
r["param_allreduce"] = (c.param_allreduce(model), {k: V(v) for k, v in state.items()})
state = {"w": Q(own(RANK, (2, 2))), "b": Q(own(RANK, (3,)))}
r["broadcast_model_params"] = (c.broadcast_model_params(model), {k: V(v) for k, v in state.items()})
acc = Q(np.array([0.5 + RANK]))
r["acc_allreduce"] = (c.acc_allreduce(acc) is acc, V(acc))
r["barrier"] = (c.barrier(), c.barrier_group((0, 1)))

# one group all-reduce per step: each step's sub-communicator is released
t = Q(own(RANK, (3,)))
for _ in range(5000):
    c.all_reduce_group(t, "avg", (0, 1))
r["group_loop"] = V(t)

# MPI is bound once: a later binding neither imports mpi4py nor probes again
saved = sys.modules["mpi4py"]
sys.modules["mpi4py"] = None
r["import_mpi_again"] = outcome(H.import_mpi)
sys.modules["mpi4py"] = saved
r["destroy"] = (c.destroy(), c.get_cpp_communicator(), D.is_initialized(), c.destroy())
save(r)
'''


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    results, _ = run_mpi(BODY, WORLD, tmp_path_factory.mktemp("mpi2"), timeout=240)
    return results


def everyone(shape, dtype="float64"):
    return [own(r, shape, dtype) for r in range(WORLD)]


def test_identity_and_construction(ranks):
    for rank, r in enumerate(ranks):
        assert r["identity_before"] == (True, False, rank, WORLD, rank)
        assert r["identity"] == (rank, WORLD, rank, rank, WORLD, rank, True, 0, "NCCLCommunicator")
        assert r["barrier"] == (None, None)
        assert r["destroy"] == (None, None, False, None)
        assert r["import_mpi_again"] is True


@pytest.mark.parametrize("key, expected", [
    ("sum", lambda: sum(everyone((2, 3)))),
    ("avg_f32", lambda: (sum(everyone((2, 3), "float32")) / WORLD).astype(np.float32)),
    ("SUM_core", lambda: sum(everyone((4,)))),
    ("avg_int", lambda: np.trunc((np.array([1, 0]) + np.array([2, 3])) / WORLD).astype(np.int64)),
    ("avg_complex", lambda: sum(o * (1 + 2j) for o in everyone((3,))) / WORLD),
    ("noncontig_all_reduce", lambda: sum(everyone((3, 2)))),
])
def test_all_reduce(ranks, key, expected):
    for r in ranks:
        result, value = r[key]
        assert result is None
        np.testing.assert_allclose(value, expected(), rtol=1e-6)
        assert value.dtype == np.asarray(expected()).dtype


def test_unknown_reduce_text_is_refused_before_data_moves(ranks):
    for rank, r in enumerate(ranks):
        for key in ("max", "reduce_max"):
            err, value = r[key]
            assert err == ("ValueError", "c_op should be 'avg' or 'sum', but get 'max'.")
            np.testing.assert_array_equal(value, own(rank, (2, 3)))


def test_reduce(ranks):
    total = sum(everyone((2, 3)))
    for rank, r in enumerate(ranks):
        np.testing.assert_array_equal(r["reduce_sum_1"][1], total if rank == 1 else own(rank, (2, 3)))
        np.testing.assert_array_equal(r["reduce_avg_0"][1], total / WORLD if rank == 0 else own(rank, (2, 3)))
        np.testing.assert_array_equal(r["noncontig_reduce"][1],
                                      sum(everyone((3, 2))) if rank == 0 else own(rank, (3, 2)))
        err, value = r["reduce_root_2"]
        assert err == ("ValueError", "The root value should not be greater than 1, but get 2.")
        np.testing.assert_array_equal(value, own(rank, (2, 3)))


def test_broadcast(ranks):
    for rank, r in enumerate(ranks):
        assert r["bcast_0"][0] is None
        np.testing.assert_array_equal(r["bcast_0"][1], own(0, (2, 3)))
        np.testing.assert_array_equal(r["bcast_1_core"][1], own(1, (5,)))
        np.testing.assert_array_equal(r["noncontig_bcast_1"][1], own(1, (3, 2)))
        err, value = r["bcast_2"]
        assert err == ("ValueError", "The root value should not be greater than 1, but get 2.")
        np.testing.assert_array_equal(value, own(rank, (2, 3)))


def test_all_gather_stacks_in_rank_order(ranks):
    for rank, r in enumerate(ranks):
        for shape in [(3,), (2, 4)]:
            gathered, sent = r[("gather", shape)]
            np.testing.assert_array_equal(gathered, np.stack(everyone(shape)))
            np.testing.assert_array_equal(sent, own(rank, shape))


@pytest.mark.parametrize("shape", [(3,), (2, 3), (2, 3, 4), (0, 3), (2, 1, 1, 5)])
def test_all_gather_batch_first(ranks, shape):
    parts = everyone(shape, "float32")
    if len(shape) == 1:
        expected = np.concatenate(parts)
    elif len(shape) == 2:
        expected = np.concatenate(parts, axis=1)
    else:
        expected = np.stack(parts, axis=1)  # [B, P, d1, ..., dk], the GPU and torch layout
    for rank, r in enumerate(ranks):
        out_shape, value, sent = r[("batch_first", shape)]
        assert out_shape == list(expected.shape)
        np.testing.assert_array_equal(value, expected)
        np.testing.assert_array_equal(sent, own(rank, shape, "float32"))
        assert value.dtype == np.float32


def test_gather_of_a_strided_input_and_outside_the_group(ranks):
    expected = np.concatenate([o.T for o in everyone((3, 2))], axis=1)
    for r in ranks:
        np.testing.assert_array_equal(r["gather_noncontig"], expected)
        assert r["gather_mpi_null"] is None


def test_point_to_point(ranks):
    assert ranks[0]["send"] is None and ranks[0]["send_noncontig"] is None
    np.testing.assert_array_equal(ranks[1]["send"][1], own(0, (2, 3)))
    np.testing.assert_array_equal(ranks[1]["send_noncontig"][1], own(0, (3, 2)))  # through the caller's strided view
    for rank, r in enumerate(ranks):
        np.testing.assert_array_equal(r["send_recv"][1], own(1 - rank, (2, 3)))
        np.testing.assert_array_equal(r["send_recv_subcomm"][1], own(1 - rank, (4,)))
        assert r["send_recv_noncontig_recv"] == ("AssertionError", "recv_buffer must be contiguous for MPI send_recv")
        assert r["dest_errors"] == (
            ("ValueError", "The destination process number should not exceed 1, but get 2."),
            ("ValueError", "The source process number should not exceed 1, but get 5."),
            ("ValueError", "The destination process number should not exceed 1, but get 2."))


def test_model_synchronisation(ranks):
    for r in ranks:
        _, grads = r["grad_allreduce"]
        np.testing.assert_array_equal(grads[0], sum(everyone((2,))) / WORLD)
        assert grads[1] is None
        np.testing.assert_array_equal(grads[2], sum(everyone((3,))) / WORLD)
        _, state = r["param_allreduce"]
        np.testing.assert_array_equal(state["w"], sum(everyone((2, 2))) / WORLD)
        np.testing.assert_array_equal(state["running_mean"], sum(everyone((3,))) / WORLD)
        _, state = r["broadcast_model_params"]
        np.testing.assert_array_equal(state["w"], own(0, (2, 2)))
        np.testing.assert_array_equal(state["b"], own(0, (3,)))
        assert r["acc_allreduce"][0] is True
        np.testing.assert_array_equal(r["acc_allreduce"][1], [1.0])


def test_many_group_reductions_release_their_communicators(ranks):
    for r in ranks:
        np.testing.assert_allclose(r["group_loop"], sum(everyone((3,))) / WORLD)
