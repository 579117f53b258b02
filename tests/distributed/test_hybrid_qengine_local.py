"""The bit-group machine, the communicator wrapper and the hybrid layer in one
process: the bit group's layout taken without touching the job's, the layer's
substitution window restored after success and failure, the controller
lookup, and the wrapper's operations over stand-in communicators."""

import os
import threading

import numpy as np
import pytest

import pytorvane.distributed.hybrid as package
from pytorvane.distributed.hybrid import hybrid_distributed_qengine as hq
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
from pytorvane.nn import Module
from pytorvane.tensor import QTensor


def test_machine_takes_the_bit_group_layout_and_leaves_the_module_alone(monkeypatch):
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")
    before = dq.get_size, dq.get_rank
    qm = package.HybridDistributedQEngine(6, 2, 1)
    assert (qm.world_size, qm.rank, qm.log_world_size, qm.local_qubit) == (2, 1, 1, 5)
    assert (dq.get_size, dq.get_rank) == before and (dq.get_size(), dq.get_rank()) == (1, 0)
    assert not np.asarray(qm.states.to_numpy()).any()  # the all-zero amplitude lies on bit rank 0
    lead = hq.HybridDistributedQEngine(6, 4, 0, grad_switch="adjoint")
    assert lead.local_qubit == 4 and lead.grad_switch == "adjoint"
    assert np.asarray(lead.states.to_numpy()).reshape(-1)[0] == 1
    with pytest.raises(AssertionError, match="The number of launched processes must be a power of 2, but get 3"):
        hq.HybridDistributedQEngine(6, 3, 0)
    assert (dq.get_size, dq.get_rank) == before


def test_a_machine_built_meanwhile_on_another_thread_takes_the_jobs_layout(monkeypatch):
    # While a bit-group machine makes its first shard, another thread builds a
    # job-wide machine: that one's layout is the job's, not the bit group's.
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")
    made = dq._gen_dist_init_state
    seen = []

    def build_elsewhere():
        seen.append((dq.get_size(), dq.get_rank()))
        other = dq.DistributedQEngine(3)
        seen.append((other.world_size, other.rank, other.local_qubit))

    def first_shard(*args):
        if not seen:
            worker = threading.Thread(target=build_elsewhere)
            worker.start()
            worker.join(timeout=60)
        return made(*args)

    monkeypatch.setattr(dq, "_gen_dist_init_state", first_shard)
    qm = hq.HybridDistributedQEngine(4, 4, 3)
    assert seen == [(1, 0), (1, 0, 3)]
    assert (qm.world_size, qm.rank, qm.local_qubit) == (4, 3, 2)


def test_reorder_local_machine_over_a_bit_group_counts_the_groups_processes(monkeypatch):
    monkeypatch.setattr(dq, "get_size", lambda: 4)  # the job: two bit groups of two processes
    monkeypatch.setattr(dq, "get_rank", lambda: 3)
    monkeypatch.setattr(qs, "qr_Comm_OP", object())  # no communicator is made
    qm = hq.HybridDistributedQEngine(4, 2, 1, grad_switch="adjoint")
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": 4, "global_qubit": 1})
    qm.reset_states(3)
    local = dq.QubitReorderLocalQEngine(qm)
    assert (local.global_qubit, local.local_qubit, local.all_qubit, local.batch_size) == (1, 3, 4, 3)
    assert (local.qr_exec.num_proc, local.qr_exec.n_global) == (2, 1) and local.states is qm.states

class FakeMpi:
    """An MPI communicator of a group of ``size`` alike processes: a sum is
    ``size`` times the own value."""

    def __init__(self, rank=1, size=2):
        self.rank, self.size, self.calls = rank, size, []

    def Allreduce(self, send, recv, op):
        self.calls.append("Allreduce")
        recv[...] = send * self.size

    def Sendrecv(self, send, dest, recvbuf, source):
        self.calls.append(("Sendrecv", dest, source))
        recvbuf[...] = send + 100

    def Get_rank(self):
        return self.rank

    def Get_size(self):
        return self.size

    def Barrier(self):
        self.calls.append("Barrier")


@pytest.fixture
def no_controller(monkeypatch):
    monkeypatch.setitem(hq._HybridCommWrapper._cc_cache, os.getpid(), None)


@pytest.mark.parametrize("op, factor", [("sum", 2.0), ("AVG", 1.0), ("avg", 1.0), ("Sum", 2.0)])
def test_mpi_all_reduce_without_a_controller(no_controller, op, factor):
    fake = FakeMpi()
    w = hq._HybridCommWrapper(fake)
    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = QTensor(values.copy())
    assert w.all_reduce(t, c_op=op) is None
    np.testing.assert_array_equal(t.to_numpy(), values * factor)
    strided = QTensor(np.arange(12, dtype=np.float64).reshape(3, 4)).transpose((1, 0))  # not contiguous
    w.all_reduce(strided, op)
    np.testing.assert_array_equal(strided.to_numpy(), np.arange(12.0).reshape(3, 4).T * factor)


@pytest.mark.parametrize("route", ["mpi controller", "mpi fallback", "facade"])
@pytest.mark.parametrize("op", ["max", "MIN", "prod", None])
def test_other_reduce_operations_are_refused_before_anything_is_sent(monkeypatch, route, op):
    sent = []

    class Controller:
        def all_reduce_subcomm(self, *args, **kwargs):
            sent.append(args)

    monkeypatch.setitem(hq._HybridCommWrapper._cc_cache, os.getpid(), Controller() if route == "mpi controller" else None)
    monkeypatch.setattr(hq, "_facade", lambda: pytest.fail("the facade was reached"))
    fake = FakeMpi()
    w = hq._HybridCommWrapper(fake if route != "facade" else object())
    t = QTensor(np.ones(3))
    with pytest.raises(ValueError, match="c_op should be 'avg' or 'sum', but get " + repr(op).replace("'", ".")):
        w.all_reduce(t, c_op=op)
    assert sent == [] and fake.calls == []
    np.testing.assert_array_equal(t.to_numpy(), np.ones(3))


def test_controller_lookup_is_cached_per_process_and_a_failure_remembered(monkeypatch):
    cache = {}
    monkeypatch.setattr(hq._HybridCommWrapper, "_cc_cache", cache)
    imports = []

    def failing():
        imports.append(1)
        raise ValueError("pipeline parallism needs pytorvane compiled with nccl, try in linux.")

    monkeypatch.setattr(hq, "_facade", failing)
    assert hq._HybridCommWrapper._get_cc() is None
    assert hq._HybridCommWrapper(FakeMpi())._get_cc() is None and not hq._HybridCommWrapper(FakeMpi())._has_cc()
    assert imports == [1] and cache == {os.getpid(): None}
    cache.clear()
    marker = object()
    monkeypatch.setattr(hq, "_facade", lambda: type("F", (), {"get_global_CommController_for_deepspeed":
                                                             staticmethod(lambda: marker)}))
    assert hq._HybridCommWrapper._get_cc() is marker and hq._HybridCommWrapper(FakeMpi())._has_cc()


def test_mpi_rank_size_exchange_and_barrier(no_controller):
    fake = FakeMpi(rank=1, size=4)
    w = hq._HybridCommWrapper(fake)
    assert (w.get_rank(), w.get_size()) == (1, 4)
    send, recv = QTensor(np.arange(4.0)), QTensor(np.zeros(4))
    assert w.send_recv(send, 3, recv, 2) is None
    np.testing.assert_array_equal(recv.to_numpy(), np.arange(4.0) + 100)  # straight into the tensor's memory
    strided = QTensor(np.zeros((4, 2))).transpose((1, 0))  # a receive into a copy would be lost
    for buffer in (strided, np.zeros((4, 2)).T):
        with pytest.raises(AssertionError, match="recv_buffer must be contiguous for MPI send_recv"):
            w.send_recv(send, 3, buffer, 2)
    assert w.Barrier() is None
    assert fake.calls == [("Sendrecv", 3, 2), "Barrier"]


class Facade:
    """The facade's calls as a group's wrapper makes them; transfers recorded."""

    def __init__(self, rank):
        self.rank, self.calls = rank, []

    def get_rank(self, group=None):
        return group.get_rank(self.rank)

    def get_world_size(self, group=None):
        return group.get_size()

    def all_reduce(self, t, group=None, op="sum"):
        self.calls.append(("all_reduce", list(group.ranks), op))
        t[:] = t * group.get_size()

    def send(self, t, dst):
        self.calls.append(("send", dst))

    def recv(self, t, src):
        self.calls.append(("recv", src))
        t[:] = QTensor(np.full(t.shape, float(src)))


def test_facade_group_rank_size_reduce_and_barrier(monkeypatch):
    from pytorvane.distributed.configs.comm import ProcessGroup

    facade = Facade(rank=6)
    monkeypatch.setattr(hq, "_facade", lambda: facade)
    w = hq._HybridCommWrapper(ProcessGroup([4, 6]))
    assert not w._is_mpi and (w.get_rank(), w.get_size()) == (1, 2)
    t = QTensor(np.array([1.0, 3.0]))
    w.all_reduce(t, "Avg")
    np.testing.assert_array_equal(t.to_numpy(), [1.0, 3.0])
    w.all_reduce(t, "sum")
    np.testing.assert_array_equal(t.to_numpy(), [2.0, 6.0])
    assert facade.calls == [("all_reduce", [4, 6], "sum")] * 2
    facade.calls.clear()
    assert w.Barrier() is None and facade.calls == []  # communicates nothing


@pytest.mark.parametrize("me, dest, source, order", [
    (0, 1, 1, ["send", "recv"]),  # the lower group rank sends first ...
    (1, 0, 0, ["recv", "send"]),  # ... the higher receives first
    (1, 2, 0, ["send", "recv"]),  # a cycle: towards a higher rank, send first
    (2, 0, 1, ["recv", "send"]),
])
def test_facade_exchange_is_ordered_by_group_rank(monkeypatch, me, dest, source, order):
    from pytorvane.distributed.configs.comm import ProcessGroup

    ranks = [5, 3, 7]  # group order, not global order
    facade = Facade(rank=ranks[me])
    monkeypatch.setattr(hq, "_facade", lambda: facade)
    recv = QTensor(np.zeros(2))
    hq._HybridCommWrapper(ProcessGroup(ranks)).send_recv(QTensor(np.ones(2)), dest, recv, source)
    assert [c[0] for c in facade.calls] == order
    assert dict(facade.calls) == {"send": ranks[dest], "recv": ranks[source]}  # global ranks
    np.testing.assert_array_equal(recv.to_numpy(), [ranks[source]] * 2)


class Circuit(Module):
    """A stand-in for an adjoint layer: its machine as ``qm``, and a forward
    that records the reorder communicator in force."""

    def __init__(self, qm, fail=False):
        super().__init__()
        self.qm, self.fail, self.seen = qm, fail, []

    def forward(self, x):
        self.seen.append(qs.qr_Comm_OP)
        if self.fail:
            raise RuntimeError("circuit failed")
        return x * 2


@pytest.mark.parametrize("before", [None, "a controller"])
def test_layer_routes_each_forward_and_restores_the_reorder_communicator(monkeypatch, before):
    monkeypatch.setattr(qs, "qr_Comm_OP", before)
    qm = hq.HybridDistributedQEngine(4, 2, 0, grad_switch="adjoint")
    inner = Circuit(qm)
    layer = hq.HybridQnLayer(inner, FakeMpi())
    assert qm.get_custom_comm() is layer._bit_wrapper and layer._bit_wrapper._is_mpi
    assert layer.adjoint_layer is inner and inner in list(layer.modules())
    np.testing.assert_array_equal(layer(QTensor(np.ones(2))).to_numpy(), [2.0, 2.0])
    assert inner.seen == [layer._bit_wrapper] and qs.qr_Comm_OP is before
    failing = hq.HybridQnLayer(Circuit(qm, fail=True), FakeMpi())
    with pytest.raises(RuntimeError, match="circuit failed"):
        failing(QTensor(np.ones(2)))
    assert qs.qr_Comm_OP is before
    # nested layers restore in reverse order
    outer = hq.HybridQnLayer(Circuit(qm), FakeMpi())
    outer.adjoint_layer.forward = lambda x: (outer.adjoint_layer.seen.append(qs.qr_Comm_OP), layer(x))[1]
    outer(QTensor(np.ones(2)))
    assert outer.adjoint_layer.seen == [outer._bit_wrapper] and inner.seen[-1] is layer._bit_wrapper
    assert qs.qr_Comm_OP is before


def test_layer_accepts_a_machine_without_custom_communicator(monkeypatch):
    monkeypatch.setattr(qs, "qr_Comm_OP", None)
    inner = Circuit(object())
    layer = hq.HybridQnLayer(inner, FakeMpi())
    layer(QTensor(np.ones(1)))
    assert inner.seen == [layer._bit_wrapper]
    with pytest.raises(AttributeError):
        hq.HybridQnLayer(Module(), FakeMpi())
