"""The encoder and the variational layer of the reinforcement-learning circuit."""

import numpy as np

from pytorvane.qnn._entangle import cnot_ring
from pytorvane.qnn.vqc import rot

__all__ = ["encoder", "layer_circuit"]


def encoder(row):
    """The indices of the row's entries above 0.5, in ascending order: the
    wires an observation switches on."""
    values = row.to_numpy() if hasattr(row, "to_numpy") else np.asarray(row)
    return [int(i) for i in np.flatnonzero(np.ravel(values) > 0.5)]


def layer_circuit(qm, qubits, w):
    """One variational layer: a three-angle rotation per wire (wire i takes
    ``w[i]``, of the [n, 3] weights), then a CNOT ring."""
    for i in range(len(qubits)):
        rot(q_machine=qm, wires=qubits[i], params=w[i])
    cnot_ring(qm, len(qubits))
