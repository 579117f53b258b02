"""Collectives of the torch backend: two gloo processes on this machine run
every operation once through the backend object; argument and error handling
in this process; loading without torch's distributed package."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
if not dist.is_available() or not dist.is_gloo_available():
    pytest.skip("torch.distributed without the gloo transport", allow_module_level=True)


from pytorvane.torch import TorchNativeBackend as B  # noqa: E402
from pytorvane.torch import _distributed  # noqa: E402
from tests.helpers import run_ranks  # noqa: E402

WORLD = 2


def _own(rank, dtype=torch.float64):
    """The tensor that rank ``rank`` contributes."""
    return (torch.arange(6, dtype=torch.float64).reshape(2, 3) * (rank + 1) + rank).to(dtype)


def _worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), LOCAL_RANK=str(rank))
    import pytorvane.tensor as T
    from pytorvane import backends

    backends.set_backend("torch")
    be = backends.get_backend()
    other = 1 - rank
    r = {"backend": be.__name__, "initialized_before": be.is_initialized()}
    r["init"] = be.init_process_group("gloo", rank, WORLD)
    r["init_again"] = be.init_process_group("gloo", 5, 7)  # no-op once the group exists
    r["queries"] = (be.is_initialized(), be.is_available(), be.get_rank(), be.get_size(), be.get_world_size(),
                    be.get_local_rank(), be.get_device_num())

    everyone = be.init_groups([0, 1])
    singles = be.init_groups([[0], [1]])
    r["groups"] = (be.check_comm(everyone), everyone.size(), be.get_rank(everyone), be.get_size(everyone),
                   len(singles), be.check_comm(singles[rank]), singles[rank].size())

    results = {}
    q = T.QTensor(_own(rank))  # a wrapper: the collective works on its torch tensor in place
    results["all_reduce_sum"] = (be.all_reduce(q, "sum"), q.data)
    t = _own(rank)
    results["all_reduce_avg"] = (be.all_reduce(t, "avg"), t)
    t = _own(rank)
    results["all_reduce_sum_group"] = (be.all_reduce(t, "sum", everyone), t)
    t = _own(rank)
    results["reduce_sum_to_1"] = (be.reduce(t, 1, "sum"), t)
    t = _own(rank)
    results["reduce_avg_to_0_group"] = (be.reduce(t, 0, "avg", everyone), t)
    t = _own(rank)
    results["broadcast_from_1"] = (be.distributed_broadcast(t, 1), t)
    t = _own(rank)
    results["broadcast_from_0_group"] = (be.distributed_broadcast(t, 0, everyone), t)
    results["gather"] = (None, be.all_gather_to_tensor(T.QTensor(_own(rank))))
    results["gather_int64_group"] = (None, be.all_gather_to_tensor(_own(rank, torch.int64), everyone))
    results["gather_own_group"] = (None, be.all_gather_to_tensor(_own(rank), singles[rank]))

    if rank == 0:
        results["send_recv_pair"] = (be.send(_own(0), 1), None)
    else:
        t = torch.zeros(2, 3, dtype=torch.float64)
        results["send_recv_pair"] = (be.recv(t, 0), t)
    if rank == 1:
        results["send_recv_pair_back"] = (be.send(_own(1), 0, everyone), None)
    else:
        t = torch.zeros(2, 3, dtype=torch.float64)
        results["send_recv_pair_back"] = (be.recv(t, 1, everyone), t)
    if rank == 0:  # a transposed view is sent, and received into one, by its values
        results["send_recv_strided"] = (be.send(_own(0).t().contiguous().t(), 1), None)
    else:
        t = torch.zeros(3, 2, dtype=torch.float64).t()
        results["send_recv_strided"] = (be.recv(t, 0), t)
    t = torch.zeros(2, 3, dtype=torch.float64)
    results["exchange"] = (be.send_recv(_own(rank), other, t, other), t)
    strided = torch.zeros(3, 2, dtype=torch.float64).t()  # (2, 3), not contiguous
    results["exchange_strided"] = (be.send_recv(_own(rank).t().contiguous().t(), other, strided, other), strided)
    results["barrier"] = (be.barrier(), None)
    results["barrier_group"] = (be.barrier(everyone), None)
    r["results"] = results
    torch.save(r, os.path.join(out_dir, f"{rank}.pt"))
    dist.destroy_process_group()


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    """What each of the two ranks saw, by rank."""
    out = tmp_path_factory.mktemp("collectives")
    return run_ranks(_worker, out, WORLD)


def test_start_up_and_queries_on_both_ranks(ranks):
    for rank, r in enumerate(ranks):
        assert r["backend"] == "TorchNativeBackend"
        assert r["initialized_before"] is False
        assert r["init"] is None and r["init_again"] is None
        assert r["queries"] == (True, True, rank, WORLD, WORLD, rank, torch.cuda.device_count())
        # check_comm gives None; the whole group has both ranks, a singleton group one
        assert r["groups"] == (None, WORLD, rank, WORLD, 2, None, 1)


STACK = torch.stack([_own(0), _own(1)])
# name -> the expected tensor of each rank (None: not checked)
EXPECTED = {
    "all_reduce_sum": [STACK.sum(0)] * 2,
    "all_reduce_avg": [STACK.mean(0)] * 2,
    "all_reduce_sum_group": [STACK.sum(0)] * 2,
    "reduce_sum_to_1": [None, STACK.sum(0)],
    "reduce_avg_to_0_group": [STACK.mean(0), None],
    "broadcast_from_1": [_own(1)] * 2,
    "broadcast_from_0_group": [_own(0)] * 2,
    "gather": [STACK] * 2,
    "gather_int64_group": [STACK.to(torch.int64)] * 2,
    "gather_own_group": [_own(0)[None], _own(1)[None]],
    "send_recv_pair": [None, _own(0)],
    "send_recv_pair_back": [_own(1), None],
    "send_recv_strided": [None, _own(0)],
    "exchange": [_own(1), _own(0)],
    "exchange_strided": [_own(1), _own(0)],
    "barrier": [None, None],
    "barrier_group": [None, None],
}


@pytest.mark.parametrize("name", list(EXPECTED))
def test_collective_results_on_both_ranks(ranks, name):
    for rank, r in enumerate(ranks):
        returned, tensor = r["results"][name]
        assert returned is None  # the in-place operations hand nothing back
        want = EXPECTED[name][rank]
        if want is not None:
            torch.testing.assert_close(tensor, want, rtol=0, atol=0)


def _conj():
    return torch.ones(2, 3, dtype=torch.complex64).conj()


def _real():
    return torch.ones(2, 3)


@pytest.mark.parametrize("call, error, message", [
    # a lazily conjugated tensor is refused before anything else, even a bad reduce operation
    (lambda: B.all_reduce(_conj(), "max"), RuntimeError, "all_reduce does not support lazy conjugated tensors. "
                                                         "Call .resolve_conj() before passing to distributed "
                                                         "communication."),
    (lambda: B.reduce(_conj(), 0, "sum"), RuntimeError, "reduce does not support"),
    (lambda: B.send(_conj(), 1), RuntimeError, "send does not support"),
    (lambda: B.recv(_conj(), 1), RuntimeError, "recv does not support"),
    (lambda: B.send_recv(_real(), 1, _conj(), 1), RuntimeError, "send_recv does not support"),
    (lambda: B.send_recv(_conj(), 1, _real(), 1), RuntimeError, "send_recv does not support"),
    (lambda: B.distributed_broadcast(_conj(), 0), RuntimeError, "broadcast does not support"),
    (lambda: B.all_gather_to_tensor(_conj()), RuntimeError, "all_gather does not support"),
    # only "sum" and "avg" reduce, spelled exactly so
    (lambda: B.all_reduce(_real(), "max"), NotImplementedError, ""),
    (lambda: B.all_reduce(_real(), "min"), NotImplementedError, ""),
    (lambda: B.all_reduce(_real(), "prod"), NotImplementedError, ""),
    (lambda: B.all_reduce(_real(), "AVG"), NotImplementedError, ""),
    (lambda: B.reduce(_real(), 0, "Sum"), NotImplementedError, ""),
    # an integer is no process group: refused instead of skipping the gather on this rank alone
    (lambda: B.all_gather_to_tensor(_real(), 5), TypeError, "process group or None as group, but get int"),
    (lambda: B.all_gather_to_tensor(_real(), True), TypeError, "but get bool"),
    (lambda: B.check_comm(object()), AssertionError, ""),
    (lambda: B.check_comm(None), AssertionError, ""),
    (lambda: B.init_groups([]), IndexError, ""),
    # wrong argument counts
    (lambda: B.all_reduce(_real()), TypeError, "c_op"),
    (lambda: B.reduce(_real(), 0), TypeError, "c_op"),
    (lambda: B.init_process_group("gloo", 0), TypeError, "world_size"),
    (lambda: B.barrier(None, None), TypeError, "positional argument"),
    (lambda: B.get_device_num(0), TypeError, "positional argument"),
    (lambda: B.is_initialized(0), TypeError, "positional argument"),
])
def test_refusals_before_any_communication(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
    if error in (NotImplementedError, AssertionError):
        assert str(info.value) == ""


def test_aliases():
    assert B.get_world_size is B.get_size
    assert _distributed.get_world_size is _distributed.get_size


def _run(code, **env):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env={**os.environ, **env}, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_single_process_group_from_the_environment():
    """Before the group exists the queries refuse; None rank and size come from RANK and WORLD_SIZE."""
    seen = _run("""
        import json, torch
        from pytorvane.torch import TorchNativeBackend as B

        def outcome(call):
            try:
                return repr(call())
            except Exception as e:
                return type(e).__name__ + ":" + str(e)

        t = torch.arange(6.).reshape(2, 3)
        seen = {name: outcome(call) for name, call in [
            ("rank", B.get_rank), ("size", B.get_size), ("local", B.get_local_rank),
            ("gather", lambda: B.all_gather_to_tensor(t)), ("mpi", lambda: B.init_process_group("mpi", 0, 1))]}
        seen["init"] = outcome(lambda: B.init_process_group("gloo", None, None))
        seen["again"] = outcome(lambda: B.init_process_group("nccl", 3, 9))
        seen["mpi_after"] = outcome(lambda: B.init_process_group("mpi", 0, 1))
        seen["after"] = [B.get_rank(), B.get_size(), B.get_local_rank(), B.all_gather_to_tensor(t).tolist()]
        print(json.dumps(seen))
        """, MASTER_ADDR="127.0.0.1", MASTER_PORT="0", RANK="0", WORLD_SIZE="1", LOCAL_RANK="3")
    for name in ("rank", "size", "local", "gather"):
        assert seen[name] == "AssertionError:"
    assert seen["mpi"] == seen["mpi_after"] == "AssertionError:mpi is not supported for torch backend"
    assert seen["init"] == seen["again"] == "None"
    assert seen["after"] == [0, 1, 3, [[[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]]]


@pytest.mark.parametrize("made_by, destroyed", [("backend", True), ("torch", False)])
def test_the_group_the_backend_made_is_destroyed_at_exit(made_by, destroyed):
    """gloo's threads still running when the interpreter ends can abort it;
    a group made by torch directly is the caller's to destroy."""
    seen = _run(f"""
        import atexit, json
        import torch.distributed as dist
        # registered first, so it runs after the package's exit hooks
        atexit.register(lambda: print(json.dumps(dist.is_initialized())))
        from pytorvane.torch import TorchNativeBackend as B

        if {made_by!r} == "backend":
            B.init_process_group("gloo", None, None)
        else:
            dist.init_process_group("gloo")
        assert dist.is_initialized()
        """, MASTER_ADDR="127.0.0.1", MASTER_PORT="0", RANK="0", WORLD_SIZE="1")
    assert seen is not destroyed


CALL_EVERY_OPERATION = """
    import json, sys
    {hide}
    from pytorvane.torch import torch_direct_backend
    from pytorvane.torch import _distributed
    B = torch_direct_backend.TorchNativeBackend

    class Buffer:
        def contiguous(self):
            return self

    t = {tensor}
    calls = {{
        "init_process_group": ("gloo", 0, 2), "get_local_rank": (), "get_rank": (), "get_size": (),
        "all_reduce": (t, "sum"), "reduce": (t, 0, "sum"), "send": (t, 1), "recv": (t, 1),
        "send_recv": (t, 1, t, 1), "distributed_broadcast": (t, 0), "all_gather_to_tensor": (t,),
        "check_comm": (None,), "barrier": (), "init_groups": ([0, 1],), "get_device_num": (),
        "is_initialized": (), "is_available": (),
    }}
    seen = {{}}
    for name, args in calls.items():
        try:
            seen[name] = repr(getattr(B, name)(*args))
        except Exception as e:
            seen[name] = type(e).__name__ + ":" + str(e)
    print(json.dumps([_distributed.dist.__name__, seen]))
"""


@pytest.mark.parametrize("hide, tensor, device_num", [
    # torch present, its distributed package missing
    ("import torch; sys.modules['torch.distributed'] = None", "torch.ones(2)", repr(torch.cuda.device_count())),
    # no torch at all
    ("sys.modules['torch'] = None", "Buffer()", "NameError:name 'torch' is not defined"),
])
def test_loads_without_torch_distributed_and_every_collective_fails(hide, tensor, device_num):
    dist_name, seen = _run(CALL_EVERY_OPERATION.format(hide=hide, tensor=tensor))
    assert dist_name == "Mock"
    assert seen.pop("get_device_num") == device_num
    assert seen.pop("is_available") == "False"  # answers instead of raising
    assert len(seen) == 15
    for name, outcome in seen.items():
        assert outcome.startswith("AttributeError:") and "Mock" in outcome, (name, outcome)
