"""The reinforcement-learning circuit model ``QRLModel``."""

import numpy as np

from pytorvane import tensor
from pytorvane.nn import Module, Parameter
from pytorvane.qnn.qrl.circuit import encoder, layer_circuit
from pytorvane.qnn.vqc import MeasureAll, QEngine, rx, rz

__all__ = ["QRLModel"]


class QRLModel(Module):
    """A quantum deep reinforcement-learning model using a variational quantum circuit.

    Each row of the input picks, through ``encoder``, the wires that receive
    RX(pi) then RZ(pi); ``weights`` ([n_layers, num_qubits, 3]) drive the
    variational layers; the row's result is one Pauli-Z expectation per wire.
    Returns [B, num_qubits].

    Example::

        import numpy as np
        from pytorvane.qnn.qrl.QRL import QRLModel
        from pytorvane.tensor import QTensor

        model = QRLModel(num_qubits=4, n_layers=2)     # weights [2, 4, 3]
        state = QTensor(np.array([[0.9, 0.1, 0.7, 0.3], [0.2, 0.8, 0.4, 0.6]], dtype=np.float32))
        q_values = model(state)                         # [2, 4]: entries above 0.5 flip their wire
        q_values.sum().backward()
        print(q_values.shape, model.weights.grad.shape)
    """

    def __init__(self, num_qubits, n_layers=2):
        super().__init__()
        self.num_qubits = num_qubits
        self.qm = QEngine(num_qubits)
        self.weights = Parameter((n_layers, num_qubits, 3))
        self.ma = MeasureAll(obs=[{"Z" + str(i): 1.0} for i in range(num_qubits)])

    def forward(self, x):
        qubits = range(self.num_qubits)
        results = []
        for i in range(x.shape[0]):
            self.qm.reset_states(1)
            row = x[i]
            if row.size > 0:
                for k in encoder(row):
                    rx(self.qm, qubits[k], np.pi)
                    rz(self.qm, qubits[k], np.pi)
            for layer in range(self.weights.shape[0]):
                layer_circuit(self.qm, qubits, self.weights[layer])
            results.append(self.ma(self.qm))
        if not results:
            return tensor.zeros([0, self.num_qubits], device=self.weights.device, dtype=self.weights.dtype)
        return tensor.cat(results)
