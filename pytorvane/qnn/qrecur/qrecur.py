"""The quantum RNN cell ``QRecur``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module
from pytorvane.qnn._recurrent_cell import batch_first_output, sequence_sizes, step_input, zero_state
from pytorvane.qnn.qrecur.circuit import CirCuit_QRecur

__all__ = ["QRecur"]


class QRecur(Module):
    """QRecur is a type of Quantum Recurrent Neural Network designed to process sequential data and capture long-term dependencies in the sequence.

    At every step the joined hidden state and input pass a linear layer into
    the qubit space, the circuit block ``CirCuit_QRecur``, a linear layer back
    to the hidden width and tanh. With ``num_of_qubits`` <= 0 one linear layer
    and tanh take their place.

    Exmaple::

        from pytorvane.qnn.qrecur import QRecur
        from pytorvane.tensor import QTensor
        from pytorvane.dtype import kfloat32
        import numpy as np

        model = QRecur(para_num=8, num_of_qubits=8, input_size=4, hidden_size=4, batch_first=True)
        x = QTensor(np.random.rand(1, 1, 4), dtype=kfloat32)
        output, h_t = model(x)
        print(output.shape)  # [1, 1, 4]
        print(h_t.shape)  # [1, 4]
    """

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        """
        :param para_num: `int` - the number of parameters in the quantum circuit.
        :param num_of_qubits: `int` - the number of qubits (<= 0: the classic cell).
        :param input_size: `int` - the feature dimension of the input data.
        :param hidden_size: `int` - the dimension of the hidden units.
        :param batch_first: `bool` - whether the input's first dimension is the batch.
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
            self.VQC_hidden = CirCuit_QRecur(para_num, num_of_qubits)
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            self.VQC_hidden = Linear(self.concat_size, self.hidden_size)

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)

        (seq_length, batch_size, feature_size) when ``batch_first`` is false;
        ``init_states[0]`` is the start state (batch_size, hidden_size), zeros
        when None. activation -> tanh. Returns (hidden_seq, h_t), hidden_seq
        (batch_size, seq_length, hidden_size) in both layouts.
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
                q_t = self.VQC_hidden(y_t)
                h_t = F.Tanh(name="Tanh")(self.clayer_out(q_t))
            else:
                h_t = F.Tanh(name="Tanh")(self.VQC_hidden(v_t))
            hidden_seq.append(tensor.unsqueeze(h_t, dim=0))
        return batch_first_output(hidden_seq), h_t
