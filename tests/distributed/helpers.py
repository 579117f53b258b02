"""What the ranks of the MPI tests contribute, in the test process and in
the rank scripts (``OWN`` is the source of ``own`` for a script)."""

import inspect

import numpy as np


def own(rank, shape, dtype="float64"):
    """What rank ``rank`` contributes: distinct values per rank and element."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64).reshape(shape) * (rank + 1) + rank).astype(dtype)


OWN = "\nimport numpy as np\n\n" + inspect.getsource(own)


def own_torch(rank, shape):
    """``own`` as a torch tensor, for the gloo tests."""
    import torch

    return torch.from_numpy(own(rank, shape))

# Script text that routes CPU tensors through the GPU branches of the controller
# module (no tensor of this build lies on a GPU).
GPU_ROUTE = '''
from pytorvane.distributed.CommHub import _CommHub as H
_type_check = H._CommController._check_tensor_gpu
def _relaxed(self, tensor_):
    assert isinstance(tensor_, (H.tensor.QTensor, H.CoreTensor)), \\
        "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
H._CommController._check_tensor_gpu = _relaxed
H._on_gpu = lambda t: isinstance(t, (H.tensor.QTensor, H.CoreTensor))
'''


# Tensors that do not own one contiguous run of memory, for the in-place
# collectives: name -> (rank, wrap, real) -> (base, view), where ``wrap`` makes
# a tensor of a numpy array (torch.from_numpy, QTensor) and ``real`` is that
# library's real part. The collective gets the view; its result must land in
# the view and nowhere else in the base.
STRIDED_VIEWS = {
    "real_of_complex": lambda rank, wrap, real: _view(wrap(own(rank, (2, 3)) + 1j * own(rank + 2, (2, 3))), real),
    "transposed": lambda rank, wrap, real: _view(wrap(own(rank, (3, 2))), lambda a: a.permute((1, 0))),
    "strided_slice": lambda rank, wrap, real: _view(wrap(own(rank, (10,))), lambda a: a[1::3]),
    # the same logical (2, 3) tensor laid out differently on the two ranks
    "transposed_on_rank_0": lambda rank, wrap, real: (
        _view(wrap(own(rank, (3, 2))), lambda a: a.permute((1, 0))) if rank == 0
        else _view(wrap(own(rank, (2, 3))), lambda a: a)),
}


def _view(base, make):
    return base, make(base)


# The collectives of the controller run on such views: name -> (controller,
# view, group) -> result (``group``: the transport's form of the group of
# both ranks).
STRIDED_OPS = {
    "all_reduce_sum": lambda c, t, group: c.all_reduce(t, "sum"),
    "all_reduce_avg": lambda c, t, group: c.all_reduce(t, "avg"),
    "reduce_sum_to_1": lambda c, t, group: c.reduce(t, 1, "sum"),
    "broadcast_from_1": lambda c, t, group: c.broadcast(t, 1),
    "all_reduce_group_sum": lambda c, t, group: c.all_reduce_group(t, "sum", group),
    "reduce_group_sum_to_0": lambda c, t, group: c.reduce_group(t, 0, "sum", group),
    "broadcast_group_from_0": lambda c, t, group: c.broadcast_group(t, 0, group),
    "all_gather_batch_first": lambda c, t, group: c.all_gather_batch_first(t),
}


def strided_expected(op, views, rank):
    """What rank ``rank`` holds after ``op`` of STRIDED_OPS, from the views of
    every rank (torch tensors); None where the transport leaves it unspecified."""
    import torch

    if op in ("all_reduce_sum", "all_reduce_group_sum"):
        return sum(views)
    if op == "all_reduce_avg":
        return sum(views) / len(views)
    if op in ("reduce_sum_to_1", "reduce_group_sum_to_0"):
        root = 1 if op == "reduce_sum_to_1" else 0
        return sum(views) if rank == root else None
    if op in ("broadcast_from_1", "broadcast_group_from_0"):
        return views[1 if op == "broadcast_from_1" else 0]
    # one vector per rank joined, or [B, F] parts joined behind the batch axis
    return torch.cat(list(views), dim=-1)
