"""The module-level collective API in one process without MPI: the
per-process controller singleton (creation, teardown, the exit hook and its
process-id guard), process groups, the reduce-operation names, what each
function hands to the controller and the checks that come first."""

import json
import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pytorvane.tensor as T
from pytorvane import config
from pytorvane.device import DEV_CPU, DEV_GPU_0
from pytorvane.distributed.configs import comm as api
from pytorvane.dtype import kfloat32, kfloat64

ENV = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "PYTORVANE_USE_MPI")


@pytest.fixture(autouse=True)
def one_process(monkeypatch):
    """A job of one process without MPI; no singleton before or after the test."""
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "1")
    api.destroy_global_CommController_for_deepspeed()
    yield
    api.destroy_global_CommController_for_deepspeed()
    config.set_is_mpi_used(None)
    config.set_is_dist_init(False)


class FakeController:
    """Records its construction and every call made on it."""

    made = []

    def __init__(self, backend):
        self.backend = backend
        self.calls = []
        self.fail_destroy = None
        FakeController.made.append(self)

    def destroy(self):
        self.calls.append(("destroy",))
        if self.fail_destroy is not None:
            raise self.fail_destroy

    def __getattr__(self, name):
        def record(*args):
            self.calls.append((name,) + args)
            return "gathered" if "gather" in name else None
        return record


@pytest.fixture
def fake(monkeypatch):
    FakeController.made = []
    monkeypatch.setattr(api, "CommController", FakeController)
    return FakeController


@pytest.mark.parametrize("mpi_used, backend", [(True, "mpi"), (False, "nccl")])
def test_singleton_made_once_per_module_state(fake, mpi_used, backend):
    config.set_is_mpi_used(mpi_used)
    first = api.get_global_CommController_for_deepspeed()
    assert first.backend == backend and api.get_global_CommController_for_deepspeed() is first
    assert api.pp_Comm_OP is first and api._pp_Comm_OP_pid == os.getpid() and len(fake.made) == 1
    assert api.destroy_global_CommController_for_deepspeed() is None
    assert first.calls == [("destroy",)] and api.pp_Comm_OP is None and api._pp_Comm_OP_pid is None
    api.destroy_global_CommController_for_deepspeed()  # a second time: nothing left to release
    assert first.calls == [("destroy",)]
    assert api.get_global_CommController_for_deepspeed() is not first and len(fake.made) == 2


@pytest.mark.parametrize("error, escapes", [(RuntimeError("boom"), False), (KeyboardInterrupt(), True)])
def test_destroy_resets_the_singleton_whatever_the_release_raises(fake, error, escapes):
    api.get_global_CommController_for_deepspeed().fail_destroy = error
    if escapes:  # an interrupt is not swallowed, but the globals are reset first
        with pytest.raises(KeyboardInterrupt):
            api.destroy_global_CommController_for_deepspeed()
    else:
        assert api.destroy_global_CommController_for_deepspeed() is None
    assert api.pp_Comm_OP is None and api._pp_Comm_OP_pid is None


def test_destroy_in_another_process_leaves_the_singleton(fake):
    made = api.get_global_CommController_for_deepspeed()
    api._pp_Comm_OP_pid = os.getpid() + 1  # as seen from a forked child
    try:
        api.destroy_global_CommController_for_deepspeed()
        assert made.calls == [] and api.pp_Comm_OP is made and api._pp_Comm_OP_pid == os.getpid() + 1
        assert api.get_global_CommController_for_deepspeed() is made
    finally:
        api._pp_Comm_OP_pid = os.getpid()


def test_failed_construction_leaves_no_singleton(monkeypatch):
    def refuse(backend):
        raise RuntimeError("no communicator")

    monkeypatch.setattr(api, "CommController", refuse)
    with pytest.raises(RuntimeError, match="no communicator"):
        api.get_global_CommController_for_deepspeed()
    assert api.pp_Comm_OP is None and api._pp_Comm_OP_pid is None


def test_real_singleton_without_mpi():
    c = api.get_global_CommController_for_deepspeed()
    assert type(c).__name__ == "CommController" and c.backend == "nccl" and (c.rank, c.size) == (0, 1)
    assert config.get_is_dist_init() is True
    api.destroy_global_CommController_for_deepspeed()
    assert c.get_cpp_communicator() is None and config.get_is_dist_init() is False


def _run(code, **env):
    full = dict(os.environ, RANK="0", WORLD_SIZE="1", **env)
    full.pop("PYTORVANE_USE_MPI", None)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full,
                         timeout=120, cwd=os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_exit_hook_releases_only_in_the_creating_process(tmp_path):
    """Parent and forked child both end through normal interpreter exit; only
    the parent's exit hook releases the controller."""
    log = tmp_path / "released"
    out = _run(f"""
        import json, os, sys
        from pytorvane.distributed.CommHub import CommController
        from pytorvane.distributed.configs import comm as api

        def destroy(self):
            with open({str(log)!r}, "a") as f:
                f.write(str(os.getpid()) + "\\n")
        CommController.destroy = destroy

        c = api.get_global_CommController_for_deepspeed()
        pid = os.fork()
        if pid == 0:
            api.destroy_global_CommController_for_deepspeed()
            same = api.get_global_CommController_for_deepspeed() is c and api._pp_Comm_OP_pid == os.getppid()
            sys.exit(0 if same else 3)
        _, status = os.waitpid(pid, 0)
        print(json.dumps([os.getpid(), os.waitstatus_to_exitcode(status)]))
        """)
    parent, child_status = json.loads(out.strip().splitlines()[-1])
    assert child_status == 0
    assert log.read_text().split() == [str(parent)]


def test_refuses_to_load_without_nccl():
    out = _run("""
        import atexit, json
        import pytorvane.distributed.CommHub, pytorvane.dtype, pytorvane.logger, pytorvane.tensor
        hooks = atexit._ncallbacks()
        try:
            import pytorvane.distributed.configs.comm
            seen = "loaded"
        except ValueError as err:
            seen = str(err)
        print(json.dumps([seen, atexit._ncallbacks() - hooks]))
        """, PYTORVANE_NCCL="0")
    assert json.loads(out.strip().splitlines()[-1]) == [
        "pipeline parallism needs pytorvane compiled with nccl, try in linux.", 0]


def test_process_groups():
    ranks = [0, 2]
    group = api.ProcessGroup(ranks)
    assert repr(group) == "ProcessGroup : [0, 2]" and group.get_ranks() is ranks and group.get_size() == 2
    assert api.ProcessGroup([4, 6]).get_rank(6) == 1 and api.ProcessGroup([5, 3, 5]).get_rank(5) == 0
    again = api.new_group(group)
    assert type(again) is api.ProcessGroup and again is not group and again.get_ranks() is ranks
    for make in (api.new_group, api.ProcessGroup):
        with pytest.raises(TypeError):
            make()


def test_names_and_queries(monkeypatch):
    assert (api.ReduceOp.SUM, api.ReduceOp.PRODUCT, api.ReduceOp.MIN, api.ReduceOp.MAX) == ("sum", "prod", "min",
                                                                                           "max")
    assert api.supported_types == [kfloat64, kfloat32]
    assert api.is_initialized() is True and api.pp_Comm_OP is None  # even before any controller exists
    monkeypatch.setenv("PYTORVANE_GPU_COUNT", "3")
    assert api.device_count() == 3
    monkeypatch.setenv("RANK", "1")
    monkeypatch.setenv("WORLD_SIZE", "4")
    monkeypatch.setenv("LOCAL_RANK", "1")
    group = api.ProcessGroup([3, 1])
    assert (api.get_rank(), api.get_global_rank(), api.get_world_size(), api.get_local_rank()) == (1, 1, 4, 1)
    assert (api.get_rank(group), api.get_world_size(group)) == (1, 2)
    monkeypatch.setenv("RANK", "0")
    with pytest.raises(ValueError):
        api.get_rank(group)
    assert api.pp_Comm_OP is None  # the queries make no controller


def test_set_device_touches_the_device():
    assert api.set_device(DEV_CPU) is None
    with pytest.raises(RuntimeError, match="CPU only"):
        api.set_device(DEV_GPU_0)


def test_barrier_logs_then_synchronises(fake, caplog):
    order = []
    controller = api.get_global_CommController_for_deepspeed()
    controller.barrier = lambda: order.append(("barrier", [r.getMessage() for r in caplog.records]))
    with caplog.at_level(logging.INFO, logger="pytorvane"):
        assert api.barrier() is None
    assert order == [("barrier", ["use barrier, all ops in torvane nccl impl is syn."])]


def q(shape=(2, 3)):
    return T.QTensor(np.arange(np.prod(shape), dtype=np.float64).reshape(shape))


G = [3, 5]
KEY = (3, 5)
SPLIT = ("_nccl_split_group", [G])

# call(t, group), the controller calls it makes
FORWARDS = [
    ("broadcast", lambda t, g: api.broadcast(t, 2), [("broadcast", "t", 2)]),
    ("all_reduce", lambda t, g: api.all_reduce(t), [("all_reduce", "t", "sum")]),
    ("all_reduce SUM", lambda t, g: api.all_reduce(t, op=api.ReduceOp.SUM), [("all_reduce", "t", "sum")]),
    ("all_reduce MAX", lambda t, g: api.all_reduce(t, None, api.ReduceOp.MAX), [("all_reduce", "t", "max")]),
    ("reduce", lambda t, g: api.reduce(t, 1, None), [("reduce", "t", 1, "sum")]),
    ("gather", lambda t, g: api.all_gather_into_tensor("flat", t, None), [("all_gather_batch_first", "t")]),
    ("send", lambda t, g: api.send(t, 1), [("send", "t", 1)]),
    ("recv", lambda t, g: api.recv(t, 1), [("recv", "t", 1)]),
    # with a group: the sub-communicator first, global root to group position, the rank list's tuple
    ("group broadcast", lambda t, g: api.broadcast(t, root=5, group=g), [SPLIT, ("broadcast_group", "t", 1, KEY)]),
    ("group all_reduce", lambda t, g: api.all_reduce(t, g, "avg"), [SPLIT, ("all_reduce_group", "t", "avg", KEY)]),
    ("group reduce", lambda t, g: api.reduce(t, 1, g), [SPLIT, ("reduce_group", "t", 1, "sum", KEY)]),
    ("group gather", lambda t, g: api.all_gather_into_tensor(None, t, g),
     [SPLIT, ("all_gather_batch_first_group", "t", KEY)]),
]


@pytest.mark.parametrize("name, call, expected", FORWARDS, ids=[f[0] for f in FORWARDS])
def test_calls_handed_to_the_controller(fake, monkeypatch, name, call, expected):
    monkeypatch.setattr(T.QTensor, "isGPU", lambda self: True)
    t = q()
    result = call(t, api.ProcessGroup(G))
    calls = [tuple("t" if a is t else a for a in c) for c in api.get_global_CommController_for_deepspeed().calls]
    assert calls == expected
    assert result == ("gathered" if "gather" in name else None)


# refused by the checks that every process makes alike: AssertionError without a message
REFUSED = [
    ("send cpu", lambda t, g: api.send(t, 1), []),
    ("recv cpu", lambda t, g: api.recv(t, 1), []),
    ("send numpy", lambda t, g: api.send(np.zeros(3), 1), []),
    ("group all_reduce cpu", lambda t, g: api.all_reduce(t, g), [SPLIT]),
    ("group broadcast cpu", lambda t, g: api.broadcast(t, 3, g), [SPLIT]),
    ("group reduce cpu", lambda t, g: api.reduce(t, 0, g), [SPLIT]),
    ("group gather cpu", lambda t, g: api.all_gather_into_tensor(None, t, g), [SPLIT]),
]


@pytest.mark.parametrize("name, call, expected", REFUSED, ids=[r[0] for r in REFUSED])
def test_checks_refuse_host_tensors_for_groups_and_peers(fake, name, call, expected):
    t = q()
    with pytest.raises(AssertionError) as info:
        call(t, api.ProcessGroup(G))
    assert str(info.value) == ""
    assert api.get_global_CommController_for_deepspeed().calls == expected
    np.testing.assert_array_equal(np.array(t.data), np.arange(6.0).reshape(2, 3))


def test_group_all_reduce_needs_a_contiguous_tensor(fake, monkeypatch):
    monkeypatch.setattr(T.QTensor, "isGPU", lambda self: True)
    with pytest.raises(AssertionError):
        api.all_reduce(q((3, 2)).transpose((1, 0)), api.ProcessGroup(G))
    assert api.get_global_CommController_for_deepspeed().calls == [SPLIT]


@pytest.mark.parametrize("call", [lambda: api.reduce(q(), 0), lambda: api.all_gather_into_tensor(q(), None),
                                  lambda: api.send(q()), lambda: api.set_device()])
def test_required_arguments(fake, call):
    with pytest.raises(TypeError):
        call()
    assert FakeController.made == []
