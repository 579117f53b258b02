"""Collective communication over ``torch.distributed``. Imports without torch:
``dist`` is then a mock and the collectives do nothing useful."""

import os
from unittest.mock import Mock

try:
    import torch
    import torch.distributed as dist
except Exception:
    torch = None
    dist = Mock

from pytorvane.torch.utils import _unary_operators_preprocess

_REDUCE_OPS = {"sum": "SUM", "avg": "AVG", "max": "MAX", "min": "MIN", "prod": "PRODUCT"}


def _op(c_op):
    return getattr(dist.ReduceOp, _REDUCE_OPS.get(c_op, str(c_op).upper()))


def init_process_group(backend, rank, world_size):
    dist.init_process_group(backend, rank=rank, world_size=world_size)


def get_local_rank():
    return int(os.environ.get("LOCAL_RANK", 0))


def get_rank(group=None):
    return dist.get_rank(group)


def get_size(group=None):
    return dist.get_world_size(group)


def is_available():
    return dist.is_available()


def is_initialized():
    return dist.is_initialized()


def get_device_num():
    return torch.cuda.device_count() if torch is not None else 0


def all_reduce(t, c_op, group=None):
    dist.all_reduce(_unary_operators_preprocess(t), op=_op(c_op), group=group)
    return t


def reduce(t, dst, c_op, group=None):
    dist.reduce(_unary_operators_preprocess(t), dst, op=_op(c_op), group=group)
    return t


def send(t, dst, group=None):
    dist.send(_unary_operators_preprocess(t), dst, group=group)


def recv(t, src, group=None):
    dist.recv(_unary_operators_preprocess(t), src, group=group)
    return t


def send_recv(send, dst, recv, src, group=None):
    ops = [dist.P2POp(dist.isend, _unary_operators_preprocess(send), dst, group),
           dist.P2POp(dist.irecv, _unary_operators_preprocess(recv), src, group)]
    for request in dist.batch_isend_irecv(ops):
        request.wait()
    return recv


def distributed_broadcast(t, dst, group=None):
    dist.broadcast(_unary_operators_preprocess(t), dst, group=group)
    return t


def all_gather_to_tensor(t, group=None):
    raw = _unary_operators_preprocess(t)
    parts = [torch.empty_like(raw) for _ in range(dist.get_world_size(group))]
    dist.all_gather(parts, raw, group=group)
    return torch.stack(parts)


def check_comm(comm):
    return comm


def barrier(group=None):
    dist.barrier(group)


def init_groups(rank_lists):
    return [dist.new_group(ranks) for ranks in rank_lists]
