"""The quantum GRU cell ``QGatedCell``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module
from pytorvane.qnn._recurrent_cell import batch_first_output, sequence_sizes, step_input, zero_state
from pytorvane.qnn.qgatedcell.circuit import CirCuit_QGatedCell

__all__ = ["QGatedCell"]


class QGatedCell(Module):
    """QGatedCell module. A quantum-enhanced version of the GRU (Gated Recurrent Unit) that leverages quantum circuits for state updates and memory retention. Inputs to the QGatedCell module are of shape (batch_size, seq_length, feature_size).

    The update and reset gates read the joined state and input through a
    shared input projection, the candidate reads [r * h, x] directly; every
    block's result passes a shared output projection. With ``num_of_qubits``
    <= 0, three linear layers (a classic GRU). The new state is
    (1 - z) * h + z * candidate.

    Exmaple::

        from pytorvane.qnn.qgatedcell import QGatedCell
        from pytorvane.tensor import QTensor
        from pytorvane.dtype import kfloat32
        import numpy as np

        qgatedcell = QGatedCell(para_num=8, num_of_qubits=8, input_size=4, hidden_size=4, batch_first=True)
        x = QTensor(np.random.rand(1, 1, 4), dtype=kfloat32)
        output, h_t = qgatedcell(x)
        print(output.shape)  # [1, 1, 4]
        print(h_t.shape)  # [1, 4]
    """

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
            self.VQC_reset = CirCuit_QGatedCell(self.para_num, num_of_qubits)
            self.VQC_update = CirCuit_QGatedCell(self.para_num, num_of_qubits)
            self.VQC_output = CirCuit_QGatedCell(self.para_num, num_of_qubits)
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            self.VQC_reset = Linear(self.concat_size, self.hidden_size)
            self.VQC_update = Linear(self.concat_size, self.hidden_size)
            self.VQC_output = Linear(self.concat_size, self.hidden_size)

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)

        (seq_length, batch_size, feature_size) when ``batch_first`` is false;
        ``init_states[0]`` is the start state (batch_size, hidden_size), zeros
        when None.
        recurrent_activation -> sigmoid
        activation -> tanh
        Returns (output, h_t), output (batch_size, seq_length, hidden_size).
        """
        batch_first = bool(self.batch_first)
        batch_size, seq_length, features_size = sequence_sizes(x, batch_first)
        h_t = zero_state(x, batch_size, self.hidden_size) if init_states is None else init_states[0]
        hidden_seq = []
        for t in range(seq_length):
            x_t = step_input(x, t, batch_first, batch_size, features_size)
            v_t = tensor.concatenate([h_t, x_t], dim=1)
            if self.n_qubits > 0:
                y_t = self.clayer_in(v_t)
                z_t = F.Sigmoid(name="sigmoid1")(self.clayer_out(self.VQC_update(y_t)))
                r_t = F.Sigmoid(name="sigmoid2")(self.clayer_out(self.VQC_reset(y_t)))
                candidate_in = tensor.concatenate([r_t * h_t, x_t], dim=1)
                h_tilde_t = F.Tanh(name="Tanh3")(self.clayer_out(self.VQC_output(candidate_in)))
            else:
                z_t = F.Sigmoid(name="sigmoid1")(self.VQC_update(v_t))
                r_t = F.Sigmoid(name="sigmoid2")(self.VQC_reset(v_t))
                candidate_in = tensor.concatenate([r_t * h_t, x_t], dim=1)
                h_tilde_t = F.Tanh(name="Tanh3")(self.VQC_output(candidate_in))
            h_t = (1 - z_t) * h_t + z_t * h_tilde_t
            hidden_seq.append(tensor.unsqueeze(h_t, dim=0))
        return batch_first_output(hidden_seq), h_t
