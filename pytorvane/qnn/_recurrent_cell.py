"""The skeleton the three quantum recurrent cells share: reading the input's
layout, the start state, the per-step input and the batch-first output."""

from pytorvane import tensor

__all__ = ["batch_first_output", "sequence_sizes", "step_input", "zero_state"]


def sequence_sizes(x, batch_first):
    """(batch, steps, features) of a [B, S, F] input when ``batch_first`` is
    true, of a [S, B, F] one otherwise. A sequence without steps is refused:
    there would be no state to return."""
    if batch_first:
        batch_size, seq_length, features_size = x.shape
    else:
        seq_length, batch_size, features_size = x.shape
    if seq_length == 0:
        raise ValueError("the input sequence has no time steps (sequence length 0)")
    return batch_size, seq_length, features_size


def zero_state(x, batch_size, hidden_size):
    """A zero [batch, hidden] state in the input's dtype and on its device."""
    return tensor.zeros(shape=(batch_size, hidden_size), device=x.device, dtype=x.dtype)


def step_input(x, t, batch_first, batch_size, features_size):
    """Step t of the input as [batch, features]."""
    index = [":", str(t), ":"] if batch_first else [str(t), ":", ":"]
    return tensor.reshape(tensor.select(x, index), [batch_size, features_size])


def batch_first_output(steps):
    """The list of [1, B, H] step states joined as [B, S, H]."""
    return tensor.transpose(tensor.concatenate(steps, dim=0), [1, 0, 2])
