"""The quantum LSTM cell ``QMemCell``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module
from pytorvane.qnn._recurrent_cell import batch_first_output, sequence_sizes, step_input, zero_state
from pytorvane.qnn.qmemcell.circuit import CirCuit_QMemCell

__all__ = ["QMemCell"]


class QMemCell(Module):
    """QMemCell module. Inputs to the qmemcell module are of shape (batch_size, seq_length, feature_size)

    A long short-term memory layer whose four gate transforms are circuit
    blocks between a shared input and a shared output projection; with
    ``num_of_qubits`` <= 0, four linear layers (a classic LSTM).

    Exmaple::

        from pytorvane.qnn.qmemcell import QMemCell
        from pytorvane.tensor import QTensor
        from pytorvane.dtype import kfloat32
        import numpy as np

        model = QMemCell(para_num=4, num_of_qubits=4, input_size=4, hidden_size=20, batch_first=True)
        x = QTensor(np.random.rand(3, 5, 4), dtype=kfloat32)
        output, (h_t, c_t) = model(x)
        print(output.shape)  # [3, 5, 20]
        print(h_t.shape)  # [3, 20]
        print(c_t.shape)  # [3, 20]
    """

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        """
        :param para_num: `int` - the number of parameters of each quantum circuit.
        :param num_of_qubits: `int` - the number of qubits of each circuit (<= 0: the classic cell).
        :param input_size: `int` - the features per time step of the input data.
        :param hidden_size: `int` - the width of the hidden units (and of the cell state).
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
            self.VQC_forget = CirCuit_QMemCell(self.para_num, num_of_qubits)
            self.VQC_input = CirCuit_QMemCell(self.para_num, num_of_qubits)
            self.VQC_update = CirCuit_QMemCell(self.para_num, num_of_qubits)
            self.VQC_output = CirCuit_QMemCell(self.para_num, num_of_qubits)
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            self.VQC_forget = Linear(self.concat_size, self.hidden_size)
            self.VQC_input = Linear(self.concat_size, self.hidden_size)
            self.VQC_update = Linear(self.concat_size, self.hidden_size)
            self.VQC_output = Linear(self.concat_size, self.hidden_size)

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)

        (seq_length, batch_size, feature_size) when ``batch_first`` is false;
        ``init_states`` is None (zeros) or the pair (h_0, c_0), each
        (L, batch_size, hidden_size) of which entry 0 is used.
        recurrent_activation -> sigmoid
        activation -> tanh
        Returns (output, (h_t, c_t)), output (batch_size, seq_length, hidden_size).
        """
        batch_first = bool(self.batch_first)
        batch_size, seq_length, features_size = sequence_sizes(x, batch_first)
        if init_states is None:
            h_t = zero_state(x, batch_size, self.hidden_size)
            c_t = zero_state(x, batch_size, self.hidden_size)
        else:
            h_0, c_0 = init_states
            h_t, c_t = h_0[0], c_0[0]
        hidden_seq = []
        for t in range(seq_length):
            x_t = step_input(x, t, batch_first, batch_size, features_size)
            v_t = tensor.concatenate([h_t, x_t], dim=1)
            if self.n_qubits > 0:
                y_t = self.clayer_in(v_t)
                f_t = F.Sigmoid(name="sigmoid1")(self.clayer_out(self.VQC_forget(y_t)))
                i_t = F.Sigmoid(name="sigmoid2")(self.clayer_out(self.VQC_input(y_t)))
                g_t = F.Tanh(name="Tanh3")(self.clayer_out(self.VQC_update(y_t)))
                o_t = F.Sigmoid(name="sigmoid4")(self.clayer_out(self.VQC_output(y_t)))
            else:
                f_t = F.Sigmoid(name="sigmoid1")(self.VQC_forget(v_t))
                i_t = F.Sigmoid(name="sigmoid2")(self.VQC_input(v_t))
                g_t = F.Tanh(name="Tanh3")(self.VQC_update(v_t))
                o_t = F.Sigmoid(name="sigmoid4")(self.VQC_output(v_t))
            c_t = f_t * c_t + i_t * g_t
            h_t = o_t * F.Tanh(name="Tanh2")(c_t)
            hidden_seq.append(tensor.unsqueeze(h_t, dim=0))
        return batch_first_output(hidden_seq), (h_t, c_t)
