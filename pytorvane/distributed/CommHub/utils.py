"""Helpers of the communication controller: host identity (kept in
``pytorvane.utils._host`` and named here too), the tensor preparation every
collective runs first, and the NCCL group lookups."""

import sys
import types
import zlib

from pytorvane.tensor import QTensor, to_tensor
from pytorvane.utils import _host
from pytorvane.utils._host import LOCAL_RANK_VARIABLES, get_host_hash, get_host_name  # noqa: F401  (named here too)
from pytorvane.utils._host import count_same_host as _count_same_host  # noqa: F401
from pytorvane.utils._host import local_rank_from_env as _local_rank_from_env  # noqa: F401

__all__ = [
    "get_host_name",
    "get_host_hash",
    "_check_not_conj",
    "_maybe_convert_to_contiguous_before_comm",
    "_get_pg_comm",
    "_process_group_color",
]

# Host-identity names of this module and their names in the host module.
_HOST_NAMES = {
    "get_host_name": "get_host_name",
    "get_host_hash": "get_host_hash",
    "LOCAL_RANK_VARIABLES": "LOCAL_RANK_VARIABLES",
    "_local_rank_from_env": "local_rank_from_env",
    "_count_same_host": "count_same_host",
}


class _HostNamesFollow(types.ModuleType):
    """The NCCL bridge reads host identity from the host module (it lies below
    the package's tensors, which this module needs); a host-identity name set
    here, say a test's stand-in host name, is set there as well, so it takes
    effect in the bridge too."""

    def __setattr__(self, name, value):
        if name in _HOST_NAMES:
            setattr(_host, _HOST_NAMES[name], value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _HostNamesFollow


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
