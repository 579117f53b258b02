"""The circuit block behind the gates of the quantum LSTM and GRU cells."""

import numbers

from pytorvane.nn.module import Module, Parameter
from pytorvane.qnn.qrecur.circuit import weight_circuit
from pytorvane.qnn.vqc import MeasureAll, QEngine, rx, ry
from pytorvane.utils.initializer import quantum_uniform

__all__ = ["EncodedLayersBlock"]


class EncodedLayersBlock(Module):
    """Maps [batch, W] to [batch, Q] Pauli-Z expectations on Q = ``num_of_qubits``
    wires: column i is the angle of an RX on wire i mod Q (so a block fed more
    columns than wires still reads every column), then ``para_num`` / Q layers,
    each an RY per wire followed by a CNOT ring. The weights, [layers, Q],
    start uniform in [0, 2 pi)."""

    def __init__(self, para_num, num_of_qubits):
        super().__init__()
        name = type(self).__name__
        if not isinstance(num_of_qubits, numbers.Integral) or num_of_qubits <= 0:
            raise ValueError(f"{name}: num_of_qubits must be a positive integer, got {num_of_qubits!r}")
        if not isinstance(para_num, numbers.Integral) or para_num <= 0 or para_num % num_of_qubits:
            raise ValueError(f"{name}: para_num must be a positive multiple of num_of_qubits ({num_of_qubits}), "
                             f"got {para_num!r}")
        self.n_qubits = int(num_of_qubits)
        self.qm = QEngine(self.n_qubits)
        self.weights = Parameter((int(para_num) // self.n_qubits, self.n_qubits), initializer=quantum_uniform)
        self.ma = MeasureAll(obs=[{"Z" + str(i): 1.0} for i in range(self.n_qubits)])

    def forward(self, x):
        assert len(x.shape) == 2
        self.qm.reset_states(x.shape[0])
        for i in range(x.shape[1]):
            rx(q_machine=self.qm, wires=i % self.n_qubits, params=x[:, i:i + 1])
        weight_circuit(self.qm, self.weights, self.n_qubits, rotation=ry)
        return self.ma(self.qm)
