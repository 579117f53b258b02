"""The quantum GRU cell ``QGatedCell``."""

import pytorvane.nn.activation as F
from pytorvane import tensor
from pytorvane.qnn._recurrent_cell import QuantumRecurrentCell
from pytorvane.qnn.qgatedcell.circuit import CirCuit_QGatedCell

__all__ = ["QGatedCell"]


class QGatedCell(QuantumRecurrentCell):
    """QGatedCell module. A quantum-enhanced version of the GRU (Gated Recurrent Unit) that leverages quantum circuits for state updates and memory retention. Inputs to the QGatedCell module are of shape (batch_size, seq_length, feature_size).

    The update and reset gates read the joined state and input through a
    shared input projection, the candidate reads [r * h, x] directly; every
    block's result passes a shared output projection. With ``num_of_qubits``
    <= 0, three linear layers (a classic GRU). The new state is
    (1 - z) * h + z * candidate.

    ``model(x, init_states=None)``: ``init_states[0]`` is the start state
    (batch_size, hidden_size), zeros when None. Returns (output, h_t), output
    (batch_size, seq_length, hidden_size).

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

    _gate_names = ("VQC_reset", "VQC_update", "VQC_output")
    _circuit_block = CirCuit_QGatedCell

    def _step(self, x_t, h_t):
        """recurrent_activation -> sigmoid, activation -> tanh"""
        u_t = self._project(tensor.concatenate([h_t, x_t], dim=1))
        z_t = F.Sigmoid(name="sigmoid1")(self._gate("VQC_update", u_t))
        r_t = F.Sigmoid(name="sigmoid2")(self._gate("VQC_reset", u_t))
        # The candidate reads [r * h, x] itself, not through the input projection.
        candidate_in = tensor.concatenate([r_t * h_t, x_t], dim=1)
        h_tilde_t = F.Tanh(name="Tanh3")(self._gate("VQC_output", candidate_in))
        h_t = (1 - z_t) * h_t + z_t * h_tilde_t
        return h_t, h_t
