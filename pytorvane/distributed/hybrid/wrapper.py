"""The entry point of hybrid data x pipeline x bit parallel training.

Every process of the job builds one ``HybridParallelTrainingWrapper`` with the
same configuration, the whole model's layer list and the training set, then
calls ``train_batch()``. The constructor makes collective calls (under MPI
the split of the world into bit groups, and the local-rank query when no
launcher variable states it): every process must reach them.
"""

import numpy as np
from mpi4py import MPI

from pytorvane.config import get_is_mpi_used
from pytorvane.device import DEV_CPU, DEV_GPU, get_gpu_max_count
from pytorvane.distributed.CommHub.utils import _local_rank_from_env
from pytorvane.distributed.configs import comm
from pytorvane.distributed.hybrid.engine import HybridQuantumPipelineEngine
from pytorvane.distributed.hybrid.grid import HybridParallelGrid
from pytorvane.distributed.hybrid.hybrid_distributed_qengine import HybridQnLayer
from pytorvane.distributed.hybrid.topo import HybridTopology
from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
from pytorvane.nn import Sequential
from pytorvane.optim import Adam

__all__ = ["HybridParallelTrainingWrapper", "_partition_layers"]

_DEFAULT_OPTIMIZER = {"type": "Adam", "params": {"lr": 0.001}}
# Colours of the bit-group split of MPI's world start here.
_BIT_COLOR_BASE = 2000


def _partition_layers(layers, num_stages, stage_id):
    """The contiguous slice of ``layers`` of stage ``stage_id``: the first
    ``len(layers) % num_stages`` stages get one layer more."""
    base, remainder = divmod(len(layers), num_stages)

    def size(stage):
        return base + 1 if stage < remainder else base

    start = sum(size(stage) for stage in range(stage_id))
    return layers[start:start + size(stage_id)]


class HybridParallelTrainingWrapper:
    """``HybridParallelTrainingWrapper(args, join_layers, trainset)``: this
    process's pipeline stage of ``join_layers`` on the grid of
    ``args["data_parallel_size"]`` x ``args["pipeline_parallel_size"]`` x
    ``args["bit_parallel_size"]`` processes, its distributed adjoint layers
    confined to its bit group, with an Adam optimizer and the engine that
    trains it. ``trainset.data`` and ``trainset.labels`` are replaced by
    ``args["epochs"]`` copies of themselves along the sample axis.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        import numpy as np
        from pytorvane.backends import get_backend
        from pytorvane.distributed import get_rank, get_size
        from pytorvane.distributed.hybrid import HybridDistributedQEngine
        from pytorvane.distributed.hybrid.wrapper import HybridParallelTrainingWrapper
        from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
        from pytorvane.nn import CategoricalCrossEntropy, Linear, Module
        from pytorvane.qnn.vqc import CNOT, RY, MeasureAll

        get_backend().set_random_seed(7)
        BIT, n = 2, 3                                   # a bit group of 2 shares each state

        class Circuit(Module):
            def __init__(self):
                super().__init__()
                self.qm = HybridDistributedQEngine(n, BIT, get_rank() % BIT, grad_switch="adjoint")
                self.qm.set_just_defined(True)
                self.qm.set_save_op_history_flag(True)
                self.qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(BIT))})
                self.ry = RY(has_params=True, trainable=True, init_params=0.4, wires=0)
                self.measure = MeasureAll(obs={"Z0": 1.0, "X1 Z2": 0.5})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                for w in range(n):
                    RY(wires=w)(params=x[:, [w]], q_machine=self.qm)
                self.ry(q_machine=self.qm)
                CNOT(wires=[0, 2])(q_machine=self.qm)
                return self.measure(q_machine=self.qm)

        class Data:
            data = np.random.default_rng(0).uniform(-1, 1, (8, n)).astype(np.float32)
            labels = np.arange(8, dtype=np.int64) % 2

        args = {"optimizer": {"type": "Adam", "params": {"lr": 0.05}}, "loss": CategoricalCrossEntropy(),
                "train_batch_size": 4, "train_micro_batch_size_per_gpu": 2, "steps": 2,
                "data_parallel_size": get_size() // BIT, "pipeline_parallel_size": 1, "bit_parallel_size": BIT}
        wrapper = HybridParallelTrainingWrapper(args, [DistQnLayerAdjoint(Circuit()), Linear(1, 2)], Data())
        wrapper.train_batch()                           # rank 0 prints the loss of each step
        print(get_rank(), list(wrapper.loss_dict.values()))
    """

    def __init__(self, args, join_layers, trainset):
        self.args = args
        dp = args.get("data_parallel_size", 1)
        pp = args.get("pipeline_parallel_size", 1)
        bit = args.get("bit_parallel_size", 1)
        assert dp * pp * bit == comm.get_world_size(), (
            "data_parallel_size * pipeline_parallel_size * bit_parallel_size (" + str(dp) + " * " + str(pp)
            + " * " + str(bit) + " = " + str(dp * pp * bit) + ") must equal world_size ("
            + str(comm.get_world_size()) + ")")
        self.topology = HybridTopology(dp, pp, bit)
        self.grid = HybridParallelGrid(self.topology)
        if self.grid.global_rank == 0:
            print("Hybrid topology: DP=" + str(dp) + ", PP=" + str(pp) + ", Bit=" + str(bit))
            print("Topology: " + str(self.topology))

        epochs = args.get("epochs", 1)
        trainset.data = np.tile(trainset.data, [epochs] + [1] * (trainset.data.ndim - 1))
        # Along the sample axis like the data, so that sample i keeps label i
        # whatever the labels' shape (a label vector is simply repeated).
        labels = np.asarray(trainset.labels)
        trainset.labels = np.tile(labels, [epochs] + [1] * (labels.ndim - 1))
        self.loss_dict = {}

        all_layers = join_layers if isinstance(join_layers, list) else list(join_layers)
        stage_layers = _partition_layers(all_layers, pp, self.grid.stage_id)

        self._bit_mpi_comm = None
        if bit > 1:
            if get_is_mpi_used():
                bit_color = self.grid.data_parallel_id * self.grid.pipe_parallel_size + self.grid.pipe_parallel_id
                self._bit_mpi_comm = MPI.COMM_WORLD.Split(bit_color + _BIT_COLOR_BASE, comm.get_rank())
            else:
                self._bit_mpi_comm = self.grid.get_bit_proc_group()
            stage_layers = [HybridQnLayer(layer, self._bit_mpi_comm) if isinstance(layer, DistQnLayerAdjoint)
                            else layer for layer in stage_layers]

        model_params = _trainable_parameters(stage_layers)
        optimizer = _build_optimizer(args.get("optimizer", _DEFAULT_OPTIMIZER), model_params)
        loss_fn = args.get("loss")
        device = _choose_device(args.get("device", None))
        try:
            model_sequential = Sequential(*stage_layers)
        except Exception:
            if len(stage_layers) != 1:
                raise
            model_sequential = stage_layers[0]
        model_sequential.to(device)

        self.engine = HybridQuantumPipelineEngine(args=args, grid=self.grid, model=model_sequential,
                                                  loss_fn=loss_fn, optimizer=optimizer, training_data=trainset)
        self.engine.optimizer = optimizer
        self.engine.global_steps = 0
        self.engine.global_samples = 0
        self.engine.losses = 0.0
        self.engine.steps_per_print = args.get("steps_per_print", 1)

    def train_batch(self):
        """Run ``args["steps"]`` engine steps (10 when absent)."""
        for _ in range(self.args.get("steps", 10)):
            self.engine.train_batch()
        self.loss_dict = self.engine.loss_dict
        return None


def _trainable_parameters(stage_layers):
    try:
        return [p for p in Sequential(*stage_layers).parameters() if p.requires_grad]
    except Exception:
        params = []
        for layer in stage_layers:
            if hasattr(layer, "parameters"):
                params.extend(p for p in layer.parameters() if p.requires_grad)
        return params


def _build_optimizer(opt_config, model_params):
    # A stage without trainable parameters (an activation alone) still takes part in every optimizer step
    # of the schedule: its optimizer holds one empty group, which an optimizer accepts where it refuses an
    # empty parameter list.
    if not model_params:
        model_params = [{"params": []}]
    if isinstance(opt_config, dict) and opt_config.get("type") == "Adam":
        settings = opt_config.get("params", {"lr": 0.001})
        if settings is not None and not isinstance(settings, dict):
            settings = dict(settings)
        return Adam(model_params, **settings)
    return Adam(model_params, lr=0.001)


def _choose_device(device_override):
    num_gpus = get_gpu_max_count()
    if device_override == "cpu":
        return DEV_CPU
    if device_override == "gpu" or num_gpus > 0:
        stated = _local_rank_from_env()
        facade_local_rank = comm.get_local_rank()  # asked even when a launcher states the local rank
        local_rank = stated if stated is not None else facade_local_rank
        return DEV_GPU + local_rank % num_gpus
    return DEV_CPU
