"""The quantum LSTM cell ``QMemCell``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.qnn._recurrent_cell import QuantumRecurrentCell
from pytorvane.qnn.qmemcell.circuit import CirCuit_QMemCell

__all__ = ["QMemCell"]


class QMemCell(QuantumRecurrentCell):
    """QMemCell module. Inputs to the qmemcell module are of shape (batch_size, seq_length, feature_size)

    A long short-term memory layer whose four gate transforms are circuit
    blocks between a shared input and a shared output projection; with
    ``num_of_qubits`` <= 0, four linear layers (a classic LSTM).

    ``model(x, init_states=None)``: ``init_states`` is None (zeros) or the
    pair (h_0, c_0), each (L, batch_size, hidden_size) of which entry 0 is
    used. Returns (output, (h_t, c_t)), output (batch_size, seq_length,
    hidden_size).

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

    _gate_names = ("VQC_forget", "VQC_input", "VQC_update", "VQC_output")
    _circuit_block = CirCuit_QMemCell

    def _start_state(self, x, batch_size, init_states):
        if init_states is None:
            return self._zero_state(x, batch_size), self._zero_state(x, batch_size)
        h_0, c_0 = init_states
        return h_0[0], c_0[0]

    def _step(self, x_t, state):
        """recurrent_activation -> sigmoid, activation -> tanh"""
        h_t, c_t = state
        u_t = self._project(tensor.concatenate([h_t, x_t], dim=1))
        f_t = F.Sigmoid(name="sigmoid1")(self._gate("VQC_forget", u_t))
        i_t = F.Sigmoid(name="sigmoid2")(self._gate("VQC_input", u_t))
        g_t = F.Tanh(name="Tanh3")(self._gate("VQC_update", u_t))
        o_t = F.Sigmoid(name="sigmoid4")(self._gate("VQC_output", u_t))
        c_t = f_t * c_t + i_t * g_t
        h_t = o_t * F.Tanh(name="Tanh2")(c_t)
        return (h_t, c_t), h_t
