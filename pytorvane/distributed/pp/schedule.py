"""The instructions a pipeline schedule hands its engine, one list per step.

An instruction is a plain record: its class names the action, and the
buffer-carrying ones name the pipe buffer of the stage it acts on. Two
instructions are equal when they are of the same class with the same buffer,
so whole schedules compare as lists.
"""

__all__ = [
    "PipeInstruction", "BufferOpInstruction", "LoadMicroBatch", "ForwardPass", "BackwardPass", "SendActivation",
    "RecvActivation", "SendGrad", "RecvGrad", "ReduceTiedGrads", "ReduceGrads", "OptimizerStep", "_is_even",
    "_is_odd",
]


def _is_even(n):
    return n % 2 == 0


def _is_odd(n):
    return n % 2 != 0


class PipeInstruction:
    """An instruction without operand."""

    def __eq__(self, other):
        return type(self) is type(other) and vars(self) == vars(other)

    def __hash__(self):
        return hash((type(self).__name__, tuple(sorted(vars(self).items()))))

    def __repr__(self):
        return type(self).__name__ + "(" + ", ".join(str(v) for v in vars(self).values()) + ")"


class BufferOpInstruction(PipeInstruction):
    """An instruction on the pipe buffer ``buffer_id`` of the stage."""

    def __init__(self, buffer_id):
        self.buffer_id = buffer_id


class LoadMicroBatch(BufferOpInstruction):
    """Load the next micro-batch (inputs on the first stage, labels on the last) into the buffer."""


class ForwardPass(BufferOpInstruction):
    """Run the stage's layers on the buffer's input."""


class BackwardPass(BufferOpInstruction):
    """Run the backward pass of the buffer's forward."""


class SendActivation(BufferOpInstruction):
    """Send the buffer's output to the next stage."""


class RecvActivation(BufferOpInstruction):
    """Receive the previous stage's output as the buffer's input."""


class SendGrad(BufferOpInstruction):
    """Send the gradient of the buffer's input to the previous stage."""


class RecvGrad(BufferOpInstruction):
    """Receive the gradient of the buffer's output from the next stage."""


class ReduceTiedGrads(PipeInstruction):
    """Reduce the gradients of weights shared between stages."""


class ReduceGrads(PipeInstruction):
    """Reduce the stage's gradients over its data-parallel group."""


class OptimizerStep(PipeInstruction):
    """Step the optimizer."""
