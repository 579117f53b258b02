"""Native NCCL communicator of the package, as a CPU stand-in over MPI.

This build has no GPU and no NCCL. The communicator keeps the calls of the
native module (a communicator object and module functions taking it first)
and moves the host memory of core tensors over mpi4py: it is bound to a
duplicate of MPI's world communicator when the package runs over MPI, and to
a one-process loopback when the job has a single process. Groups are MPI
splits by colour (-1 joins none: the group calls are then no-ops);
asynchronous calls complete before they return a handle whose ``wait()``
returns at once. The reduce texts are "sum" and "avg" (the sum divided by the
communicator's size, truncated for integer tensors); any other text raises
``ValueError`` before data moves.

``Reducer`` sums the gradients of the data-parallel parameters over the
processes of its communicator bucket by bucket: ``finalize_backward`` packs
each bucket's gradients into one host buffer, makes one all-reduce "sum" of
it and writes the sums back (a one-process communicator skips the copies).
"""

import os

import numpy as np

from pytorvane import _core
from pytorvane.config import get_is_mpi_used
from pytorvane.device import get_gpu_max_count
from pytorvane.utils import _host as host_identity

_CoreTensor = _core.Tensor
_OPS = ("sum", "avg")


class _Loopback:
    """The communicator of a one-process job, with the mpi4py calls used here."""

    rank = 0
    size = 1

    def Get_rank(self):
        return 0

    def Get_size(self):
        return 1

    def Allreduce(self, send, recv, op=None):
        if not _in_place(send):
            np.copyto(recv, send)

    def Reduce(self, send, recv, op=None, root=0):
        self.Allreduce(send, recv)

    def Bcast(self, buf, root=0):
        _check_peer(root)

    def Allgather(self, send, recv):
        np.copyto(recv.reshape(send.shape), send)

    def Sendrecv(self, send, dest, recvbuf, source):
        _check_peer(dest)
        _check_peer(source)
        np.copyto(recvbuf, send)

    def Send(self, buf, dest):
        raise RuntimeError("a one-process communicator has no peer to send to")

    def Recv(self, buf, source):
        raise RuntimeError("a one-process communicator has no peer to receive from")

    def Barrier(self):
        pass

    def allgather(self, value):
        return [value]

    def Split(self, color, key=0):
        return _Loopback() if color >= 0 else None

    def Free(self):
        pass


def _check_peer(rank):
    if rank != 0:
        raise ValueError(f"rank {rank} is not in a one-process communicator")


def _in_place(buf):
    return buf is None or (_MPI is not None and buf is _MPI.IN_PLACE)


_MPI = None


def _mpi():
    global _MPI
    if _MPI is None:
        from pytorvane._install_hints import optional_import_hint

        with optional_import_hint():
            from mpi4py import MPI

        _MPI = MPI
    return _MPI


class Work:
    """Handle of an asynchronous call; the call has completed already."""

    def wait(self):
        return None

    def is_completed(self):
        return True


class NCCLCommunicator:
    """A communicator for the transport "mpi" or "nccl"; ``NCCLCommInitRank``
    or ``NCCLCommSplit`` binds it."""

    def __init__(self, name):
        if name not in ("mpi", "nccl"):
            raise ValueError("NCCLCommunicator transport should be 'mpi' or 'nccl', but get " + repr(name))
        self.name = name
        self.comm = None  # mpi4py communicator or _Loopback; None: unbound or not a member
        self.send_data = None
        self.local_rank = -1
        self._owned = False

    def __repr__(self):
        state = "unbound" if self.comm is None else f"rank {self.comm.Get_rank()} of {self.comm.Get_size()}"
        return f"NCCLCommunicator({self.name!r}, {state})"


# ---- set-up, identity and release


def NCCLCommInitRank(c):
    """Bind ``c`` to the whole job (collective over it)."""
    if get_is_mpi_used():
        c.comm = _mpi().COMM_WORLD.Dup()
        c._owned = True
    else:
        world = os.environ.get("WORLD_SIZE")
        if world is not None and world.strip() not in ("", "1"):
            raise RuntimeError("the NCCL communicator of this build runs over MPI: a job of WORLD_SIZE=" + world
                               + " processes needs MPI in use (start it with mpirun and PYTORVANE_USE_MPI=1)")
        c.comm = _Loopback()
        c._owned = False
    c.local_rank = _local_rank(c.comm)
    return None


def _local_rank(comm):
    # the launcher's variables, else the processes of this host below this rank
    stated = host_identity.local_rank_from_env()
    if stated is not None:
        return stated
    own = host_identity.get_host_hash(host_identity.get_host_name())
    return host_identity.count_same_host(comm.allgather(own), comm.Get_rank())


def NCCLCommSplit(c, src, color, key=None):
    """Bind ``c`` to the processes of ``src`` that pass the same ``color``
    (collective over ``src``; -1 joins none), ranked by ``key`` (by default
    their rank in ``src``)."""
    parent = _bound(src)
    if isinstance(parent, _Loopback):
        c.comm = parent.Split(color)
    else:
        MPI = _mpi()
        sub = parent.Split(color if color >= 0 else MPI.UNDEFINED, parent.Get_rank() if key is None else key)
        c.comm = None if sub == MPI.COMM_NULL else sub
    c._owned = c.comm is not None
    c.local_rank = src.local_rank if c.comm is not None else -1
    return None


def NCCLCommDestroy(c):
    comm, c.comm, c.send_data = c.comm, None, None
    if comm is not None and c._owned and not isinstance(comm, _Loopback):
        comm.Free()
    c._owned = False
    return None


def getRank(c):
    """Rank of this process in ``c``; -1 while ``c`` is unbound."""
    return -1 if c.comm is None else c.comm.Get_rank()


def getSize(c):
    """Number of processes of ``c``; 0 while ``c`` is unbound."""
    return 0 if c.comm is None else c.comm.Get_size()


def getLocalRank(c):
    return c.local_rank


def getDeviceNum(c):
    return get_gpu_max_count()


def NCCLcudaStreamSynchronize(c):
    return None


def NCCLcudaDeviceSynchronize(c):
    return None


def setNCClCommSendData(c, t):
    """Store ``t`` for the next synchronous collective of ``c``."""
    _host(t)
    c.send_data = t
    return None


# ---- buffers and reduce operations


def _bound(c):
    if c.comm is None:
        raise RuntimeError("the NCCL communicator is not initialised (or was destroyed)")
    return c.comm


def _host(t):
    """The host memory of a core tensor as a numpy array, without a copy."""
    if not isinstance(t, _CoreTensor):
        raise TypeError("the NCCL communicator takes core tensors (_core.Tensor), but get " + str(type(t)))
    return np.array(t, copy=False)


def _check_op(op):
    if op not in _OPS:
        raise ValueError("the reduce operation should be 'sum' or 'avg', but get " + repr(op))


def _stored(c):
    if c.send_data is None:
        raise RuntimeError("no send data stored: call setNCClCommSendData first")
    return _host(c.send_data)


def _all_reduce(comm, buf, op):
    _check_op(op)
    comm.Allreduce(_in_place_token(comm), buf)
    if op == "avg":
        _divide(buf, comm.Get_size())


def _reduce(comm, buf, root, op):
    _check_op(op)
    if comm.Get_rank() == root:
        comm.Reduce(_in_place_token(comm), buf, root=root)
        if op == "avg":
            _divide(buf, comm.Get_size())
    else:
        comm.Reduce(buf, None, root=root)


def _in_place_token(comm):
    return None if isinstance(comm, _Loopback) else _mpi().IN_PLACE


def _divide(buf, size):
    if buf.dtype.kind in "fc":
        buf /= size
    else:
        np.divide(buf, size, out=buf, casting="unsafe")


def _gather(comm, send, recv):
    if recv.size != send.size * comm.Get_size():
        raise ValueError(f"the all-gather receive tensor holds {recv.size} elements, but {comm.Get_size()} "
                         f"processes send {send.size} each")
    comm.Allgather(send, recv)


# ---- synchronous collectives on the stored send data


def NCCLAllReduce(c, op):
    _all_reduce(_bound(c), _stored(c), op)


def NCCLReduce(c, root, op):
    _reduce(_bound(c), _stored(c), root, op)


def NCCLBroadcast(c, root):
    _bound(c).Bcast(_stored(c), root)


def NCCLAllGather(c, recv):
    _gather(_bound(c), _stored(c), _host(recv))


# Group forms: ``c`` is the group's split communicator; on a process outside
# the group (colour -1, nothing bound) they do nothing.


def NCCLAllReduceGroup(c, op, color):
    _check_op(op)
    if c.comm is not None:
        NCCLAllReduce(c, op)


def NCCLReduceGroup(c, root, op, color):
    _check_op(op)
    if c.comm is not None:
        NCCLReduce(c, root, op)


def NCCLBroadcastGroup(c, root, color):
    if c.comm is not None:
        NCCLBroadcast(c, root)


def NCCLAllGatherGroup(c, recv, color):
    if c.comm is not None:
        NCCLAllGather(c, recv)


# ---- point to point


def NCCLSend(c, t, peer):
    _bound(c).Send(_host(t), peer)


def NCCLRecv(c, t, peer):
    _bound(c).Recv(_host(t), peer)


def NCCLSendRecv(c, send, dest, recv, src):
    _bound(c).Sendrecv(_host(send), dest, recvbuf=_host(recv), source=src)


# ---- asynchronous forms: complete before they return


def NCCLAllReduceAsync(c, t, op):
    if c.comm is not None:
        _all_reduce(c.comm, _host(t), op)
    else:
        _check_op(op)
    return Work()


def NCCLReduceAsync(c, t, root, op):
    if c.comm is not None:
        _reduce(c.comm, _host(t), root, op)
    else:
        _check_op(op)
    return Work()


def NCCLBroadcastAsync(c, t, root):
    if c.comm is not None:
        c.comm.Bcast(_host(t), root)
    return Work()


def NCCLAllGatherAsync(c, recv, send):
    if c.comm is not None:
        _gather(c.comm, _host(send), _host(recv))
    return Work()


def NCCLSendAsync(c, t, dest):
    NCCLSend(c, t, dest)
    return Work()


def NCCLRecvAsync(c, t, src):
    NCCLRecv(c, t, src)
    return Work()


class Reducer:
    """Bucketed gradient reducer over the core tensors of the trainable parameters."""

    @staticmethod
    def compute_bucket_assignment_by_size(tensors, bucket_size_limits, expect_sparse):
        """Groups the parameter indices, in order, into buckets: bucket k holds at
        most ``bucket_size_limits[k]`` bytes (the last limit serves every later
        bucket), unless one tensor alone is larger. Returns the index lists and
        the byte size of each bucket."""
        bucket_indices, bucket_sizes = [], []
        current, current_bytes = [], 0
        for index, tensor in enumerate(tensors):
            nbytes = tensor.size * tensor.element_size()
            limit = bucket_size_limits[min(len(bucket_indices), len(bucket_size_limits) - 1)]
            if current and current_bytes + nbytes > limit:
                bucket_indices.append(current)
                bucket_sizes.append(current_bytes)
                current, current_bytes = [], 0
            current.append(index)
            current_bytes += nbytes
        if current:
            bucket_indices.append(current)
            bucket_sizes.append(current_bytes)
        return bucket_indices, bucket_sizes

    def __init__(self, tensors, bucket_indices, communicator, expect_sparse, bucket_bytes_cap,
                 find_unused_parameters, gradient_as_bucket_view, first_bucket_bytes_cap):
        self.tensors = list(tensors)
        self.bucket_indices = [list(bucket) for bucket in bucket_indices]
        self.communicator = communicator
        self.bucket_bytes_cap = bucket_bytes_cap
        self.first_bucket_bytes_cap = first_bucket_bytes_cap
        self.find_unused_parameters = find_unused_parameters
        self.gradient_as_bucket_view = gradient_as_bucket_view
        self.ready = set()
        self.outputs = []

    def prepare_for_backward(self, outputs):
        """Starts an iteration whose backward pass begins at ``outputs``."""
        self.outputs = list(outputs)
        self.ready = set()

    def autograd_hook(self, index):
        """The gradient of parameter ``index`` has been accumulated."""
        if not 0 <= index < len(self.tensors):
            raise IndexError(f"parameter index {index} out of range for {len(self.tensors)} parameters")
        self.ready.add(index)

    def finalize_backward(self):
        """Ends the iteration: every bucket's gradients become their sums over
        the processes of the communicator (one all-reduce per bucket, in
        bucket order; a parameter without a gradient contributes zeros and
        receives the sum). Without a communicator (None) nothing is reduced."""
        self.outputs = []
        self.ready = set()
        if self.communicator is None:  # no communicator: this process alone
            return None
        comm = _bound(self.communicator)
        if comm.Get_size() == 1:
            return None
        for bucket in self.bucket_indices:
            tensors = [self.tensors[i] for i in bucket]
            grads = [t.grad() for t in tensors]
            dtype = np.result_type(*[np.dtype(_host(t).dtype) for t in tensors])
            flat = np.empty(sum(t.size for t in tensors), dtype=dtype)
            offset = 0
            for t, g in zip(tensors, grads):
                n = t.size
                if g is None or g.size == 0:
                    flat[offset:offset + n] = 0
                else:
                    flat[offset:offset + n] = _host(g).reshape(-1)
                offset += n
            _all_reduce(comm, flat, "sum")
            offset = 0
            for t, g in zip(tensors, grads):
                n = t.size
                summed = flat[offset:offset + n].reshape(_host(t).shape)
                if g is None or g.size == 0:
                    t.set_grad(_CoreTensor(np.ascontiguousarray(summed, dtype=_host(t).dtype)))
                else:
                    np.copyto(_host(g), summed.reshape(_host(g).shape), casting="unsafe")
                offset += n
        return None
