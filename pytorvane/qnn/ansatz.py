"""Hardware-efficient ansatz circuits on the quantum programming SDK, version 2."""

from collections import OrderedDict  # noqa: F401

from pytorvane.qnn import ComplexEntanglingTemplate, QnLayerV2, expval  # noqa: F401
from pytorvane.tensor import QTensor  # noqa: F401

from .utils import _check_single_rot_gate_list, _entangle_pairs, _validate_torvane_weights


class HardwareEfficientAnsatz:
    """The layered ansatz of "Hardware-efficient Variational Quantum
    Eigensolver for Small Molecules and Quantum Magnets": rotation layers
    alternate with entangling layers.

    :param n_qubits: number of qubits.
    :param single_rot_gate_list: rotation names applied to every qubit in
        every rotation layer, "rx", "ry" or "rz" in any letter case.
    :param qubits: the SDK qubits the circuit acts on.
    :param entangle_gate: "CNOT" or "CZ" in any letter case, default "CNOT".
    :param entangle_rules: "linear", "all" or a list of qubit-index pairs,
        default "linear".
    :param depth: number of entangling layers, default 1.

    Example::

        import pybelmora as bm
        from pytorvane.qnn.ansatz import HardwareEfficientAnsatz
        from pytorvane.tensor import ones

        machine = bm.CPUQVM()
        machine.init_qvm()
        qubits = machine.qAlloc_many(4)
        ansatz = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, entangle_gate="cnot",
                                         entangle_rules="linear", depth=1)
        print(ansatz.create_ansatz(ones([ansatz.get_para_num()])))
    """

    def __init__(self, n_qubits, single_rot_gate_list, qubits, entangle_gate="CNOT", entangle_rules="linear",
                 depth=1):
        _check_single_rot_gate_list(single_rot_gate_list)
        if not (isinstance(depth, int) and depth > 0):
            raise ValueError("depth requires a positive int, but get " + str(depth))
        if not (isinstance(entangle_gate, str) and entangle_gate.lower() in ("cnot", "cz")):
            raise ValueError("entangle gate supports cnot and cz gate, but get " + str(entangle_gate))
        self.n_qubits = n_qubits
        entangle_rules = self._get_entangle_rules(entangle_rules)
        self._depth = depth
        self._single_rot_gate_list = single_rot_gate_list
        self._entangle_rules = entangle_rules
        self._entangle_gate = entangle_gate
        self._qubits = qubits
        self._p_num = len(self._single_rot_gate_list) * (self._depth + 1) * self.n_qubits

    def get_para_num(self):
        """Get parameter numbers need for this ansatz"""
        return self._p_num

    def create_ansatz(self, weights):
        """create ansatz use weights in parameterized gates

        :param weights: varational parameters in the ansatz.
        :return: a pybelmora  Hardware Efficient Ansatz instance .
        """
        import pybelmora as bm  # the SDK is needed only to build circuits

        circuit = bm.QWeave()
        p = self._p_num
        w = _validate_torvane_weights(weights)
        rotations = len(self._single_rot_gate_list)
        assert w.size == p, "Hardware Efficient Ansatz need param number is " + str(p)
        depth = int(self._depth)  # a depth of True is depth 1, not a numpy boolean index
        w = w.reshape([depth + 1, self.n_qubits, rotations])
        for d in range(depth):
            circuit.insert(self._build_single_rot(w[d, :, :], self._single_rot_gate_list))
            circuit.insert(self._build_entangle(self._entangle_gate, self._entangle_rules))
        circuit.insert(self._build_single_rot(w[depth, :, :], self._single_rot_gate_list))
        return circuit

    def _get_entangle_rules(self, entangle_rules):
        """Get entanglement mapping"""
        pairs = _entangle_pairs(self.n_qubits, entangle_rules)
        if isinstance(entangle_rules, list):
            # A given pair (a, b) is stored reversed: the gate's first qubit is _qubits[b].
            pairs = [(b, a) for a, b in pairs]
        return pairs

    def _build_entangle(self, entangle_gate, entangle_rules):
        """build entanglement layer"""
        import pybelmora as bm

        circuit = bm.QWeave()
        for a, b in entangle_rules:
            if entangle_gate.lower() == "cnot":
                circuit.insert(bm.CNOT(self._qubits[a], self._qubits[b]))
            elif entangle_gate.lower() == "cz":
                circuit.insert(bm.CZ(self._qubits[a], self._qubits[b]))
            else:
                raise ValueError("Not valid entangle_gate")
        return circuit

    def _build_single_rot(self, weights, single_rot_gate_list):
        """build single rotation layer"""
        import pybelmora as bm

        circuit = bm.QWeave()
        assert weights.shape == (self.n_qubits, len(self._single_rot_gate_list))
        gates = {"rx": bm.RX, "ry": bm.RY, "rz": bm.RZ}
        for q in range(self.n_qubits):
            for k, name in enumerate(single_rot_gate_list):
                gate = gates.get(name.lower())
                if gate is not None:
                    circuit.insert(gate(self._qubits[q], weights[q, k]))
        return circuit
