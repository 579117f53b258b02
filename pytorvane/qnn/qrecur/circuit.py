"""The quantum RNN's circuit block: features angle-encoded one per wire,
trainable rotation layers each closed by a CNOT ring, and one Pauli-Z
expectation per wire. Gradients reach the input and the weights through the
machine's state."""

from pytorvane import tensor
from pytorvane.nn.module import Module, Parameter
from pytorvane.qnn._entangle import cnot_ring
from pytorvane.qnn.vqc import PauliZ, QEngine, rx, ry, rz
from pytorvane.qnn.vqc.common.qreadout import expval
from pytorvane.utils.initializer import quantum_uniform

__all__ = ["CirCuit_QRecur", "angle_circuit", "weight_circuit"]


def angle_circuit(qengine, features, num_qubits, rotation="X"):
    """Encode column i of ``features`` ([batch, n], n <= ``num_qubits``) as the
    angle of a rotation on wire i, one angle per batch row; ``rotation`` "X",
    "Y" or "Z" picks RX, RY or RZ. Wires n and up are left as they are."""
    gates = {"X": rx, "Y": ry, "Z": rz}
    if rotation not in gates:
        raise ValueError("Rotation option " + str(rotation) + " not recognized.")
    gate = gates[rotation]
    n = features.shape[1]
    if n > num_qubits:
        raise ValueError("Features must be of length " + str(num_qubits) + " or less; got length " + str(n) + ".")
    for i in range(n):
        # Column i as [batch, 1]: a basic slice keeps the axis as a one-element
        # index list would, as a view instead of a gathered copy.
        gate(q_machine=qengine, wires=i, params=features[:, i:i + 1])


def weight_circuit(qengine, weights, num_qubit, rotation=None):
    """Apply the entangling layers: ``weights`` is [num_qubit] (one layer) or
    [layers, num_qubit]; each layer rotates wire j by its entry j (``rotation``,
    RX by default), then closes with a CNOT ring."""
    if not rotation:
        rotation = rx
    shape = weights.shape
    if len(shape) == 1:
        weights = weights.unsqueeze(0)
        shape = weights.shape
    if len(shape) != 2:
        raise ValueError("Weights tensor must be 2-dimensional; got shape " + str(list(shape)))
    if shape[1] != num_qubit:
        raise ValueError("Weights tensor must have second dimension of length " + str(num_qubit) + "; got "
                         + str(shape[1]))
    for layer in weights:
        for j, w in enumerate(layer):
            rotation(q_machine=qengine, wires=[j], params=w)
        cnot_ring(qengine, shape[1])


class CirCuit_QRecur(Module):
    """The quantum RNN's hidden-state transform: maps [batch, n] to [batch,
    ``m_qubits``] Pauli-Z expectations, RX-encoding the input and applying
    one RX layer of ``weights`` (which must hold ``m_qubits`` entries) and a
    CNOT ring.

    Example::

        import numpy as np
        from pytorvane.qnn.qrecur import CirCuit_QRecur
        from pytorvane.tensor import QTensor

        block = CirCuit_QRecur(para_num=3, m_qubits=3)
        z = block(QTensor(np.random.default_rng(0).uniform(-1, 1, (2, 3)).astype(np.float32)))   # [2, 3]
        z.sum().backward()
        print(z.shape)
    """

    def __init__(self, para_num, m_qubits):
        super().__init__()
        self.qm = QEngine(m_qubits)
        self.weights = Parameter((para_num,), initializer=quantum_uniform)
        self.m_qubits = m_qubits

    def forward(self, x):
        """The circuit on the machine's current states (no reset)."""
        angle_circuit(self.qm, x, self.m_qubits)
        weight_circuit(self.qm, self.weights, self.m_qubits)
        columns = [expval(self.qm, i, [PauliZ(wires=[i], coeff=1.0)]) for i in range(self.m_qubits)]
        return tensor.cat(columns, dim=-1)

    def __call__(self, x):
        assert len(x.shape) == 2
        self.qm.reset_states(x.shape[0])
        return self.forward(x)
