"""A random trainable circuit template on the SDK v3.

The structure (rotation kind and wire of every weight, and one CNOT after each
layer of weights) is drawn from a private generator seeded by ``seed``; it
depends only on the weights' shape, the qubit count and the seed, never on the
weight values, so shifted weights run the same circuit. numpy's global
generator is never touched.
"""

import numpy as np

__all__ = ["RandomTemplate"]

_ROTATIONS = ("RX", "RY", "RZ")


class RandomTemplate:
    """Weights [L, K]: layer l applies K rotations, weight (l, k) the angle of
    rotation k, then one CNOT between two distinct random wires (on more than
    one qubit)."""

    def __init__(self, weights, num_qubits, seed=12):
        self.weights = np.asarray(weights)
        if self.weights.ndim != 2:
            raise ValueError(f"RandomTemplate needs weights of shape [layers, rotations], got {self.weights.shape}")
        self.num_qubits = num_qubits
        self.seed = seed
        self.structure = _structure(self.weights.shape, num_qubits, seed)

    def create_circuit(self, qubits):
        """The template on ``qubits`` (wire i is qubits[i]) as a new ``QWeave``."""
        import pybelmora3.core as bm  # the SDK loads only when a circuit is built

        circuit = bm.QWeave()
        for name, wires, index in self.structure:
            if index is None:
                circuit << bm.CNOT(qubits[wires[0]], qubits[wires[1]])
            else:
                circuit << getattr(bm, name)(qubits[wires[0]], float(self.weights[index]))
        return circuit


def _structure(shape, num_qubits, seed):
    """[(gate name, wires, weight index or None for a CNOT)] in circuit order."""
    rng = np.random.RandomState(seed)
    layers, per_layer = shape
    out = []
    for layer in range(layers):
        for k in range(per_layer):
            out.append((_ROTATIONS[rng.randint(len(_ROTATIONS))], (int(rng.randint(num_qubits)),), (layer, k)))
        if num_qubits > 1:
            control, target = (int(v) for v in rng.choice(num_qubits, 2, replace=False))
            out.append(("CNOT", (control, target), None))
    return out
