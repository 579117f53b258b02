"""The communication controller: process identity, MPI binding and
``CommController``, the one communication object of every distributed feature.

A tensor operation takes one of three roads: a tensor whose data belongs to
torch goes to the torch backend's collectives; a tensor on the CPU goes to MPI
as a numpy array over its own memory; a tensor on a GPU goes to the native
NCCL communicator (``pytorvane.ncclbridge``). In-place operations (reductions,
broadcasts, receives) change the caller's tensor and return None; gathers
return a new tensor. Every operation runs one bracket (``_bracket``: the torch
dispatch, the preparation of the tensor, its checks, the write-back) around
the transport of its road (``_transports``); the native calls are
``_native_calls``.

Every process of the job makes the same collective calls in the same order,
with tensors of equal shape and dtype and the same root. Messages carry raw
memory without a header, so processes that disagree on shapes, dtypes or call
order cannot be detected: they receive wrong data or wait for ever.
"""

import os
import sys
import warnings
from functools import lru_cache

import numpy as np
import packaging
import packaging.version

from pytorvane import _core
from pytorvane import tensor
from pytorvane.backends import check_not_default_backend, get_backend
from pytorvane.config import get_is_dist_init, get_is_mpi_used, is_loader_worker, set_is_dist_init
from pytorvane.device import DEV_CPU, DEV_GPU
from pytorvane.distributed.CommHub._bracket import _bracket, _CopyBackWork, _prepare, _write_back
from pytorvane.distributed.CommHub._native_calls import _NativeCalls
from pytorvane.distributed.CommHub._transports import (  # noqa: F401  (_is_contiguous, _mpi_op: named here too)
    _MPI_NEEDED,
    _LoopbackTransport,
    _MpiTransport,
    _NcclTransport,
    _is_contiguous,
    _mpi_op,
)
from pytorvane.distributed.CommHub.utils import (
    _check_not_conj,
    _count_same_host,
    _local_rank_from_env,
    _process_group_color,
    get_host_hash,
    get_host_name,
)

_torvane = _core.torvane
CoreTensor = _core.Tensor

_NCCL_AVAILABLE = True
try:
    from pytorvane import ncclbridge
except ImportError:
    _NCCL_AVAILABLE = False



@lru_cache(maxsize=128)
def is_mpi4py_version_greater_than(current_version, v):
    """Whether ``current_version`` is at least ``v``."""
    return packaging.version.Version(current_version) >= packaging.version.Version(v)


comm = None
mpi_dtype_uint64 = None
mpi_sum = None
mpi_null = None
if_mpi_init = False
_MPI = None  # the mpi4py MPI module once bound


def _keep_mpi_down_in_a_loader_worker():
    """A data-loader worker never starts MPI (see ``is_loader_worker``); the
    modules that import mpi4py's MPI at their top (the hybrid ones) would
    start it there, so mpi4py is told to neither initialise MPI at that
    import nor finalise it at exit. A forked worker has its parent's MPI
    already imported, and keeps it as it is."""
    if not is_loader_worker() or "mpi4py.MPI" in sys.modules:
        return
    try:
        import mpi4py
    except ImportError:
        return
    mpi4py.rc.initialize = False
    mpi4py.rc.finalize = False


def import_mpi():
    """Bind MPI once, when the package runs over MPI; True when bound."""
    global comm, mpi_dtype_uint64, mpi_sum, mpi_null, if_mpi_init, _MPI
    try:
        if not get_is_mpi_used():
            _keep_mpi_down_in_a_loader_worker()
            return False
        if if_mpi_init:
            return True
        import mpi4py

        from pytorvane.distributed.mpi_probe import mpi_probe

        mpi_probe()
        version = mpi4py.__version__
        if not is_mpi4py_version_greater_than(version, "4.0.1"):
            raise ImportError("mpi4py version should >=4.0.1, got " + version)
        from mpi4py import MPI

        mpi_dtype_uint64 = MPI.UINT64_T
        comm = MPI.COMM_WORLD
        mpi_sum = MPI.SUM
        mpi_null = MPI.COMM_NULL
        _MPI = MPI
        if_mpi_init = True
        return True
    except ModuleNotFoundError as err:
        raise ModuleNotFoundError("This module requires 'mpi4py' library, please pip install 'mpi4py' first.") from err


import_mpi()


# ---- process identity


def is_available():
    """Whether distributed communication is available."""
    if check_not_default_backend():
        return get_backend().is_available()
    return comm is not None


def is_initialized():
    """Whether a communication controller has been set up."""
    if check_not_default_backend():
        return get_backend().is_initialized()
    return get_is_dist_init()


def _allgather_host_name():
    """The host hash of every process, indexed by global rank (collective)."""
    if check_not_default_backend():
        return get_backend().allgather_host_name()
    assert get_is_mpi_used(), _MPI_NEEDED
    n_ranks = comm.Get_size()
    send = np.array([get_host_hash(get_host_name())], dtype=np.uint64)
    recv = np.zeros(n_ranks, dtype=np.uint64)
    comm.Allgather([send, mpi_dtype_uint64], [recv, mpi_dtype_uint64])
    return recv


def get_local_rank():
    """Rank of this process among the processes on its host."""
    if check_not_default_backend():
        return get_backend().get_local_rank()
    stated = _local_rank_from_env()
    if stated is not None:
        return stated
    if not get_is_mpi_used():
        return 0
    my_rank = comm.Get_rank()
    return _count_same_host(_allgather_host_name(), my_rank)


def get_rank():
    """Global rank of this process: its rank in the MPI job when MPI is in use
    (a program launched as ``PYTORVANE_USE_MPI=1 mpirun -n <processes> python
    -m mpi4py script.py``), else the environment variable ``RANK``."""
    if check_not_default_backend():
        return get_backend().get_rank()
    if get_is_mpi_used():
        return comm.Get_rank()
    assert "RANK" in os.environ, "RANK environment variable is not set"
    return int(os.environ["RANK"])


def get_world_size():
    """Number of processes of the job: the MPI job's when MPI is in use (see
    ``get_rank``), else the environment variable ``WORLD_SIZE``."""
    if check_not_default_backend():
        return get_backend().get_size()
    if get_is_mpi_used():
        return comm.Get_size()
    size = os.environ.get("WORLD_SIZE")
    if size is None:
        raise TypeError(_NO_JOB)
    return int(size)


# Outside a launcher nothing tells the process the job's size: say how to start one.
_NO_JOB = ("the job's size is unknown: this process does not use MPI and WORLD_SIZE is not set. Launch the "
           "program as PYTORVANE_USE_MPI=1 mpirun -n <processes> python -m mpi4py script.py "
           "(or set RANK and WORLD_SIZE)")


get_global_rank = get_rank
get_size = get_world_size


# ---- process groups


def init_groups(rank_lists):
    """Torch process groups under the torch backend; the rank lists themselves otherwise."""
    if check_not_default_backend():
        return get_backend().init_groups(rank_lists)
    return rank_lists


def _init_group(rank_list):
    """A new MPI communicator over ``rank_list`` (in that order); ``mpi_null``
    on a process outside it. Collective over the world; the caller frees it."""
    group = comm.Get_group()
    try:
        mpi_group = group.Incl(rank_list)
        try:
            return comm.Create(mpi_group)
        finally:
            mpi_group.Free()
    finally:
        group.Free()


class SingleCommGroup:
    def __init__(self, Comm, rank_list, is_cuda):
        self.rank_list = rank_list
        self.cc_group = None
        if is_cuda:
            self.cc_group = Comm._nccl_group_create(self.rank_list)
        else:
            self.cc_group = _init_group(self.rank_list)

    def __call__(self):
        return self.cc_group


class _MpiGroup:
    """The MPI communicator of one group operation, freed when it ends (MPI
    has a few thousand communicator ids per process)."""

    def __init__(self, controller, group):
        self.comm = SingleCommGroup(controller, group, False)()

    def __enter__(self):
        return self.comm

    def __exit__(self, *exc):
        if self.comm is not None and self.comm != mpi_null:
            self.comm.Free()
        return False


# ---- helpers of the data path


def _on_gpu(t):
    """Whether ``t`` takes the GPU (NCCL) road; the one place that decides it."""
    if isinstance(t, CoreTensor):
        return t.device >= DEV_GPU
    return bool(getattr(t, "is_cuda", False))


def _bridge():
    if not _NCCL_AVAILABLE:
        raise RuntimeError("the native NCCL communicator module pytorvane.ncclbridge is not available "
                           "in this build: no native communicator can be created")
    return ncclbridge


class _CommController(_NativeCalls):
    """Holds every operation of ``CommController``; see its documentation."""

    def __init__(self, backend="mpi", rank=None, world_size=None, if_split_from=False):
        self._built = False  # a construction that fails is no controller: its finaliser leaves the flag alone
        if not check_not_default_backend():
            if backend.lower() not in ("mpi", "nccl"):
                raise ValueError("Invalid backend! Must be either 'mpi' or 'nccl'.")
        self.backend = backend.lower()
        self.comm_wrapper = None
        self.nccl_groups_dict = {}
        self.nccl_color_groups_dict = {}
        was_initialized = get_is_dist_init()
        set_is_dist_init(True)
        try:
            if self.backend == "mpi":
                assert import_mpi() is True, \
                    "CommController(mpi) requires execution under an MPI runtime (e.g., mpirun)."
            self.nccl_split_groups = []
            self._color = -1
            if check_not_default_backend():
                get_backend().init_process_group(self.backend, rank, world_size)
            else:
                self.comm_wrapper = _bridge().NCCLCommunicator(self.backend)
                if not if_split_from:
                    self._ncclCommInit()
            self.rank = self.getRank()
            self.size = self.getSize()
            self.localrank = self.getLocalRank()
            self._built = True
        except BaseException:
            # a controller that could not be built leaves the flag as it found it
            set_is_dist_init(was_initialized)
            raise

    @staticmethod
    def _bridge():
        return _bridge()

    def is_nccl_available(self):
        return _NCCL_AVAILABLE

    def get_rank(self):
        if check_not_default_backend():
            return get_backend().get_rank()
        if self.backend == "nccl":
            return _bridge().getRank(self.comm_wrapper)
        if self.backend == "mpi":
            return get_rank()
        raise NotImplementedError

    def get_size(self):
        if check_not_default_backend():
            return get_backend().get_size()
        if self.backend == "nccl":
            return _bridge().getSize(self.comm_wrapper)
        if self.backend == "mpi":
            return get_size()
        raise NotImplementedError

    def get_local_rank(self):
        if check_not_default_backend():
            return get_backend().get_local_rank()
        if self.backend == "nccl":
            return _bridge().getLocalRank(self.comm_wrapper)
        if self.backend == "mpi":
            return get_local_rank()
        raise NotImplementedError

    getRank = get_rank
    getSize = get_size
    getLocalRank = get_local_rank

    def split_groups(self, rank_lists):
        """Torch process groups under the torch backend; otherwise one rank tuple per rank list."""
        if check_not_default_backend():
            return get_backend().init_groups(rank_lists)
        return [tuple(r) for r in rank_lists]

    def get_device_num(self):
        if check_not_default_backend():
            return get_backend().get_device_num()
        return _bridge().getDeviceNum(self.comm_wrapper)

    def barrier(self):
        if check_not_default_backend():
            return get_backend().barrier()
        if self.backend == "mpi":
            assert get_is_mpi_used(), _MPI_NEEDED
            comm.Barrier()
            return None
        if self.backend == "nccl":
            flag = tensor.empty([1], device=get_local_rank() + DEV_GPU)
            self._ncclAllreduceAsync(flag.data, "sum")
            return None
        raise NotImplementedError

    def barrier_group(self, group=None):
        if check_not_default_backend():
            return get_backend().barrier(group)
        if self.backend == "mpi":
            with _MpiGroup(self, group) as group_comm:
                self._check_comm(group_comm)
                if group_comm != mpi_null:
                    group_comm.Barrier()
        elif self.backend == "nccl":
            SingleCommGroup(self, group, True)
            self._ncclAllreduceAsync(tensor.empty([1], device=get_local_rank() + DEV_GPU).data, "sum", group)
        else:
            raise NotImplementedError
        return None

    # ---- transports

    def _mpi(self, mpi_comm, checked):
        return _MpiTransport(self, mpi_comm, checked, _MPI)

    def _world(self, work):
        """The transport of a job-wide operation on ``work``."""
        if _on_gpu(work):
            return _NcclTransport(self)
        return self._mpi(comm, checked=True)

    def _nccl_group(self, work, group):
        """The transport of ``group``'s split sub-controller, made on first use, with ``work`` staged on it."""
        SingleCommGroup(self, group, True)
        split, color = self._prepare_nccl_group_comm_data(work, group)
        return _NcclTransport(split, color)

    # ---- asynchronous NCCL family

    def _async_result(self, work, original, used, async_op):
        """The work handle (or None) of an asynchronous call, copying the result
        back into ``original`` when it ran on a contiguous copy."""
        if used is original:
            return work
        if async_op:
            return _CopyBackWork(work, original, used)
        _write_back(original, used)
        return None

    def _async_group(self, group):
        if group is not None:
            SingleCommGroup(self, group, True)

    def nccl_async_all_gather(self, output, input, group=None, async_op=False):
        self._async_group(group)
        input = _prepare(input, "nccl_async_all_gather")
        return self._ncclAllGatherAsync(output.data, input.data, group, async_op=async_op)

    def nccl_async_all_reduce(self, tensor_, c_op="avg", group=None, async_op=False):
        self._async_group(group)
        used = _prepare(tensor_, "nccl_async_all_reduce")
        work = self._ncclAllreduceAsync(used.data, c_op, group, async_op=async_op)
        return self._async_result(work, tensor_, used, async_op)

    def nccl_async_reduce(self, tensor_, dest, c_op="avg", group=None, async_op=False):
        self._async_group(group)
        used = _prepare(tensor_, "nccl_async_reduce")
        work = self._ncclReduceAsync(used.data, dest, c_op, group, async_op=async_op)
        return self._async_result(work, tensor_, used, async_op)

    def nccl_async_broadcast(self, tensor_, src, group=None, async_op=False):
        self._async_group(group)
        used = _prepare(tensor_, "nccl_async_broadcast")
        work = self._ncclBroadcastAsync(used.data, src, group, async_op=async_op)
        return self._async_result(work, tensor_, used, async_op)

    def nccl_async_send(self, t, dest, async_op=False):
        t = _prepare(t, "nccl_async_send")
        return self._ncclSendAsync(t.data, dest, async_op=async_op)

    def nccl_async_recv(self, t, src, async_op=False):
        used = _prepare(t, "nccl_async_recv")
        work = self._ncclRecvAsync(used.data, src, async_op=async_op)
        return self._async_result(work, t, used, async_op)

    # ---- whole-job collectives

    def all_reduce(self, tensor_, c_op="avg"):
        """Reduce ``tensor_`` over all processes, in place on every process."""
        return _bracket("all_reduce", tensor_, lambda backend, t: backend.all_reduce(t, c_op),
                        lambda work: self._world(work).all_reduce(work, c_op))

    allreduce = all_reduce

    def reduce(self, tensor_, root=0, c_op="avg"):
        """Reduce ``tensor_`` over all processes onto the process ``root``, in place there."""
        return _bracket("reduce", tensor_, lambda backend, t: backend.reduce(t, root, c_op),
                        lambda work: self._world(work).reduce(work, root, c_op), root=root, job_size=get_size)

    def broadcast(self, tensor_, root=0):
        """Copy ``tensor_`` of the process ``root`` into ``tensor_`` of every process."""
        return _bracket("broadcast", tensor_, lambda backend, t: backend.distributed_broadcast(t, root),
                        lambda work: self._world(work).broadcast(work, root), root=root,
                        job_size=get_size)

    def all_gather_batch_first(self, tensor_):
        """The processes' tensors joined behind the batch axis: [n] gives [P*n],
        [B, F] gives [B, P*F], [B, d1, ..., dk] gives [B, P, d1, ..., dk]."""

        def dispatch(backend, t):
            return _batch_first_from_stacked(tensor.to_tensor(backend.all_gather_to_tensor(t)), tensor_)

        return _bracket("all_gather_batch_first", tensor_, dispatch,
                        lambda work: self._world(work).all_gather_batch_first(work, get_size()))

    def all_gather(self, tensor_):
        """A new tensor stacking every process's tensor along a new first axis, in rank order."""

        def dispatch(backend, t):
            assert self.backend != "gloo"
            return tensor.to_tensor(backend.all_gather_to_tensor(t))

        return _bracket("all_gather", tensor_, dispatch, lambda work: self._world(work).all_gather(work, get_size()))

    allgather = all_gather

    # ---- point to point

    def send_recv(self, send_buffer, dest, recv_buffer, source, subcomm=None):
        """Send ``send_buffer`` to ``dest`` while receiving ``recv_buffer`` from ``source``
        (ranks within ``subcomm`` when it is given, an mpi4py communicator)."""

        def dispatch(backend, t):
            backend.send_recv(t, dest, tensor.to_tensor(recv_buffer), source)

        def carry(work):
            if _on_gpu(work):
                transport = _NcclTransport(self)
            else:
                transport = self._mpi(subcomm if subcomm is not None else comm, checked=True)
            transport.send_recv(work, dest, recv_buffer, source, subcomm)

        return _bracket("send_recv", send_buffer, dispatch, carry, dest=dest, subcomm=subcomm,
                        recv_buffer=recv_buffer, job_size=get_size)

    def exchange_in_place(self, tensor_, partner, subcomm=None):
        """Swap the contents of ``tensor_`` (a host tensor, any view: a shard's half, say) with the process
        ``partner`` (a rank of ``subcomm`` when given, an mpi4py communicator), which makes the same call with
        this process's rank and a tensor of the same size. Partners on one host copy through shared memory."""
        _check_not_conj(tensor_, "exchange_in_place")
        self._mpi(subcomm if subcomm is not None else comm, checked=True).exchange_in_place(tensor_, partner)

    def send(self, tensor_, dest):
        """Send ``tensor_`` to the process ``dest``."""
        return _bracket("send", tensor_, lambda backend, t: backend.send(t, dest),
                        lambda work: self._world(work).send(work, dest), dest=dest, job_size=get_size)

    def recv(self, tensor_, source):
        """Receive into ``tensor_``, in place, what the process ``source`` sends."""
        return _bracket("recv", tensor_, lambda backend, t: backend.recv(t, source),
                        lambda work: self._world(work).recv(work, source), source=source,
                        job_size=get_size)

    # ---- group collectives

    def all_reduce_group(self, tensor_, c_op="avg", group=None):
        """Reduce ``tensor_`` among the members of ``group``, in place on every member."""
        if group is None:
            return self.all_reduce(tensor_=tensor_, c_op=c_op)

        def carry(work):
            if _on_gpu(work):
                return self._nccl_group(work, group).all_reduce(work, c_op)
            _mpi_op(c_op)
            with _MpiGroup(self, group) as group_comm:
                if group_comm == mpi_null:
                    return False
                return self._mpi(group_comm, checked=False).all_reduce(work, c_op)

        return _bracket("all_reduce_group", tensor_, lambda backend, t: backend.all_reduce(t, c_op, group), carry)

    allreduce_group = all_reduce_group

    def all_reduce_subcomm(self, tensor_, c_op="avg", subcomm=None):
        """Reduce ``tensor_`` among the members of the caller's MPI sub-communicator."""
        if subcomm is None:
            return self.all_reduce(tensor_=tensor_, c_op=c_op)

        def carry(work):
            if not _on_gpu(work):
                return self._mpi(subcomm, checked=False).all_reduce(work, c_op)
            ranks = sorted(subcomm.allgather(get_rank()))
            key = tuple(ranks)
            if key in self.nccl_groups_dict:
                split, color = self._prepare_nccl_group_comm_data(work, key)
                return _NcclTransport(split, color).all_reduce(work, c_op)
            if len(ranks) == 1:
                return _LoopbackTransport().all_reduce(work, c_op)
            raise RuntimeError("NCCL group for ranks " + str(ranks) + " not found. Ensure _init_nccl_sub_comms is"
                               " called before all_reduce_subcomm on GPU tensors.")

        return _bracket("all_reduce_subcomm", tensor_, None, carry)

    def reduce_group(self, tensor_, root=0, c_op="avg", group=None):
        """Reduce ``tensor_`` among the members of ``group`` onto the member at position ``root``."""
        print("group " + str(group))
        if group is None:
            self.reduce(tensor_=tensor_, root=root, c_op=c_op)
            return None

        def carry(work):
            if _on_gpu(work):
                return self._nccl_group(work, group).reduce(work, root, c_op)
            _mpi_op(c_op)
            with _MpiGroup(self, group) as group_comm:
                self._check_comm(group_comm)
                if group_comm == mpi_null:
                    return False
                self._check_group_root(root, group_comm)
                return self._mpi(group_comm, checked=False).reduce(work, root, c_op)

        return _bracket("reduce_group", tensor_, lambda backend, t: backend.reduce(t, root, c_op, group), carry)

    def _check_group_root(self, root, group_comm):
        if root > group_comm.size - 1:
            raise ValueError("The group root value should not be greater than " + str(group_comm.size - 1)
                             + ", but get " + str(root) + ".")

    def broadcast_group(self, tensor_, root=0, group=None):
        """Copy ``tensor_`` of the member at position ``root`` of ``group`` into every member's."""
        if group is None:
            self.broadcast(tensor_=tensor_, root=root)
            return None

        def carry(work):
            if _on_gpu(work):
                return self._nccl_group(work, group).broadcast(work, root)
            with _MpiGroup(self, group) as group_comm:
                self._check_comm(group_comm)
                if group_comm == mpi_null:
                    return False
                self._check_group_root(root, group_comm)
                return self._mpi(group_comm, checked=False).broadcast(work, root)

        return _bracket("broadcast_group", tensor_, lambda backend, t: backend.distributed_broadcast(t, root, group),
                        carry)

    def all_gather_batch_first_group(self, tensor_, group=None):
        """The batch-first gather among the members of ``group``; None outside it."""
        if group is None:
            return self.all_gather_batch_first(tensor_=tensor_)

        def dispatch(backend, t):
            res = backend.all_gather_to_tensor(t, group)
            return None if res is None else _batch_first_from_stacked(tensor.to_tensor(res), tensor_)

        def carry(work):
            if _on_gpu(work):
                SingleCommGroup(self, group, True)
                split, color = self._prepare_nccl_group_comm_data(work, group)
                return split._nccl_all_gather_batch_first_impl(work, len(group), color)
            with _MpiGroup(self, group) as group_comm:
                return self._mpi_all_gather_batch_first_impl(work, group_comm, True)

        return _bracket("all_gather_batch_first_group", tensor_, dispatch, carry)

    def all_gather_group(self, tensor_, group=None):
        """A new tensor with one slice per member of ``group``; None outside it."""
        if group is None:
            return self.all_gather(tensor_=tensor_)

        def carry(work):
            if _on_gpu(work):
                SingleCommGroup(self, group, True)
                split, color = self._prepare_nccl_group_comm_data(work, group)
                return split._nccl_all_gather_impl(work, len(group), color)
            with _MpiGroup(self, group) as group_comm:
                if group_comm == mpi_null:
                    return None
                return self._mpi_all_gather_impl(work, group_comm, True)

        return _bracket("all_gather_group", tensor_,
                        lambda backend, t: tensor.to_tensor(backend.all_gather_to_tensor(t, group)), carry)

    allgather_group = all_gather_group

    # ---- model synchronisation

    def grad_allreduce(self, optimizer):
        """Average every parameter's gradient over all processes, in place. A
        parameter without a gradient is skipped (on every process alike)."""
        for para in optimizer.params:
            grad = para.grad
            if grad is not None:
                self.all_reduce(grad)

    def param_allreduce(self, model):
        """Average every state-dictionary tensor of ``model`` over all processes, in place."""
        for name in model.state_dict():
            param_to_send = model.state_dict()[name]
            self.all_reduce(param_to_send)

    def broadcast_model_params(self, model, root=0):
        """Give every state-dictionary tensor of ``model`` the values of the process ``root``."""
        for name in model.state_dict():
            param_to_send = model.state_dict()[name]
            self.broadcast(param_to_send, root)

    def acc_allreduce(self, acc):
        """Average the metric ``acc`` over all processes, in place; returns ``acc``."""
        self.all_reduce(acc)
        return acc

    # ---- checks

    def _check_backend(self, op_name, backend):
        if self.backend != backend:
            warnings.warn("self.backend " + str(self.backend) + " backend " + str(backend))

    def _check_comm(self, comm):
        if check_not_default_backend():
            get_backend().check_comm(comm)
        if comm is None:
            raise ValueError("group should not be None!")

    def _check_tensor_cpu(self, tensor_):
        assert isinstance(tensor_, (tensor.QTensor, CoreTensor)), \
            "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
        if tensor_.device != DEV_CPU:
            raise ValueError("The tensor should be located on the cpu, but the data is located on the device "
                             + str(tensor_.device) + ".")

    def _check_tensor_gpu(self, tensor_):
        assert isinstance(tensor_, (tensor.QTensor, CoreTensor)), \
            "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
        if tensor_.device < DEV_GPU:
            raise ValueError("The tensor should be located on the gpu, but the data is located on the device "
                             + str(tensor_.device) + ".")

    # ---- gather workers

    def _mpi_all_gather_impl(self, tensor_, group, if_group):
        tensor_ = _prepare(tensor_, "all_gather")  # again, for a direct caller
        size = group.size if isinstance(group, type(comm)) and comm is not None else group
        return self._mpi(group if if_group else comm, checked=not if_group).all_gather(tensor_, size)

    def _nccl_all_gather_impl(self, tensor_, size, color):
        return _NcclTransport(self, color if color else None).all_gather(tensor_, size)

    def _nccl_all_gather_batch_first_impl(self, tensor_, size, color):
        return _NcclTransport(self, color if color else None).all_gather_batch_first(tensor_, size)

    def _mpi_all_gather_batch_first_impl(self, tensor_, GroupComm_or_size, if_group):
        tensor_ = _prepare(tensor_, "all_gather_batch_first")  # again, for a direct caller
        if GroupComm_or_size == mpi_null:
            return None
        is_comm = comm is not None and isinstance(GroupComm_or_size, type(comm))
        size = GroupComm_or_size.size if is_comm else GroupComm_or_size
        transport = self._mpi(GroupComm_or_size if if_group else comm, checked=not if_group)
        return transport.all_gather_batch_first(tensor_, size)

    def _prepare_nccl_group_comm_data(self, tensor_, group):
        self._check_tensor_gpu(tensor_)
        assert tuple(group) in self.nccl_split_groups, \
            "group " + str(group) + " nccl_split_groups " + str(self.nccl_split_groups)
        pg_color = self.nccl_color_groups_dict[group]
        pg_comm = self.nccl_groups_dict[group]
        if isinstance(tensor_, CoreTensor):
            pg_comm._ncclSetSend(tensor_)
        elif isinstance(tensor_, tensor.QTensor):
            pg_comm._ncclSetSend(tensor_.data)
        return pg_comm, pg_color

    # ---- NCCL groups

    def _nccl_group_create(self, ranks):
        ranks_t = tuple(ranks)
        if ranks_t not in self.nccl_groups_dict:
            self.nccl_split_groups.append(ranks_t)
            if self.rank in ranks:
                self._color = _process_group_color(ranks, self.rank)
            else:
                self._color = -1
            self.nccl_color_groups_dict[ranks_t] = self._color
            split_comm = _CommController(self.backend, if_split_from=True)
            # a member's rank in the group is its position in the rank list: the roots of
            # the group operations and the order of gathered parts follow the list
            key = list(ranks).index(self.rank) if self.rank in ranks else 0
            split_comm._ncclCommSplit(self, self._color, key)
            self.nccl_groups_dict[ranks_t] = split_comm
        return self.nccl_split_groups

    def _nccl_split_group(self, rankL):
        for item in rankL:
            if not isinstance(item, list):
                raise ValueError("The format of the input rank_list should be something like [[1, 2],[3, 4]], "
                                 "but is actually " + str(rankL) + ".")
            if any(element > get_size() - 1 for element in item):
                print(" item " + str(item) + " get_size() " + str(get_size()))
                raise ValueError("Existence of a process number greater than the number of all processes it "
                                 "starts, get " + str(rankL) + ".")
        for _, ranks in enumerate(rankL):
            self._nccl_group_create(ranks)
        return self.nccl_split_groups

    # ---- teardown

    def __del__(self):
        if not getattr(self, "_built", False):
            return
        try:
            set_is_dist_init(False)
        except Exception:
            pass

    def destroy(self):
        """Release the native communicators of this controller and of its NCCL groups."""
        if check_not_default_backend():
            return get_backend().destroy()
        if getattr(self, "comm_wrapper", None) is None:
            return None
        try:
            if _NCCL_AVAILABLE and self.backend in ("mpi", "nccl"):
                ncclbridge.NCCLCommDestroy(self.comm_wrapper)
                self.comm_wrapper = None
            for _, value in list(self.nccl_groups_dict.items()):
                if value is not None and hasattr(value, "comm_wrapper"):
                    try:
                        if value.comm_wrapper is not None:
                            ncclbridge.NCCLCommDestroy(value.comm_wrapper)
                            value.comm_wrapper = None
                    except Exception:
                        pass
            self.nccl_groups_dict.clear()
            self.nccl_split_groups.clear()
            set_is_dist_init(False)
        except Exception as err:
            warnings.warn("Warning during NCCL cleanup: " + str(err))
        return None


def _batch_first_from_stacked(y, tensor_):
    """The batch-first layout of a gathered [P] + s tensor."""
    if not isinstance(y, tensor.QTensor):
        y = tensor.QTensor(y)  # a raw tensor of the torch backend
    if y.ndim == 2:
        return y.reshape((y.numel(),))
    if y.ndim == 3:
        return y.transpose((1, 0, 2)).reshape((tensor_.shape[0], -1))
    return y.transpose((1, 0))


class CommController(_CommController):
    """The communication object of every distributed feature.

    ``CommController(backend="mpi", rank=None, world_size=None)``: on the
    native backend ``backend`` is "mpi" (CPU tensors over MPI; the processes
    are started by ``mpirun``) or "nccl" (GPU tensors over the native NCCL
    communicator); under a torch backend it is "gloo" or "nccl", handed to
    torch's process group with ``rank`` and ``world_size`` (both required).

    Reductions, broadcasts and receives work in place on the caller's tensor
    (a ``QTensor`` or a core tensor) and return None; gathers return a new
    tensor. The reduce operation ``c_op`` is "avg" (the default: the sum over
    the processes taking part divided by their number) or "sum"; on the CPU
    any other text raises ``ValueError`` before data moves.

    Every process makes the same collective calls in the same order with
    tensors of equal shape and dtype: messages carry no header, so a
    disagreement is not detected. Call ``destroy()`` before the process ends
    to release the native communicators.
    """

    def __init__(self, backend="mpi", rank=None, world_size=None):
        super().__init__(backend, rank, world_size, False)

    def get_cpp_communicator(self):
        """The native communicator this controller uses (None under a torch backend)."""
        return self.comm_wrapper
