"""The skeleton the three quantum recurrent cells share: their layers, reading
the input's layout, the start state, the per-step input and the batch-first
output. A cell names its gate layers and its circuit block and writes one
time step."""

from pytorvane import tensor
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module

__all__ = ["QuantumRecurrentCell"]


def _sequence_sizes(x, batch_first):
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


def _step_input(x, t, batch_first, batch_size, features_size):
    """Step t of the input as [batch, features]."""
    index = [":", str(t), ":"] if batch_first else [str(t), ":", ":"]
    return tensor.reshape(tensor.select(x, index), [batch_size, features_size])


class QuantumRecurrentCell(Module):
    """A recurrent cell whose gate transforms are circuit blocks between a
    shared input projection (joined state and input to the qubit space) and a
    shared output projection (back to the hidden width); with
    ``num_of_qubits`` <= 0 each gate is one linear layer instead.

    A cell sets ``_gate_names`` (its gate layers, in the order they are made)
    and ``_circuit_block`` (the block class, built as ``(para_num,
    num_of_qubits)``), and writes ``_step``; a cell with more than a hidden
    state also writes ``_start_state``."""

    _gate_names = ()
    _circuit_block = None

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        """
        :param para_num: `int` - the number of parameters of each quantum circuit block.
        :param num_of_qubits: `int` - the number of qubits of each block (<= 0: the classic cell).
        :param input_size: `int` - the number of features of one input step.
        :param hidden_size: `int` - the width of the hidden state and of each output step.
        :param batch_first: `bool` - whether the first axis of the input is the batch axis.
        """
        super().__init__()
        self.input_size = input_size
        self.hidden_size = hidden_size
        self.concat_size = self.input_size + self.hidden_size
        self.n_qubits = num_of_qubits
        self.batch_first = batch_first
        self.para_num = para_num
        self.num_of_qubits = num_of_qubits
        if self.n_qubits > 0:
            self.clayer_in = Linear(self.concat_size, self.n_qubits)
            for name in self._gate_names:
                setattr(self, name, self._circuit_block(para_num, num_of_qubits))
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            for name in self._gate_names:
                setattr(self, name, Linear(self.concat_size, self.hidden_size))

    def _project(self, v_t):
        """The joined [h, x] as every gate reads it: in the qubit space, or
        as it is for the classic cell."""
        return self.clayer_in(v_t) if self.n_qubits > 0 else v_t

    def _gate(self, name, u_t):
        """The pre-activation of gate ``name`` on an input in its reading
        space (see ``_project``), at the hidden width."""
        out = getattr(self, name)(u_t)
        return self.clayer_out(out) if self.n_qubits > 0 else out

    def _zero_state(self, x, batch_size):
        """A zero [batch, hidden] state in the input's dtype and on its device."""
        return tensor.zeros(shape=(batch_size, self.hidden_size), device=x.device, dtype=x.dtype)

    def _start_state(self, x, batch_size, init_states):
        """The hidden state to start from: zeros when None, else ``init_states[0]``."""
        return self._zero_state(x, batch_size) if init_states is None else init_states[0]

    def _step(self, x_t, state):
        """(the new state, its hidden part [batch, hidden]) after one step."""
        raise NotImplementedError

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)

        (seq_length, batch_size, feature_size) when ``batch_first`` is false.
        Returns (output, final state), output (batch_size, seq_length,
        hidden_size) in both layouts; the start and final states are the
        cell's own (see the class).
        """
        batch_first = bool(self.batch_first)
        batch_size, seq_length, features_size = _sequence_sizes(x, batch_first)
        state = self._start_state(x, batch_size, init_states)
        hidden_seq = []
        for t in range(seq_length):
            x_t = _step_input(x, t, batch_first, batch_size, features_size)
            state, h_t = self._step(x_t, state)
            hidden_seq.append(tensor.unsqueeze(h_t, dim=0))
        output = tensor.transpose(tensor.concatenate(hidden_seq, dim=0), [1, 0, 2])
        return output, state
