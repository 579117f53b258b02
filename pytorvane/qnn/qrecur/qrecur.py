"""The quantum RNN cell ``QRecur``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.qnn._recurrent_cell import QuantumRecurrentCell
from pytorvane.qnn.qrecur.circuit import CirCuit_QRecur

__all__ = ["QRecur"]


class QRecur(QuantumRecurrentCell):
    """QRecur is a type of Quantum Recurrent Neural Network designed to process sequential data and capture long-term dependencies in the sequence.

    At every step the joined hidden state and input pass a linear layer into
    the qubit space, the circuit block ``CirCuit_QRecur``, a linear layer back
    to the hidden width and tanh. With ``num_of_qubits`` <= 0 one linear layer
    and tanh take their place.

    ``model(x, init_states=None)``: ``init_states[0]`` is the start state
    (batch_size, hidden_size), zeros when None. Returns (hidden_seq, h_t),
    hidden_seq (batch_size, seq_length, hidden_size) in both layouts.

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

    _gate_names = ("VQC_hidden",)
    _circuit_block = CirCuit_QRecur

    def _step(self, x_t, h_t):
        """activation -> tanh"""
        v_t = tensor.concatenate([h_t, x_t], dim=1)
        h_t = F.Tanh(name="Tanh")(self._gate("VQC_hidden", self._project(v_t)))
        return h_t, h_t
