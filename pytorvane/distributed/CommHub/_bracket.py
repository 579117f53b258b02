"""The bracket that every tensor operation of the communication controller
runs: the torch dispatch, the preparation of the tensor, the operation's own
checks, the transport, and the copy of a result back into the caller's tensor.

Steps: "dispatch" hands a tensor whose data belongs to torch to the torch
backend, and nothing else runs; "prepare" refuses a lazily conjugated tensor
and makes a contiguous working copy of a strided one; "carry" runs the
transport; "write_back" copies a working copy's result into the caller's
tensor. The other steps are the operation's own checks. Each operation runs
them in its own order, which callers see: which error a call with two faults
raises, and which checks also hold under torch.
"""

from pytorvane import _core
from pytorvane import tensor
from pytorvane.backends import check_not_default_backend, get_backend
from pytorvane.distributed.CommHub._transports import _is_contiguous
from pytorvane.distributed.CommHub.utils import _check_not_conj, _maybe_convert_to_contiguous_before_comm

_torvane = _core.torvane
CoreTensor = _core.Tensor


def _write_back(original, work):
    """Copy the result from the contiguous working copy into the caller's tensor."""
    if work is original:
        return
    source = work.data if isinstance(work, tensor.QTensor) else work
    destination = original.data if isinstance(original, tensor.QTensor) else original
    if isinstance(destination, CoreTensor):
        _torvane.copyTensor(source, destination)
    else:
        destination.copy_(source)  # a torch tensor


class _CopyBackWork:
    """Work handle whose ``wait()`` also copies the result into the caller's tensor."""

    def __init__(self, work, original, result):
        self._work, self._original, self._result = work, original, result

    def wait(self):
        out = self._work.wait()
        if self._result is not None:
            _write_back(self._original, self._result)
            self._result = None
        return out

    def __getattr__(self, name):
        return getattr(self._work, name)


# The steps of each operation, in its order.
_IN_PLACE = ("dispatch", "prepare", "carry", "write_back")
_GATHER = ("dispatch", "prepare", "carry")
_STEPS = {
    "all_reduce": _IN_PLACE,
    "reduce": ("root",) + _IN_PLACE,
    "broadcast": ("dispatch", "root", "prepare", "carry", "write_back"),
    "all_gather": _GATHER,
    "all_gather_batch_first": _GATHER,
    "send": ("prepare", "dispatch", "size", "dest", "carry"),
    "send_recv": ("prepare", "recv_contiguous", "dispatch", "size", "dest", "carry"),
    "recv": ("prepare", "size", "source", "dispatch", "carry", "write_back"),
    "all_reduce_group": _IN_PLACE,
    "reduce_group": _IN_PLACE,
    "broadcast_group": _IN_PLACE,
    "all_gather_group": _GATHER,
    "all_gather_batch_first_group": _GATHER,
    "all_reduce_subcomm": ("prepare", "carry", "write_back"),
}


def _check_root(root, job_size, **_):
    if root > job_size() - 1:
        raise ValueError("The root value should not be greater than " + str(job_size() - 1)
                         + ", but get " + str(root) + ".")


def _check_size(job_size, **_):
    if job_size() < 2:
        raise ValueError("The number of processes started is at least equal to 2, but get "
                         + str(job_size()) + ".")


def _check_dest(dest, job_size, subcomm=None, **_):
    # ranks within a caller's sub-communicator are the sub-communicator's to judge
    if subcomm is None and dest > job_size() - 1:
        raise ValueError("The destination process number should not exceed " + str(job_size() - 1)
                         + ", but get " + str(dest) + ".")


def _check_source(source, job_size, **_):
    if source > job_size() - 1:
        raise ValueError("The source process number should not exceed " + str(job_size() - 1)
                         + ", but get " + str(source) + ".")


def _check_recv_contiguous(recv_buffer, **_):
    assert _is_contiguous(recv_buffer), "recv_buffer must be contiguous for MPI send_recv"


_CHECKS = {"root": _check_root, "size": _check_size, "dest": _check_dest, "source": _check_source,
           "recv_contiguous": _check_recv_contiguous}


def _prepare(t, op_name):
    """The tensor an operation works on: ``t`` itself, or its contiguous copy."""
    _check_not_conj(t, op_name)
    return _maybe_convert_to_contiguous_before_comm(t)


def _bracket(op_name, tensor_, dispatch, carry, **args):
    """Run the operation ``op_name`` on ``tensor_`` in the order of its steps.

    ``dispatch(backend, wrapped)`` is the torch backend's call; ``carry(work)``
    the transport's, which answers for an in-place operation whether this
    process holds a result to copy back, and for a gather its result.
    ``args`` are what the checks read (root, dest, source, ..., and
    ``job_size``, the function that counts the processes of the job)."""
    steps = _STEPS[op_name]
    work, result = tensor_, None
    for step in steps:
        if step == "dispatch":
            wrapped = tensor.to_tensor(work)
            if check_not_default_backend(wrapped):
                result = dispatch(get_backend(wrapped), wrapped)
                if "write_back" in steps:
                    _write_back(tensor_, work)
                return result
        elif step == "prepare":
            work = _prepare(tensor_, op_name)
        elif step == "carry":
            result = carry(work)
        elif step == "write_back":
            if result:
                _write_back(tensor_, work)
            result = None
        else:
            _CHECKS[step](**args)
    return result
