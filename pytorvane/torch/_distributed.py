"""Collective communication of the torch backend over ``torch.distributed``.

The data operations take the caller's tensors (a ``QTensor`` or a torch
tensor), communicate the torch tensor that holds their values and work on it in
place; only ``all_gather_to_tensor`` returns a new (plain torch) tensor.
torch.distributed moves a tensor's memory from its data pointer as one dense
run, so a strided tensor (a real part of a complex tensor, a transpose, a
slice) travels as a contiguous copy whose result is written back into it; a
contiguous tensor is communicated as it is. The
process group and its sub-groups live in ``torch.distributed``; the process
that created the default group here destroys it at exit, as gloo's threads
still running when the interpreter ends abort the process.

The module loads without torch or ``torch.distributed``: ``dist`` is then the
``Mock`` class, which has none of the attributes used below, so every
collective raises ``AttributeError`` when called (``NameError`` for ``torch``
when torch itself is missing), and ``is_available()`` answers False.
"""

from unittest.mock import Mock

try:
    import torch
    import torch.distributed as dist
except Exception:
    dist = Mock

import atexit
import os

from pytorvane.torch.utils import (  # noqa: F401
    _binary_operators_preprocess,
    _multi_operators_preprocess,
    _unary_operators_preprocess,
)


def _reduce_op(c_op):
    if c_op == "avg":
        return dist.ReduceOp.AVG
    if c_op == "sum":
        return dist.ReduceOp.SUM
    raise NotImplementedError


def _check_not_conj(t, op_name):
    """Reject lazy conjugate tensors — consistent with torch.distributed behavior."""
    if not hasattr(t, "is_conj"):
        return None
    flag = t.is_conj() if callable(t.is_conj) else t.is_conj
    if flag:
        raise RuntimeError(f"{op_name}" + " does not support lazy conjugated tensors. "
                           "Call .resolve_conj() before passing to distributed communication.")
    return None


def _in_place(collective, t, *args):
    """``collective(t, *args)`` on the memory of ``t``: a strided ``t`` is
    communicated as a contiguous copy and gets the result back."""
    if t.is_contiguous():
        collective(t, *args)
        return
    work = t.detach().contiguous()
    collective(work, *args)
    # written past autograd, as the collective itself writes a contiguous tensor
    t.data.copy_(work)


# The process that created the default group here (a forked child leaves it to its parent).
_created_in = None


def init_process_group(backend, rank, world_size):
    """Start the default process group; a no-op once it exists."""
    global _created_in
    assert backend != "mpi", "mpi is not supported for torch backend"
    if dist.is_initialized():
        return None
    rank = -1 if rank is None else rank
    world_size = -1 if world_size is None else world_size
    dist.init_process_group(backend, rank=rank, world_size=world_size)
    _created_in = os.getpid()
    return None


def get_local_rank():
    assert is_initialized()
    return int(os.environ.get("LOCAL_RANK", 0))


def get_rank(group=None):
    assert is_initialized()
    return dist.get_rank(group)


def get_size(group=None):
    assert is_initialized()
    return dist.get_world_size(group)


get_world_size = get_size


def all_reduce(t, c_op, group=None):
    """Reduce ``t`` over the group, in place on every member; ``c_op`` is "sum" or "avg"."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "all_reduce")
    op = _reduce_op(c_op)
    _in_place(dist.all_reduce, t, op, group)
    return None


def reduce(t, dst, c_op, group=None):
    """Reduce ``t`` over the group into ``t`` of rank ``dst``."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "reduce")
    op = _reduce_op(c_op)
    _in_place(dist.reduce, t, dst, op, group)
    return None


def send(t, dst, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "send")
    dist.send(t.contiguous(), dst, group)
    return None


def recv(t, src, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "recv")
    _in_place(dist.recv, t, src, group)
    return None


def send_recv(send, dst, recv, src, group=None):
    """Send ``send`` to ``dst`` while ``recv`` receives from ``src``; returns when both are done."""
    send, recv = _binary_operators_preprocess(send, recv)
    _check_not_conj(send, "send_recv")
    _check_not_conj(recv, "send_recv")
    send = send.contiguous()
    landing = recv.contiguous()
    send_op = dist.P2POp(dist.isend, send, dst, group)
    recv_op = dist.P2POp(dist.irecv, landing, src, group)
    for request in dist.batch_isend_irecv([recv_op, send_op]):
        request.wait()
    if landing is not recv:
        # a strided ``recv`` received into a contiguous copy: hand the values back
        recv.copy_(landing)
    return None


def distributed_broadcast(t, dst, group=None):
    """Copy ``t`` of rank ``dst`` (the root) into ``t`` on every member."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "broadcast")
    _in_place(dist.broadcast, t, dst, group)
    return None


def all_gather_to_tensor(t, group=None):
    """A new tensor of shape (group size,) + t.shape whose row i is ``t`` of member i."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "all_gather")
    if group is None:
        wsize = get_world_size()
    elif isinstance(group, int):
        # silently skipping the gather here would leave the other members waiting in it
        raise TypeError("all_gather_to_tensor expects a process group or None as group, but get "
                        + type(group).__name__)
    else:
        wsize = group.size()
    out = torch.empty((wsize,) + tuple(t.shape), device=t.device, dtype=t.dtype)
    # gathered as one flat run of equal parts, the layout that every transport accepts
    # (gloo refuses the stacked one)
    _gather_into_tensor()(out.view(-1), t.reshape(-1), group)
    return out


def _gather_into_tensor():
    # newer torch renames the collective and warns on the old name
    gather = getattr(dist, "all_gather_single", None)
    return gather if gather is not None else dist.all_gather_into_tensor


def check_comm(comm):
    assert isinstance(comm, dist.ProcessGroup)
    return None


def barrier(group=None):
    dist.barrier(group)
    return None


def destroy():
    """Destroy torch's default process group when it exists."""
    if dist.is_initialized():
        dist.destroy_process_group()
    return None


def _destroy_at_exit():
    """Exit hook: destroy the default group in the process that created it
    here; errors are discarded (the process is ending)."""
    if _created_in != os.getpid():
        return
    try:
        destroy()
    except Exception:
        pass


atexit.register(_destroy_at_exit)


def init_groups(rank_lists):
    """One new group per rank list when given a list of lists, else one group of the given ranks."""
    if isinstance(rank_lists[0], list):
        return [dist.new_group(ranks) for ranks in rank_lists]
    return dist.new_group(rank_lists)


def get_device_num():
    return torch.cuda.device_count()


def is_initialized():
    return dist.is_initialized()


def is_available():
    """Whether torch.distributed is usable: False when it could not be imported."""
    if dist is Mock:
        return False
    return dist.is_available()
