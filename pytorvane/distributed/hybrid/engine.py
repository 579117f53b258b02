"""The pipeline engine of hybrid training: one process's stage, driven by its
one-forward-one-backward schedule.

Each ``train_batch()`` consumes the next ``train_batch_size`` samples of the
training set: data-parallel replica d takes the d-th equal share, cut into
micro-batches of ``train_micro_batch_size_per_gpu``. The first stage feeds
the inputs, the last stage the labels and the loss; activations go forward
and their gradients back between neighbouring stages of the same data and bit
coordinates. Each micro-batch loss is scaled by 1 / M, and the data-parallel
reduction averages, so a step equals one process training on the whole batch
with a mean loss. The processes of a bit group run the same stage on the same
data and compute the same gradients; the group's own exchanges happen inside
its distributed quantum layers.
"""

import numpy as np
from mpi4py import MPI

from pytorvane import tensor
from pytorvane.config import get_is_mpi_used
from pytorvane.device import DEV_CPU
from pytorvane.distributed.configs import comm
from pytorvane.distributed.grad_sync import post_grad_all_reduce
from pytorvane.distributed.hybrid.schedule import HybridTrainSchedule
from pytorvane.distributed.pp import schedule as pp
from pytorvane.dtype import kfloat64, kint64

__all__ = ["HybridQuantumPipelineEngine"]

# Activation header: ndim, dtype code, then the axis sizes.
_HEADER_LENGTH = 10


class HybridQuantumPipelineEngine:
    """``HybridQuantumPipelineEngine(args=, grid=, model=, loss_fn=,
    optimizer=, training_data=)``: ``model`` this process's stage, ``grid``
    its ``HybridParallelGrid``, ``training_data`` an object with the numpy
    arrays ``data`` and ``labels``. Every process of the job builds its engine
    together (a data-parallel run splits MPI's world) and calls
    ``train_batch()`` the same number of times.

    After each step ``loss_dict`` maps the step number (from 1) to the
    batch's mean loss and ``losses`` holds the sum of those losses; global
    rank 0 prints the loss every ``steps_per_print`` steps (0: never).

    ``HybridParallelTrainingWrapper`` builds one per process; its example
    trains through it.
    """

    def __init__(self, args, grid, model, loss_fn, optimizer, training_data):
        # Refused on every process alike before any transfer: the first stage alone would fail on the sample
        # index (the last alone on a missing label) while the other stages wait for it.
        samples, labels = len(training_data.data), len(training_data.labels)
        if samples == 0:
            raise ValueError(f"hybrid training needs at least one training sample, but the training set is empty "
                             f"(args['epochs'] = {args.get('epochs', 1)}): give a non-empty data set and epochs >= 1")
        if labels < samples:
            raise ValueError(f"the training set has {samples} samples but {labels} labels: give one label per sample")
        dp = grid.data_parallel_size
        self.micro_batch_size = args.get("train_micro_batch_size_per_gpu", 1)
        self.train_batch_size = args.get("train_batch_size", self.micro_batch_size * dp)
        share, rest = divmod(self.train_batch_size, dp)
        if rest or share % self.micro_batch_size or share == 0:
            raise ValueError(f"train_batch_size ({self.train_batch_size}) must be a positive multiple of "
                             f"train_micro_batch_size_per_gpu ({self.micro_batch_size}) * data_parallel_size ({dp})")
        self.micro_batches = share // self.micro_batch_size
        self.args = args
        self.grid = grid
        self.module = model
        self.loss_fn = loss_fn
        self.optimizer = optimizer
        self.training_data = training_data
        self.global_steps = 0
        self.global_samples = 0
        self.losses = 0.0
        self.steps_per_print = args.get("steps_per_print", 1)
        self.loss_dict = {}
        self.schedule = HybridTrainSchedule(self.micro_batches, grid.pipe_parallel_size, grid.stage_id)
        params = list(model.parameters())
        self.device = params[0].device if params else DEV_CPU
        self._controller = comm.get_global_CommController_for_deepspeed()
        self._dp_subcomm = None
        if dp > 1 and get_is_mpi_used():
            color = grid.pipe_parallel_id * grid.bit_parallel_size + grid.bit_parallel_id
            self._dp_subcomm = MPI.COMM_WORLD.Split(color, grid.global_rank)
        self._prev_rank = grid.stage_to_global(grid.stage_id - 1) if not grid.is_first_stage else None
        self._next_rank = grid.stage_to_global(grid.stage_id + 1) if not grid.is_last_stage else None
        self._handlers = {
            pp.LoadMicroBatch: self._load_micro_batch, pp.ForwardPass: self._forward_pass,
            pp.BackwardPass: self._backward_pass, pp.SendActivation: self._send_activation,
            pp.RecvActivation: self._recv_activation, pp.SendGrad: self._send_grad, pp.RecvGrad: self._recv_grad,
            pp.ReduceTiedGrads: lambda cmd: None,  # a stage's layers share no weights with another stage
            pp.ReduceGrads: self._reduce_grads,
            pp.OptimizerStep: self._optimizer_step,
        }

    # ---- one batch

    def train_batch(self):
        """One training step over the next batch; returns its mean loss (the
        same on every process)."""
        self._micro_batch_samples = self._data_parallel_share()
        self._next_micro_batch = {"inputs": 0, "labels": 0}
        self._buffers = [{} for _ in range(self.schedule.num_pipe_buffers())]
        self._micro_losses = []
        self._grad_buffer = post_grad_all_reduce(self.optimizer.params)  # zeroed views of one flat buffer
        for step in self.schedule:
            for cmd in step:
                self._handlers[type(cmd)](cmd)
        loss = self._share_loss()
        self._buffers = None
        self.global_steps += 1
        self.global_samples += self.train_batch_size
        self.losses += loss
        self.loss_dict[self.global_steps] = loss
        if self.grid.global_rank == 0 and self.steps_per_print and self.global_steps % self.steps_per_print == 0:
            print(f"steps: {self.global_steps} loss: {loss:.6f}")
        return loss

    def _data_parallel_share(self):
        """The sample indices of this replica's micro-batches, one array per micro-batch."""
        total = len(self.training_data.data)
        batch = (self.global_samples + np.arange(self.train_batch_size)) % total
        share = self.train_batch_size // self.grid.data_parallel_size
        mine = batch[self.grid.data_parallel_id * share:(self.grid.data_parallel_id + 1) * share]
        return mine.reshape(self.micro_batches, self.micro_batch_size)

    # ---- instructions

    def _load_micro_batch(self, cmd):
        buffer = self._buffers[cmd.buffer_id]
        if self.grid.is_first_stage:
            indices = self._micro_batch_samples[self._next_micro_batch["inputs"]]
            self._next_micro_batch["inputs"] += 1
            buffer["inputs"] = tensor.QTensor(np.ascontiguousarray(self.training_data.data[indices]),
                                              device=self.device)
        if self.grid.is_last_stage:
            indices = self._micro_batch_samples[self._next_micro_batch["labels"]]
            self._next_micro_batch["labels"] += 1
            buffer["labels"] = np.ascontiguousarray(self.training_data.labels[indices])

    def _forward_pass(self, cmd):
        buffer = self._buffers[cmd.buffer_id]
        outputs = self.module(buffer["inputs"])
        if self.grid.is_last_stage:
            loss = self.loss_fn(buffer["labels"], outputs)
            self._micro_losses.append(float(np.asarray(loss.to_numpy()).reshape(-1)[0]))
            outputs = loss
        buffer["outputs"] = outputs

    def _backward_pass(self, cmd):
        buffer = self._buffers[cmd.buffer_id]
        outputs = buffer.pop("outputs")
        if self.grid.is_last_stage:
            (outputs / self.micro_batches).backward()
        else:
            outputs.backward(buffer.pop("output_grad"))
        if not self.grid.is_first_stage:
            inputs = buffer["inputs"]
            grad = inputs.grad
            buffer["input_grad"] = grad if grad is not None else tensor.zeros_like(inputs)

    def _send_activation(self, cmd):
        outputs = self._buffers[cmd.buffer_id]["outputs"]
        activation = outputs.detach()
        header = np.zeros(_HEADER_LENGTH, dtype=np.int64)
        if activation.ndim > _HEADER_LENGTH - 2:
            raise ValueError(f"a pipeline activation has at most {_HEADER_LENGTH - 2} axes, "
                             f"but get {activation.ndim}")
        header[:2] = activation.ndim, activation.dtype
        header[2:2 + activation.ndim] = activation.shape
        self._controller.send(tensor.QTensor(header, device=self.device, dtype=kint64), self._next_rank)
        self._controller.send(activation, self._next_rank)

    def _recv_activation(self, cmd):
        header = tensor.zeros([_HEADER_LENGTH], device=self.device, dtype=kint64)
        self._controller.recv(header, self._prev_rank)
        values = header.to_numpy()
        ndim, dtype = int(values[0]), int(values[1])
        inputs = tensor.empty([int(n) for n in values[2:2 + ndim]], device=self.device, dtype=dtype)
        self._controller.recv(inputs, self._prev_rank)
        inputs.requires_grad = True
        self._buffers[cmd.buffer_id]["inputs"] = inputs

    def _send_grad(self, cmd):
        buffer = self._buffers[cmd.buffer_id]
        self._controller.send(buffer.pop("input_grad"), self._prev_rank)
        buffer.pop("inputs")

    def _recv_grad(self, cmd):
        buffer = self._buffers[cmd.buffer_id]
        outputs = buffer["outputs"]
        grad = tensor.empty(outputs.shape, device=self.device, dtype=outputs.dtype)
        self._controller.recv(grad, self._next_rank)
        buffer["output_grad"] = grad

    def _reduce_grads(self, cmd):
        """Average the stage's gradients over its data-parallel group: one
        reduction of the one flat buffer that holds them all."""
        if self.grid.data_parallel_size <= 1 or self._grad_buffer is None:
            return
        self._dp_average(self._grad_buffer)

    def _dp_average(self, t):
        if self._dp_subcomm is not None:
            self._controller.all_reduce_subcomm(t, c_op="avg", subcomm=self._dp_subcomm)
        else:
            comm.all_reduce(t, group=self.grid.get_dp_proc_group(), op="avg")

    def _optimizer_step(self, cmd):
        self.optimizer.step()

    def _share_loss(self):
        """The batch's mean loss: averaged over the micro-batches and the
        data-parallel group on the last stage, then sent to the other stages."""
        grid = self.grid
        value = tensor.zeros([1], device=self.device, dtype=kfloat64)
        if grid.is_last_stage:
            value[:] = tensor.QTensor(np.array([np.mean(self._micro_losses)]), dtype=kfloat64)
            if grid.data_parallel_size > 1:
                self._dp_average(value)
            for stage in range(grid.pipe_parallel_size - 1):
                self._controller.send(value, grid.stage_to_global(stage))
        else:
            self._controller.recv(value, grid.stage_to_global(grid.pipe_parallel_size - 1))
        return float(value.to_numpy()[0])
