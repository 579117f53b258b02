"""The machines of bit-parallel simulation: ``DistributedQEngine`` keeps one
shard of an n-qubit state per process (2**g processes, ``L = n - g`` local
qubits as axes, the rank spelling the g others), and
``QubitReorderLocalQEngine`` lays an L-qubit machine with a reorder
controller over such a shard.

Qubit names: circuit wire ``w`` is qubit ``n - 1 - w`` of the reorder
controller, so that in the controller's reset (identity) order rank r's
shard is slice r of the full state of a single-process machine (wire 0 its
most significant bit); local position p is shard axis ``L - p``, that is
shard wire ``L - 1 - p``.

A machine takes the process count and its rank among the processes that share
its state from ``_shard_place``: the job's (``get_size`` and ``get_rank``, looked
up here at every construction), a bit group's for the hybrid-parallel machine.
"""

import math

from pytorvane import _core, tensor
from pytorvane.distributed import get_rank, get_size
from pytorvane.distributed.qubits_reorder.qubit_swapper import QubitReorder
from pytorvane.dtype import kcomplex64
from pytorvane.qnn.vqc.common.qreadout.measure_full import MeasureAll
from pytorvane.qnn.vqc.common.qreadout.qreadout import HermitianExpval, Probability
from pytorvane.qnn.vqc.sv.native.qengine import AbstractQEngine, QEngine  # noqa: F401  (QEngine: the module's surface)
from pytorvane.qnn.vqc.sv.native.qengine import release_state_for_reset
from pytorvane.utils._args import as_whole

__all__ = ["DistributedQEngine", "QubitReorderLocalQEngine", "_gen_dist_init_state"]

# Said after a refused global_qubit of 0: a hybrid grid's Bit of 1 asks for it.
_ONE_PROCESS_PER_STATE = (
    " global_qubit is log2 of the number of processes that share the state (Bit of a hybrid grid), so the"
    " sharded machine needs Bit >= 2; with one process per state (Bit = 1, data parallelism alone) use the"
    " plain QEngine inside a QnLayerAdjoint instead.")


def _gen_dist_init_state(local_qubit, dtype, device, rank, repeat_times):
    """This rank's shard of the all-zero state in every one of ``repeat_times``
    rows: amplitude 1 at local index 0 on rank 0, zeros elsewhere."""
    state = tensor.zeros(shape=(repeat_times, int(2**local_qubit)), device=device, dtype=dtype)
    if rank == 0:
        one = tensor.QTensor([complex(1, 0)], device=device)
        state[:, 0] = tensor.broadcast_to(one, [repeat_times])
    return state.reshape([repeat_times] + [2] * local_qubit)


class DistributedQEngine(AbstractQEngine):
    """``DistributedQEngine(num_wires, dtype=kcomplex64, grad_switch="")``:
    this process's shard of a ``num_wires``-qubit state. After
    ``set_qr_config`` the machine only records its gates (on its tape,
    compiled for the whole register), and measurements run them shard by
    shard with the qubit reorders they need.

    Every process builds the same machine and makes the same calls. Before
    the first gate: ``set_just_defined(True)``, ``set_save_op_history_flag(True)``,
    then ``set_qr_config`` with ``global_qubit`` = log2 of the process count.
    For training, build it with ``grad_switch="adjoint"`` inside a
    ``DistQnLayerAdjoint``.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from pytorvane.distributed import get_size
        from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
        from pytorvane.qnn.vqc import CNOT, Hadamard, MeasureAll

        n, g = 3, int(np.log2(get_size()))
        qm = DistributedQEngine(n)
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        qm.set_qr_config({"qubit": n, "global_qubit": g})
        qm.reset_states(1)
        Hadamard(wires=0)(q_machine=qm)             # recorded; wire 0 is the global qubit
        CNOT(wires=[0, 1])(q_machine=qm)
        CNOT(wires=[1, 2])(q_machine=qm)
        y = MeasureAll(obs={"Z0 Z2": 1.0, "X0 X1 X2": 1.0})(q_machine=qm)
        print(y.to_numpy())                          # [[2.]] on every process: both terms of the GHZ state
    """

    # A shard of the register: the core's gate call compiles recorded gates against _tape_template().
    _flavour_kind = _core.torvane.MachineState.PARTIAL

    def __init__(self, num_wires, dtype=kcomplex64, grad_switch=""):
        super().__init__(num_wires, dtype)
        self.world_size, self.rank = self._shard_place()
        assert grad_switch in ("adjoint", "")
        size = self.world_size
        assert size > 0 and size & (size - 1) == 0, \
            "The number of launched processes must be a power of 2, but get " + str(size)
        # Every rank refuses alike, before any shard exists (a negative shard rank cannot be built).
        if size > 2**self.num_wires:
            raise ValueError(f"{size} processes cannot share a state of num_wires={self.num_wires} qubits: "
                             f"at most 2**num_wires = {2**self.num_wires}")
        self.log_world_size = int(math.log2(size))
        self.local_qubit = self.num_wires - self.log_world_size
        self.reset_states(self.batch_size)
        self.grad_switch = grad_switch
        self.set_in_qadjoint(False)
        self._enable_decompose = self._grad_switch == "adjoint"

    def _shard_place(self):
        """(process count, rank) of this process among those that share the
        state, read by the constructor: the job's."""
        try:
            return get_size(), get_rank()
        except (TypeError, ValueError, AssertionError) as err:  # no launcher told this process its place
            raise RuntimeError(
                "DistributedQEngine shares its state among the processes of a distributed job, and this process "
                "is in none: launch the program with mpirun -n <processes> (a power of 2) with MPI in use "
                "(PYTORVANE_USE_MPI=1 or pytorvane.config.set_is_mpi_used(True)), or set RANK and WORLD_SIZE"
            ) from err

    def reset_states(self, batch_size):
        # The old shard goes before the new one is made (see release_state_for_reset).
        rows = as_whole(batch_size, "batch_size")
        old = dict.get(self.__dict__.get("_buffers") or {}, "states")
        if old is not None:
            release_state_for_reset(self, rows, old.element_size() * 2**self.local_qubit)
            del old
        super().reset_states(rows)

    def _reset_states(self):
        # A run starts on the whole register: a measurement leaves the machine
        # in its reorder-local form (num_wires the local qubits).
        full = self.__dict__.get("all_qubit")
        if full is not None:
            self.num_wires = full
        shard = _gen_dist_init_state(self.local_qubit, self.dtype, self.backend, self.rank, self.batch_size)
        self.register_buffer("states", shard)

    def set_qr_config(self, qr_config):
        """Enter qubit-reorder mode with ``{"qubit": n, "global_qubit": g}``,
        2**g being the number of processes that share the state; a refused
        configuration changes nothing. Call ``set_just_defined(True)`` and
        ``set_save_op_history_flag(True)`` first: the machine then records
        its gates instead of applying them to its shard."""
        assert self.just_defined and self._save_op_history, \
            "Set self.set_just_defined(True) and self.save_op_history(True) first."
        assert isinstance(qr_config, dict), "qr_config type must be dict, but get " + str(type(qr_config))
        for key in qr_config:
            if key not in ("qubit", "global_qubit"):
                raise ValueError("qr_config keys must be ['qubit', 'global_qubit'], but get " + str(qr_config.keys()))
        assert qr_config["global_qubit"] >= 1, (
            "global_qubit must be greater than 0, but get " + str(qr_config["global_qubit"]) + "."
            + _ONE_PROCESS_PER_STATE)
        self.qr_config = qr_config
        self.use_qr = True

    def _check_measurement(self, measurement):
        """Refuse a measurement that cannot give the whole register's answer
        here, before anything runs: what it depends on (sizes, configuration,
        the recorded circuit) is the same on every process, so all refuse
        alike instead of some waiting in an exchange."""
        size = self.world_size
        if size == 1 and not self.use_qr:
            return  # the whole state is here
        name = type(measurement).__name__
        n = self.__dict__.get("all_qubit") or self.num_wires
        g = self.log_world_size
        if not self.use_qr:
            raise ValueError(
                f"{name}: this DistributedQEngine holds its shard of a {n}-qubit state shared by {size} processes, "
                "so its gates must be recorded and run shard by shard: call set_just_defined(True), "
                f"set_save_op_history_flag(True) and set_qr_config({{'qubit': {n}, 'global_qubit': {g}}}) "
                "before the circuit's gates")
        global_qubit = self.qr_config["global_qubit"]
        if 2**global_qubit != size:
            raise ValueError(
                f"{name}: set_qr_config's global_qubit {global_qubit} does not match the {size} processes that share "
                f"this machine's state (2**global_qubit of them): use global_qubit {g}")
        if global_qubit >= n:
            # Every gate and every measured operator needs a local qubit to act on.
            raise ValueError(
                f"{name}: {size} processes leave no local qubit in the shards of a {n}-qubit state: run it on at "
                f"most {2**(n - 1)} processes (2**(num_wires - 1))")
        if not isinstance(measurement, (MeasureAll, Probability, HermitianExpval)):
            raise ValueError(
                f"{name} cannot measure a sharded DistributedQEngine: its state lies on {size} processes, and a "
                "sharded machine measures with MeasureAll, Probability and HermitianExpval only")

    def _tape_template(self):
        """A stand-in for the whole register, for compiling recorded gates:
        the shard holds only the local qubits, the tape the circuit's wires.
        One broadcast element, no amplitudes."""
        key = (self.batch_size, self.num_wires, self.dtype, self.backend)
        cached = self.__dict__.get("_register_template")
        if cached is None or cached[0] != key:
            one = tensor.zeros([1], device=self.backend, dtype=self.dtype)
            cached = (key, tensor.broadcast_to(one, [self.batch_size] + [2] * self.num_wires))
            self.__dict__["_register_template"] = cached
        return cached[1]


class QubitReorderLocalQEngine(AbstractQEngine):
    """``QubitReorderLocalQEngine(q_machine)``: an L-qubit recording machine
    over the shard of a configured distributed machine (the same tensor), with
    a reorder controller ``qr_exec`` that can bring any of the n qubits onto
    the shard's axes.

    Measurements and the adjoint layer build it from the configured
    ``DistributedQEngine``; users do not.
    """

    _flavour_kind = _core.torvane.MachineState.PARTIAL

    def __init__(self, q_machine):
        global_qubit = q_machine.qr_config["global_qubit"]
        state_shape = q_machine.states.shape
        n_proc = q_machine.world_size  # the processes that share its state (a bit group's for the hybrid machine)
        assert 2**global_qubit == n_proc, (
            "QubitReorderLocalQEngine needs 2**global_qubit == the number of processes, got global_qubit "
            + str(global_qubit) + " and " + str(n_proc) + " processes")
        batch_size, device = state_shape[0], q_machine.backend
        AbstractQEngine.__init__(self, q_machine.num_wires - global_qubit, q_machine.dtype, q_machine.save_ir,
                                 use_tn=False)
        self.to(device)
        self.set_grad_switch(q_machine.grad_switch)
        self.set_just_defined(True)
        self.set_save_op_history_flag(True)
        self.set_in_qadjoint(True)
        self.use_qr = True
        self._enable_decompose = self._grad_switch == "adjoint"
        self.local_qubit = q_machine.num_wires - global_qubit
        self.all_qubit = q_machine.num_wires
        self.register_buffer("states", q_machine.states)
        self.batch_size = batch_size
        self.global_qubit = global_qubit
        self.qr_exec = QubitReorder(q_machine.num_wires, n_proc, self.states)
