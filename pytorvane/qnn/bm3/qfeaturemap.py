"""A trainable embedding circuit on the quantum programming SDK v3 (``pybelmora3``).

``Quantum_Embedding.compute_circuit(x, w)`` builds, for one input row and one
weight vector, trainable blocks (RZ-RY-RZ on every wire, then a ring of CNOTs)
alternating with encoding blocks (the row written by RX rotations, repeated
over copies of the wires), and returns the expectation of Pauli Z on the last
wire: the shape of circuit function a per-sample SDK layer such as
``QnLayerV2`` calls once per row.
"""

import pybelmora3.core as bm

from pytorvane.qnn.bm3.measure import expval

__all__ = ["Quantum_Embedding"]


class Quantum_Embedding:
    """A variational circuit of RZ, RY and RZ gates that encodes classical
    data into a quantum state.

    :param num_qubits: qubits of the circuits (at least ``depth_input * num_repetitions_input``).
    :param machine: the SDK-v3 machine that evaluates the expectation (a ``CPUQVM``).
    :param num_repetitions_input: copies of the input written by one encoding block.
    :param depth_input: number of input features.
    :param num_unitary_layers: rotation-and-ring layers per trainable block.
    :param num_repetitions: (trainable block, encoding block) pairs before the final trainable block.

    Example::

        from pybelmora3.core import CPUQVM
        from pytorvane.qnn.bm3.qfeaturemap import Quantum_Embedding
        from pytorvane.qnn.bm3.qnlayer import QnLayerV2
        from pytorvane.tensor import ones

        depth_input, num_repetitions, num_repetitions_input, num_unitary_layers = 2, 2, 2, 2
        machine = CPUQVM()
        qe = Quantum_Embedding(depth_input * num_repetitions_input, machine, num_repetitions_input,
                               depth_input, num_unitary_layers, num_repetitions)
        layer = QnLayerV2(qe.compute_circuit, qe.param_num)
        x = ones([12, depth_input])
        x.requires_grad = True
        y = layer(x)
        y.backward()
    """

    def __init__(self, num_qubits, machine, num_repetitions_input, depth_input, num_unitary_layers,
                 num_repetitions):
        self._num_repetitions_input = num_repetitions_input
        self._depth_input = depth_input
        self._num_unitary_layers = num_unitary_layers
        self._num_repetitions = num_repetitions
        self._mahcine = machine
        self.num_qubits = num_qubits
        self._qubits = range(num_qubits)
        self.param_num = ((num_repetitions + 1) * num_unitary_layers * depth_input * num_repetitions_input * 3)

    def _weight_shape(self):
        return [self._num_repetitions_input, self._depth_input, self._num_unitary_layers,
                self._num_repetitions + 1, 3]

    def compute_circuit(self, x, w):
        """<Z> on wire ``num_qubits`` - 1 after the embedding of row ``x`` with weights ``w``."""
        shape = self._weight_shape()
        if w.shape != shape:
            w = w.reshape(shape)
        main_circuit = bm.QWeave()
        for block in range(self._num_repetitions):
            main_circuit << self._build_parametrized_unitary(block, w)
            main_circuit << self._build_param_rotator(x)
        main_circuit << self._build_parametrized_unitary(self._num_repetitions, w)
        prog = bm.QProg()
        prog << main_circuit
        n_qubits = len(self._qubits)
        pauli_dict = {"Z" + str(n_qubits - 1): 1}
        return expval(self._mahcine, prog, pauli_dict)

    def _build_param_rotator(self, x):
        """The encoding block: RX(x[i]) on wire j * D + i of every copy j."""
        qciruit = bm.QWeave(self.num_qubits)
        for j in range(self._num_repetitions_input):
            for i in range(self._depth_input):
                qciruit << bm.RX(self._qubits[j * self._depth_input + i], x[i])
        return qciruit

    def _build_parametrized_unitary(self, l, w):  # noqa: E741
        """Trainable block ``l``: per layer, RZ-RY-RZ on every position, then a
        ring of CNOTs that walks the positions copy index first."""
        depth, copies = self._depth_input, self._num_repetitions_input
        qubits = self._qubits
        qciruit = bm.QWeave(self.num_qubits)
        n = depth * copies
        offsets = [(k % (n - 1)) + 1 for k in range(self._num_unitary_layers)] if n > 1 else []
        for k in range(self._num_unitary_layers):
            for j in range(copies):
                for i in range(depth):
                    q = qubits[j * depth + i]
                    angles = w[j][i][k][l]
                    qciruit << bm.RZ(q, angles[0])
                    qciruit << bm.RY(q, angles[1])
                    qciruit << bm.RZ(q, angles[2])
            if n > 1:
                offset = offsets[k]
                assert 1 <= offset < n, "the ring's control and target must differ"
                for s in range(n):
                    t = (s + offset) % n
                    qciruit << bm.CNOT(qubits[(s % copies) * depth + s // copies],
                                       qubits[(t % copies) * depth + t // copies])
        return qciruit
