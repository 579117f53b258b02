"""Bit-parallel simulation confined to one bit group of the hybrid grid.

``HybridDistributedQEngine`` is a distributed machine that takes its shard
layout from the size of its bit group and its rank in it instead of the
world's; ``_HybridCommWrapper`` offers the communicator calls of the
bit-parallel simulation over the bit group's communicator (an MPI
sub-communicator or a facade ``ProcessGroup``); ``HybridQnLayer`` routes
every exchange and reduction of a distributed adjoint layer through such a
wrapper for the length of each forward.

The layer's substitution replaces a module-level name of another module for
one forward, process-wide and without a lock: no other thread may ask for the
reorder communicator meanwhile.
"""

import os

import numpy as np
from mpi4py import MPI

from pytorvane import tensor
from pytorvane.distributed.CommHub._CommHub import _is_contiguous, _mpi_op
from pytorvane.distributed.CommHub._pair_exchange import exchange_in_place
from pytorvane.distributed.CommHub.utils import _maybe_convert_to_contiguous_before_comm
from pytorvane.distributed.qubits_reorder import qubit_swapper
from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
from pytorvane.nn import Module

__all__ = ["HybridDistributedQEngine", "HybridQnLayer", "_HybridCommWrapper"]


def _facade():
    # The facade refuses to load on a build without NCCL: only the paths that need it import it.
    from pytorvane.distributed.configs import comm

    return comm


class HybridDistributedQEngine(DistributedQEngine):
    """``HybridDistributedQEngine(num_wires, bit_size, bit_rank, grad_switch="")``:
    the shard of rank ``bit_rank`` of a ``num_wires``-qubit state sharded
    over the ``bit_size`` processes of a bit group. It takes the set-up calls
    of ``DistributedQEngine`` (with ``global_qubit`` = log2 of ``bit_size``).

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from mpi4py import MPI
        from pytorvane.distributed.hybrid import HybridDistributedQEngine
        from pytorvane.distributed.hybrid.hybrid_distributed_qengine import HybridQnLayer
        from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
        from pytorvane.nn import Module
        from pytorvane.qnn.vqc import CNOT, RY, MeasureAll
        from pytorvane.tensor import QTensor

        bit_comm = MPI.COMM_WORLD                   # here the whole job is one bit group

        class Circuit(Module):
            def __init__(self, n=3):
                super().__init__()
                size, rank = bit_comm.Get_size(), bit_comm.Get_rank()
                self.qm = HybridDistributedQEngine(n, size, rank, grad_switch="adjoint")
                self.qm.set_just_defined(True)
                self.qm.set_save_op_history_flag(True)
                self.qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(size))})
                self.ry = RY(has_params=True, trainable=True, init_params=0.4, wires=0)
                self.measure = MeasureAll(obs={"Z2": 1.0})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                RY(wires=1)(params=x[:, [0]], q_machine=self.qm)
                self.ry(q_machine=self.qm)
                CNOT(wires=[0, 2])(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        layer = HybridQnLayer(DistQnLayerAdjoint(Circuit()), bit_comm)   # exchanges stay in bit_comm
        y = layer(QTensor(np.array([[0.1], [0.7]])))                      # cos(0.4) in both rows
        y.sum().backward()
        print(y.to_numpy().ravel(), layer.parameters()[0].grad.to_numpy())
    """

    def __init__(self, num_wires, bit_size, bit_rank, grad_switch=""):
        # The bit group's place, for _shard_place to hand to the distributed constructor.
        self.world_size, self.rank = bit_size, bit_rank
        super().__init__(num_wires, grad_switch=grad_switch)

    def _shard_place(self):
        return self.world_size, self.rank


class _HybridCommWrapper:
    """The communicator calls of the bit-parallel simulation (``get_rank``,
    ``get_size``, ``all_reduce``, ``send_recv``, ``exchange_in_place``,
    ``Barrier``) over a bit
    group: ``comm`` an MPI communicator of the group or a facade
    ``ProcessGroup``. Ranks are ranks within the group."""

    # process id -> the facade controller of that process, or None when none could be had
    _cc_cache = {}

    def __init__(self, comm):
        self._comm = comm
        self._is_mpi = hasattr(comm, "Allreduce")

    @classmethod
    def _get_cc(cls):
        """The facade controller of this process, or None (a failure is remembered)."""
        pid = os.getpid()
        if pid not in cls._cc_cache:
            try:
                cls._cc_cache[pid] = _facade().get_global_CommController_for_deepspeed()
            except Exception:
                cls._cc_cache[pid] = None
        return cls._cc_cache[pid]

    def _has_cc(self):
        return self._get_cc() is not None

    def get_rank(self):
        if self._is_mpi:
            return self._comm.Get_rank()
        return _facade().get_rank(group=self._comm)

    def get_size(self):
        if self._is_mpi:
            return self._comm.Get_size()
        return _facade().get_world_size(group=self._comm)

    def _to_np(self, buf):
        """A contiguous numpy view of ``buf`` (a copy only where it is not contiguous)."""
        if isinstance(buf, tensor.QTensor):
            return np.array(_maybe_convert_to_contiguous_before_comm(buf).data, copy=False)
        return np.ascontiguousarray(np.asarray(buf))

    def all_reduce(self, tensor_, c_op="avg"):
        """Sum ("sum") or mean ("avg", any letter case) of ``tensor_`` over the
        group, in place; any other operation raises ``ValueError`` before
        anything is sent."""
        op = _mpi_op(c_op)
        if not self._is_mpi:
            _facade().all_reduce(tensor_, group=self._comm)
            if op == "avg":
                tensor_[:] = tensor_ / self.get_size()
            return None
        cc = self._get_cc()
        if cc is not None:
            cc.all_reduce_subcomm(tensor_, c_op, subcomm=self._comm)
            return None
        send = self._to_np(tensor_)
        recv = np.zeros_like(send)
        self._comm.Allreduce(send, recv, MPI.SUM)
        if op == "avg":
            recv = recv / self._comm.Get_size()
        _write_into(tensor_, recv)
        return None

    def send_recv(self, send_buffer, dest, recv_buffer, source):
        """Send ``send_buffer`` to group rank ``dest`` while receiving from
        group rank ``source`` into ``recv_buffer`` (contiguous), in place."""
        if self._is_mpi:
            cc = self._get_cc()
            if cc is not None:
                cc.send_recv(send_buffer, dest, recv_buffer, source, subcomm=self._comm)
                return None
            # The data arrives in the view's memory: a copy of a strided buffer would lose it.
            contiguous = recv_buffer.flags.c_contiguous if isinstance(recv_buffer, np.ndarray) \
                else _is_contiguous(recv_buffer)
            assert contiguous, "recv_buffer must be contiguous for MPI send_recv"
            self._comm.Sendrecv(self._to_np(send_buffer), dest=dest, recvbuf=self._to_np(recv_buffer),
                                source=source)
            return None
        facade = _facade()
        ranks = self._comm.get_ranks()
        me = facade.get_rank(group=self._comm)
        if dest == me and source == me:
            recv_buffer[:] = send_buffer
            return None
        # The facade's transfers are synchronous: partners that both sent first
        # would wait for each other for ever. A process sends first towards a
        # higher group rank and receives first otherwise, which lets every
        # pairwise exchange, and every cycle of a permutation, complete.
        if me < dest:
            facade.send(send_buffer, ranks[dest])
            facade.recv(recv_buffer, ranks[source])
        else:
            facade.recv(recv_buffer, ranks[source])
            facade.send(send_buffer, ranks[dest])
        return None

    def exchange_in_place(self, tensor_, partner):
        """Swap the contents of ``tensor_`` (a host tensor, any view) with
        group rank ``partner``, which makes the same call with this process's
        rank; over a facade group through ``send_recv``."""
        if self._is_mpi:
            cc = self._get_cc()
            if cc is not None:
                cc.exchange_in_place(tensor_, partner, subcomm=self._comm)
            else:
                exchange_in_place(MPI, self._comm, np.array(tensor_.data, copy=False), partner)
            return None
        sent = tensor_.contiguous()
        received = tensor.empty(sent.shape, sent.device, sent.dtype)
        self.send_recv(sent, partner, received, partner)
        tensor_.copy_(received)
        return None

    def Barrier(self):
        if self._is_mpi:
            self._comm.Barrier()
        return None


def _write_into(tensor_, values):
    """Write the array ``values`` into ``tensor_`` (a ``QTensor`` or an array) in place."""
    if isinstance(tensor_, tensor.QTensor):
        if tensor_.is_contiguous:
            np.copyto(np.array(tensor_.data, copy=False), values)
        else:  # the contiguous view of _to_np was a copy: write through the tensor itself
            tensor_[:] = tensor.QTensor(np.ascontiguousarray(values))
    else:
        np.copyto(tensor_, values)


class HybridQnLayer(Module):
    """``HybridQnLayer(adjoint_layer, bit_mpi_comm)``: ``adjoint_layer`` (a
    ``DistQnLayerAdjoint``) whose communication during each forward stays
    inside the bit group of ``bit_mpi_comm``. The training wrapper builds
    these; see the example of ``HybridDistributedQEngine`` for one by hand."""

    def __init__(self, adjoint_layer, bit_mpi_comm):
        super().__init__()
        self.adjoint_layer = adjoint_layer
        self._bit_wrapper = _HybridCommWrapper(bit_mpi_comm)
        qm = adjoint_layer.qm
        if hasattr(qm, "set_custom_comm"):
            qm.set_custom_comm(self._bit_wrapper)

    def forward(self, x):
        saved = qubit_swapper.qr_Comm_OP
        qubit_swapper.qr_Comm_OP = self._bit_wrapper
        try:
            return self.adjoint_layer(x)
        finally:
            qubit_swapper.qr_Comm_OP = saved
