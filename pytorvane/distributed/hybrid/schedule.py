"""The one-forward-one-backward instruction stream of one pipeline stage.

Stage s runs the forward pass of micro-batch m at step 2m + s and its
backward pass at step 2m + 2S - 1 - s, so neighbouring stages alternate
directions and every send of one stage falls on the step of the matching
receive of its neighbour.
"""

from pytorvane.distributed.pp.schedule import (
    BackwardPass,
    ForwardPass,
    LoadMicroBatch,
    OptimizerStep,
    RecvActivation,
    RecvGrad,
    ReduceGrads,
    ReduceTiedGrads,
    SendActivation,
    SendGrad,
    _is_even,
    _is_odd,
)

__all__ = ["HybridTrainSchedule"]


class HybridTrainSchedule:
    """1F1B schedule for hybrid parallel training.

    Same algorithm as TrainSchedule (from pp module).
    Quantum bit-parallel gradient reduction is handled internally
    by DistQnLayerAdjoint, so no QuantumReduceGrads instruction needed.

    Example::

        from pytorvane.distributed.hybrid.schedule import HybridTrainSchedule

        schedule = HybridTrainSchedule(micro_batches=4, stages=2, stage_id=0)
        for step, instructions in enumerate(schedule.steps()):   # each step: the instructions of this stage
            print(step, [type(i).__name__ for i in instructions])
    """

    def __init__(self, micro_batches, stages, stage_id):
        self.micro_batches = micro_batches
        self.stages = stages
        self.stage_id = stage_id
        self.prev_stage = stage_id - 1
        self.next_stage = stage_id + 1

    @property
    def is_first_stage(self):
        return self.stage_id == 0

    @property
    def is_last_stage(self):
        return self.stage_id == self.stages - 1

    @property
    def num_micro_batches(self):
        return self.micro_batches

    def num_pipe_buffers(self):
        """The buffers this stage needs: one per micro-batch in flight, at least 2."""
        buffers = min(self.stages - self.stage_id, self.micro_batches)
        return max(2, buffers)

    def _valid_micro_batch(self, micro_batch_id):
        return 0 <= micro_batch_id < self.micro_batches

    def _valid_stage(self, stage_id):
        return 0 <= stage_id < self.stages

    def _buffer_idx(self, micro_batch_id):
        assert self._valid_micro_batch(micro_batch_id)
        return micro_batch_id % self.num_pipe_buffers()

    def _step_to_micro_batch(self, step_id):
        """``(micro_batch_id, is_forward)`` of step ``step_id`` on this stage."""
        if _is_even(step_id) and _is_even(self.stage_id):
            return self._even_step_forward_id(step_id), True
        if _is_odd(step_id) and _is_odd(self.stage_id):
            return self._odd_step_forward_id(step_id), True
        if _is_even(step_id) and _is_odd(self.stage_id):
            return self._even_step_backward_id(step_id), False
        if _is_odd(step_id) and _is_even(self.stage_id):
            return self._odd_step_backward_id(step_id), False
        assert False

    def _even_step_forward_id(self, step_id):
        base = step_id // 2
        return int(base - self.stage_id // 2)

    def _odd_step_forward_id(self, step_id):
        base = (step_id - 1) // 2
        return int(base - self.stage_id // 2)

    def _even_step_backward_id(self, step_id):
        base = step_id // 2
        return int(base - self.stages + (self.stage_id + 1) // 2)

    def _odd_step_backward_id(self, step_id):
        base = (step_id - 1) // 2
        return int(base - self.stages + 1 + self.stage_id // 2)

    def steps(self):
        """A new generator of the 2 * (M + S - 1) instruction lists of one batch."""
        prev_micro_batch_id = -1
        prev_buffer = curr_buffer = None
        total_steps = 2 * (self.micro_batches + self.stages - 1)
        for step_id in range(total_steps):
            micro_batch_id, is_forward = self._step_to_micro_batch(step_id)
            prev_valid = self._valid_micro_batch(prev_micro_batch_id)
            curr_valid = self._valid_micro_batch(micro_batch_id)
            if prev_valid:
                prev_buffer = self._buffer_idx(prev_micro_batch_id)
            if curr_valid:
                curr_buffer = self._buffer_idx(micro_batch_id)
            cmds = []
            # A step sends what the previous step computed, whatever its direction.
            if is_forward:
                if prev_valid and self._valid_stage(self.prev_stage):
                    cmds.append(SendGrad(prev_buffer))
                if curr_valid and self._valid_stage(self.prev_stage):
                    cmds.append(RecvActivation(curr_buffer))
            else:
                if curr_valid and self._valid_stage(self.next_stage):
                    cmds.append(RecvGrad(curr_buffer))
                if prev_valid and self._valid_stage(self.next_stage):
                    cmds.append(SendActivation(prev_buffer))
            # The last stage loads the labels as the first loads the inputs.
            if (self.stage_id == 0 or self.stage_id == self.stages - 1) and is_forward and curr_valid:
                cmds.append(LoadMicroBatch(curr_buffer))
            if curr_valid:
                cmds.append(ForwardPass(curr_buffer) if is_forward else BackwardPass(curr_buffer))
            if step_id == total_steps - 1:
                cmds.extend([ReduceTiedGrads(), ReduceGrads(), OptimizerStep()])
            prev_micro_batch_id = micro_batch_id
            yield cmds

    def __iter__(self):
        self.it = None
        return self

    def __next__(self):
        # A __next__ before any __iter__ starts the stream at step 0.
        if getattr(self, "it", None) is None:
            self.it = self.steps()
        return next(self.it)
