"""Helpers of the communication controller: host identity, the tensor
preparation every collective runs first, and the NCCL group lookups."""

import hashlib
import os
import socket
import zlib

from pytorvane.tensor import QTensor, to_tensor

__all__ = [
    "get_host_name",
    "get_host_hash",
    "_check_not_conj",
    "_maybe_convert_to_contiguous_before_comm",
    "_get_pg_comm",
    "_process_group_color",
]


def get_host_name() -> str:
    """The name of this host."""
    return socket.gethostname()


def get_host_hash(name: str) -> int:
    """A 64-bit digest of a host name, equal in every process that hashes the
    same name (Python's own ``hash`` of a string changes from process to process)."""
    return int.from_bytes(hashlib.blake2b(name.encode("utf-8"), digest_size=8).digest(), "little")


# Set by launchers for each process; the first one set gives the local rank.
LOCAL_RANK_VARIABLES = ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "LOCAL_RANK")


def _local_rank_from_env():
    """The local rank that the launcher states (the first variable set,
    whatever its value), or None when none is set."""
    for name in LOCAL_RANK_VARIABLES:
        if name in os.environ:
            return int(os.environ[name])
    return None


def _count_same_host(host_hashes, rank):
    """The number of processes ranked below ``rank`` on the host of ``rank``."""
    return sum(1 for h in host_hashes[:rank] if h == host_hashes[rank])


def _check_not_conj(t, op_name):
    """Refuse a lazily conjugated tensor: a transport moves raw memory and
    would send the values unconjugated. Returns ``t``."""
    raw = t.data if isinstance(t, QTensor) else t
    flag = getattr(raw, "is_conj", False)
    if flag() if callable(flag) else flag:
        raise RuntimeError(op_name + " does not support lazy conjugated tensors. "
                           "Call .resolve_conj() before passing to distributed communication.")
    return t


def _maybe_convert_to_contiguous_before_comm(t):
    """``t`` itself when its memory is contiguous (the in-place collectives
    write into it), else a contiguous copy of the same kind."""
    if isinstance(t, QTensor):
        if t.is_contiguous:
            return t
        return to_tensor(t.data.contiguous())
    check = getattr(t, "is_contiguous", None)
    if check is None:
        return t
    if (check() if callable(check) else check):
        return t
    return t.contiguous()


def _get_pg_comm(controller, group):
    """The controller whose communicator carries an operation on ``group``:
    ``controller`` itself for None, else the group's split controller."""
    if group is None:
        return controller
    return controller.nccl_groups_dict[tuple(group)]


def _process_group_color(ranks, rank=None):
    """The split colour of the group ``ranks``: a non-negative integer that
    depends on the rank list alone, so every member computes the same one
    (``rank`` is accepted for callers that pass their own rank; it does not
    change the colour)."""
    text = ",".join(str(int(r)) for r in ranks)
    return zlib.crc32(text.encode("ascii")) & 0x7FFFFFFF
