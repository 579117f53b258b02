"""The transports of the communication controller: one set of calls
(``all_reduce``, ``reduce``, ``broadcast``, ``all_gather``,
``all_gather_batch_first``, ``send``, ``recv``, ``send_recv``)
carried over MPI, over the native NCCL communicator, or within this process.

A transport takes tensors that the controller's bracket has already prepared
(refused when lazily conjugated, made contiguous). It runs the checks of its
own road, in the order the controller has always run them, moves the data,
and leaves the result in the tensor it was given; the in-place calls answer
whether this process holds a result to copy back into the caller's tensor,
the gathers return a new tensor.
"""

import numpy as np

from pytorvane import _core
from pytorvane import tensor
from pytorvane.config import get_is_mpi_used
from pytorvane.distributed.CommHub._pair_exchange import exchange_in_place
from pytorvane.distributed.CommHub._ring_reduce import ring_applies, ring_sum_in_place

CoreTensor = _core.Tensor

_MPI_NEEDED = "mpi comm requires CommController(\"mpi\") invoked by mpirun."
_REDUCE_OPS = ("avg", "sum")


def _is_contiguous(t):
    flag = getattr(t, "is_contiguous", True)
    return bool(flag() if callable(flag) else flag)


def _raw(t):
    """The core tensor of a ``QTensor`` or the core tensor itself; None for other objects."""
    if isinstance(t, tensor.QTensor):
        return t.data
    if isinstance(t, CoreTensor):
        return t
    return None


def _host_view(t, message):
    """A numpy array over the host memory of ``t``, made without a copy."""
    raw = _raw(t)
    if raw is None:
        raise ValueError(message)
    return np.array(raw, copy=False)


def _requires_tensors(name):
    return name + " requires inputs of QTensor or _core.Tensor"


def _mpi_op(c_op):
    """The lower-cased reduce text, refused before any data moves unless "avg" or "sum"."""
    op = c_op.lower() if isinstance(c_op, str) else c_op
    if op not in _REDUCE_OPS:
        raise ValueError("c_op should be 'avg' or 'sum', but get " + repr(c_op) + ".")
    return op


def _average_in_place(view, count):
    if view.dtype.kind in "fc":
        view /= count
    else:
        # the mean of an integer tensor is cast back to its dtype
        view[...] = (view / count).astype(view.dtype)


def _batch_first_shape(shape, size):
    """[n] -> [P*n], [B, F] -> [B, P*F], [B, d1, ...] -> [B, P, d1, ...]."""
    if len(shape) == 1:
        return [size * shape[0]]
    if len(shape) == 2:
        return [shape[0], size * shape[1]]
    return [shape[0], size] + list(shape[1:])


class _MpiTransport:
    """Over an mpi4py communicator (the job's, a group's or a caller's), on
    numpy views over the tensors' own memory.

    ``checked``: the road of the job-wide operations and of the paired
    exchange, which requires the package to run over MPI and names the
    operation when a buffer is no tensor; on a group's road the reductions and
    the broadcast check the buffers' placement instead
    (``controller._check_tensor_cpu``).
    """

    def __init__(self, controller, comm, checked, mpi):
        self.controller, self.comm, self.checked, self._mpi = controller, comm, checked, mpi

    def _view(self, t, name):
        if self.checked:
            return _host_view(t, _requires_tensors(name))
        self.controller._check_tensor_cpu(t)
        return np.array(_raw(t), copy=False)

    def _require_mpi(self):
        if self.checked:
            assert get_is_mpi_used(), _MPI_NEEDED

    def all_reduce(self, t, c_op):
        op = _mpi_op(c_op)
        view = self._view(t, "all_reduce")
        self._require_mpi()
        if ring_applies(self.comm, view):
            ring_sum_in_place(self._mpi, self.comm, view)
        else:
            self.comm.Allreduce(self._mpi.IN_PLACE, view, self._mpi.SUM)
        if op == "avg":
            _average_in_place(view, self.comm.Get_size())
        return True

    def reduce(self, t, root, c_op):
        op = _mpi_op(c_op)
        view = self._view(t, "reduce")
        self._require_mpi()
        if self.comm.Get_rank() != root:
            self.comm.Reduce(view, None, self._mpi.SUM, root=root)
            return False
        self.comm.Reduce(self._mpi.IN_PLACE, view, self._mpi.SUM, root=root)
        if op == "avg":
            _average_in_place(view, self.comm.Get_size())
        return True

    def broadcast(self, t, root):
        view = self._view(t, "broadcast")
        self._require_mpi()
        self.comm.Bcast(view, root)
        return True

    def all_gather(self, t, size):
        # every road of the gather checks the placement, names it "Allgather"
        # and requires MPI, a group's too
        self.controller._check_tensor_cpu(t)
        send_numpy = _host_view(t, _requires_tensors("Allgather"))
        result = tensor.empty([size] + list(send_numpy.shape), dtype=_raw(t).dtype)
        recv = np.array(result.data, copy=False)
        assert get_is_mpi_used(), _MPI_NEEDED
        self.comm.Allgather(send_numpy, recv)
        return result

    def all_gather_batch_first(self, t, size):
        self.controller._check_tensor_cpu(t)
        send_numpy = _host_view(t, _requires_tensors("Allgather"))
        shape = send_numpy.shape
        result = tensor.empty(_batch_first_shape(shape, size), dtype=_raw(t).dtype)
        out = np.array(result.data, copy=False)
        if send_numpy.size == 0:
            return result
        self._require_mpi()
        if len(shape) == 1:
            # one vector per process, concatenated: the receive tensor itself
            self.comm.Allgather(send_numpy, out)
            return result
        # one exchange of [P, B, ...], then rows to the front: [B, P, ...]
        stacked = np.empty((size,) + shape, dtype=send_numpy.dtype)
        self.comm.Allgather(send_numpy, stacked)
        np.copyto(out.reshape((shape[0], size) + shape[1:]), stacked.swapaxes(0, 1))
        return result

    def send(self, t, dest):
        self.controller._check_tensor_cpu(t)
        view = _host_view(t, _requires_tensors("Send"))
        assert get_is_mpi_used(), _MPI_NEEDED
        self.comm.Send(view, dest)

    def recv(self, t, source):
        view = _host_view(t, _requires_tensors("Recv"))
        assert get_is_mpi_used(), _MPI_NEEDED
        self.comm.Recv(view, source)
        return True

    def send_recv(self, send, dest, recv, source, subcomm=None):
        # ``subcomm``, when given, is this transport's communicator already
        views = []
        for buffer in (send, recv):
            self.controller._check_tensor_cpu(buffer)
            views.append(_host_view(buffer, _requires_tensors("send_recv")))
        assert get_is_mpi_used(), _MPI_NEEDED
        self.comm.Sendrecv(views[0], dest=dest, recvbuf=views[1], source=source)

    def exchange_in_place(self, t, partner):
        self.controller._check_tensor_cpu(t)
        view = _host_view(t, _requires_tensors("exchange_in_place"))  # strided views write through
        assert get_is_mpi_used(), _MPI_NEEDED
        exchange_in_place(self._mpi, self.comm, view, partner)


class _NcclTransport:
    """Over the native NCCL communicator of ``controller``: the job's own, or
    a group's split sub-controller, which runs the group form of each
    collective with this process's ``color``. Synchronous collectives store
    their tensor in the communicator's send-data slot first; point-to-point
    calls hand it over directly."""

    def __init__(self, controller, color=None):
        self.controller, self.color = controller, color

    def _stage(self, t):
        self.controller._check_tensor_gpu(t)
        raw = _raw(t)
        self.controller._ncclSetSend(raw if raw is not None else t)

    def _collective(self, name, *args):
        if self.color is None:
            getattr(self.controller, "_nccl" + name)(*args)
        else:
            getattr(self.controller, "_nccl" + name + "Group")(*args, self.color)

    def all_reduce(self, t, c_op):
        self._stage(t)
        self._collective("Allreduce", c_op)
        return True

    def reduce(self, t, root, c_op):
        self._stage(t)
        self._collective("Reduce", root, c_op)
        return True

    def broadcast(self, t, root):
        self._stage(t)
        self._collective("Broadcast", root)
        return True

    def _stage_gathered(self, t, strict):
        self.controller._check_tensor_gpu(t)
        raw = _raw(t)
        if raw is not None:
            self.controller._ncclSetSend(raw)
        elif strict:
            raise ValueError("invalid data type")

    def _gathered(self, t, shape):
        """A zero tensor of ``shape`` beside ``t``, filled with every process's send data."""
        out = tensor.zeros(shape, device=t.device, dtype=t.dtype)
        self._collective("Allgather", out.data)
        return out

    def all_gather(self, t, size):
        old_shape = list(t.shape)
        t = t.reshape((-1,))
        self._stage_gathered(t, strict=True)
        return self._gathered(t, [size] + old_shape)

    def all_gather_batch_first(self, t, size):
        shape = list(t.shape)
        if len(shape) == 1:
            self._stage_gathered(t, strict=False)
            return self._gathered(t, [shape[0] * size])
        if len(shape) == 2:
            self._stage_gathered(t, strict=False)
            out = self._gathered(t, [size] + shape)
            return out.transpose((1, 0, 2)).reshape((out.shape[1], -1))
        t = t.reshape((shape[0], -1))
        self._stage_gathered(t, strict=False)
        out = self._gathered(t, [size, t.shape[0], t.shape[1]])
        print("borrowed_output_tensor " + str(out))
        return out.transpose((1, 0, 2)).reshape([t.shape[0]] + [size] + shape[1:])

    def send(self, t, dest):
        self.controller._check_tensor_gpu(t)
        if _raw(t) is not None:
            self.controller._ncclSend(_raw(t), dest)

    def recv(self, t, source):
        self.controller._check_tensor_gpu(t)
        if _raw(t) is not None:
            self.controller._ncclRecv(_raw(t), source)
        return True

    def send_recv(self, send, dest, recv, source, subcomm=None):
        raws = []
        for buffer in (send, recv):
            self.controller._check_tensor_gpu(buffer)
            if _raw(buffer) is None:
                raise ValueError(_requires_tensors("send_recv"))
            raws.append(_raw(buffer))
        if subcomm is not None:
            # ranks within the caller's sub-communicator, translated to this communicator's
            ranks = subcomm.allgather(self.controller.rank)
            dest, source = ranks[dest], ranks[source]
        self.controller._ncclSendrecv(send=raws[0], dest=dest, recv=raws[1], source=source)


class _LoopbackTransport:
    """A communicator of this process alone: a reduction or broadcast leaves
    the tensor as it is, a gather holds this process's part only, and the
    only peer of a paired exchange is this process itself."""

    def all_reduce(self, t, c_op):
        return True

    def reduce(self, t, root, c_op):
        _check_self(root)
        return True

    def broadcast(self, t, root):
        _check_self(root)
        return True

    def all_gather(self, t, size):
        return tensor.to_tensor(np.array(_raw(t))[None])

    def all_gather_batch_first(self, t, size):
        part = np.array(_raw(t))
        shape = _batch_first_shape(part.shape, 1)
        return tensor.to_tensor(part.reshape(shape).copy())

    def send(self, t, dest):
        raise RuntimeError("a transport of one process has no peer to send to")

    def recv(self, t, source):
        raise RuntimeError("a transport of one process has no peer to receive from")

    def send_recv(self, send, dest, recv, source, subcomm=None):
        _check_self(dest)
        _check_self(source)
        np.copyto(np.array(_raw(recv), copy=False), np.array(_raw(send), copy=False))


def _check_self(rank):
    if rank != 0:
        raise ValueError(f"rank {rank} is not in a transport of one process")
