"""A module-level collective API shaped like a process-group interface, over
one ``CommController`` per process.

The controller is created on first use (``CommController("mpi")`` when the
package runs over MPI, ``CommController("nccl")`` otherwise), kept here and
destroyed by an exit hook, only in the process that created it: a forked
child inherits the object but never releases its parent's communicators.

A ``ProcessGroup`` is a plain list of global ranks. A collective given a group
first makes the controller split off the group's NCCL sub-communicator (once
per distinct rank list) and then runs in it; the split is collective over the
whole job, so every process of the job makes the call, and processes outside
the group return with their tensor unchanged. Group collectives and
point-to-point calls take GPU tensors only.

The checks of this module depend only on arguments that every process shares
(tensor kinds and shapes, ranks, the reduce operation), so a refused call is
refused on every process alike and no process is left waiting.
"""

import atexit
import os

from pytorvane.distributed.CommHub import CommController
from pytorvane.distributed.CommHub import get_local_rank as CC_get_local_rank
from pytorvane.distributed.CommHub import get_rank as CC_get_rank
from pytorvane.distributed.CommHub import get_size as CC_get_size
from pytorvane.config import get_is_mpi_used
from pytorvane.device import get_gpu_max_count, if_nccl_compiled
from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.logger import logger
from pytorvane.tensor import empty
import pytorvane.tensor as tensor

if not if_nccl_compiled():
    raise ValueError("pipeline parallism needs pytorvane compiled with nccl, try in linux.")

pp_Comm_OP = None  # the controller of this process
_pp_Comm_OP_pid = None  # the id of the process that created it


def get_global_CommController_for_deepspeed():
    """The controller of this process, created on first use."""
    global pp_Comm_OP, _pp_Comm_OP_pid
    if pp_Comm_OP is None:
        controller = CommController("mpi") if get_is_mpi_used() else CommController("nccl")
        pp_Comm_OP = controller
        _pp_Comm_OP_pid = os.getpid()
    return pp_Comm_OP


def destroy_global_CommController_for_deepspeed():
    """Release the controller, in the process that created it only; errors of
    the release are discarded (this runs at interpreter exit)."""
    global pp_Comm_OP, _pp_Comm_OP_pid
    if pp_Comm_OP is not None and os.getpid() == _pp_Comm_OP_pid:
        try:
            pp_Comm_OP.destroy()
        except Exception:
            pass
        finally:
            pp_Comm_OP = None
            _pp_Comm_OP_pid = None
    return None


atexit.register(destroy_global_CommController_for_deepspeed)


class ProcessGroup:
    """A group of processes given by their global ranks (no communication)."""

    def __init__(self, ranks=None):
        self.ranks = ranks
        self.size = len(ranks)

    def get_rank(self, rank):
        """The position of the global rank ``rank`` in the group."""
        return self.ranks.index(rank)

    def get_ranks(self):
        return self.ranks

    def get_size(self):
        return self.size

    def __repr__(self):
        return "ProcessGroup : " + str(self.ranks)


supported_types = [kfloat64, kfloat32]


def new_group(ranks=None):
    """A new group over ``ranks`` (a rank list, or another group's ranks)."""
    if isinstance(ranks, ProcessGroup):
        ranks = ranks.ranks
    return ProcessGroup(ranks)


def device_count():
    return get_gpu_max_count()


def get_world_size(group=None):
    if group is None:
        return CC_get_size()
    return group.get_size()


def get_rank(group=None):
    """The global rank, or with ``group`` the position of this process in it."""
    if group is None:
        return CC_get_rank()
    return group.get_rank(get_rank())


def get_local_rank():
    return CC_get_local_rank()


def get_global_rank():
    return get_rank()


def is_initialized():
    return True


def set_device(device_id):
    """Touches the device ``device_id`` with a one-element tensor; sets nothing."""
    empty([1], device=device_id)
    return None


def barrier():
    """Wait until every process of the job has arrived."""
    logger.info("use barrier, all ops in torvane nccl impl is syn.")
    get_global_CommController_for_deepspeed().barrier()
    return None


def _split(controller, group):
    """The group's rank list, after the controller has its sub-communicator."""
    ranks = group.get_ranks()
    controller._nccl_split_group([ranks])
    return ranks


def _check_gpu_tensor(t):
    assert isinstance(t, tensor.QTensor)
    assert t.isGPU()


def broadcast(t, root, group: ProcessGroup = None):
    """Copy ``t`` of the global rank ``root`` into ``t`` of every member."""
    controller = get_global_CommController_for_deepspeed()
    if group is None:
        controller.broadcast(t, root)
        return None
    ranks = _split(controller, group)
    _check_gpu_tensor(t)
    controller.broadcast_group(t, group.get_rank(root), tuple(ranks))
    return None


def send(t, root):
    """Send ``t`` to the global rank ``root``."""
    _check_gpu_tensor(t)
    get_global_CommController_for_deepspeed().send(t, root)
    return None


def recv(t, root):
    """Receive into ``t`` what the global rank ``root`` sends."""
    _check_gpu_tensor(t)
    get_global_CommController_for_deepspeed().recv(t, root)
    return None


def all_reduce(t, group: ProcessGroup = None, op="sum"):
    """Reduce ``t`` over the members, in place on every member (``op`` goes to
    the controller as it is: "sum" or "avg")."""
    controller = get_global_CommController_for_deepspeed()
    if group is None:
        controller.all_reduce(t, op)
        return None
    ranks = _split(controller, group)
    _check_gpu_tensor(t)
    assert t.is_contiguous
    controller.all_reduce_group(t, op, tuple(ranks))
    return None


def reduce(t, rank, group: ProcessGroup):
    """Sum ``t`` over the members onto ``rank`` (a global rank without a group,
    the root's position within ``group`` with one)."""
    controller = get_global_CommController_for_deepspeed()
    if group is None:
        controller.reduce(t, rank, "sum")
        return None
    ranks = _split(controller, group)
    _check_gpu_tensor(t)
    controller.reduce_group(t, rank, "sum", tuple(ranks))
    return None


def all_gather_into_tensor(group_flat, t, group: ProcessGroup):
    """The members' tensors joined behind the batch axis, as a new tensor
    (``group_flat`` is accepted and left untouched)."""
    controller = get_global_CommController_for_deepspeed()
    if group is None:
        return controller.all_gather_batch_first(t)
    ranks = _split(controller, group)
    _check_gpu_tensor(t)
    return controller.all_gather_batch_first_group(t, tuple(ranks))


class ReduceOp:
    SUM = "sum"
    PRODUCT = "prod"
    MIN = "min"
    MAX = "max"
