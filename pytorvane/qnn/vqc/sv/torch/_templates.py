"""Circuit templates and embeddings of the torch-flavour circuit library.

Every template builds all its gate objects once, in its constructor, and
applies them in creation order to the machine given as ``q_machine`` whenever
it is called; its trainable parameters are the angles of its rotation gates.
The templates never reset the machine: the caller does, before each run.

Calling a template hands its arguments to ``forward`` unchanged (the module
call machinery, with its hooks, is not used), so ``template(q_machine=qm)``
and ``template(qm)`` both work.

The gate classes are looked up on the ``qweave`` module when a circuit is
built (this module is loaded at the end of it).
"""

from pytorvane.dtype import C_DTYPE
from pytorvane.nn.torch import TorchModule, TorchModuleList
from pytorvane.qnn.utils.utils import _check_single_rot_gate_list, _entangle_pairs
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NQEngine
from pytorvane.qnn.vqc.sv.native.qweave import rx
from pytorvane.utils._args import as_int, check_exact

from . import qweave as _gates
from .qgateop import QModule as NQModule
from .qgateop import StateEncoder

__all__ = [
    "VQC_BasicEntanglerTemplate", "VQC_StronglyEntanglingTemplate", "VQC_HardwareEfficientAnsatz",
    "VQC_QuantumEmbedding", "vqc_amplitude_embedding", "VQC_AmplitudeEmbedding", "_single_rot", "_entangle",
]

_ROTATION_CLASSES = {"rx": "RX", "ry": "RY", "rz": "RZ"}


def _rotation(kind, wire, initial, dtype):
    """A trainable one-angle rotation ``kind`` ("rx", "ry" or "rz") on ``wire``."""
    cls = getattr(_gates, _ROTATION_CLASSES[kind])
    return cls(has_params=True, trainable=True, init_params=initial, wires=[wire], dtype=dtype)


def _apply_layers(layers, q_machine):
    for layer in layers:
        for gate in layer:
            gate.forward(q_machine=q_machine)


class VQC_BasicEntanglerTemplate(NQModule):
    """Layers of one-angle rotations, one on every qubit, each layer closed by
    a ring of CNOT gates (a single CNOT [0, 1] on two qubits, none on one).

    :param num_layers: number of layers.
    :param num_qubits: number of qubits.
    :param rotation: "rx", "ry" or "rz" in any letter case; another name
        builds no rotation.
    :param initial: initial value of every angle; None: random angles.
    :param dtype: dtype code handed to the gates.

    Calling it with ``q_machine=`` applies the layers and returns the
    machine's ``states``.
    """

    def __init__(self, num_layers=1, num_qubits=1, rotation="RX", initial=None, dtype=None):
        num_layers = as_int(num_layers, "num_layers")
        num_qubits = as_int(num_qubits, "num_qubits")
        check_exact(rotation, str, "rotation")
        TorchModule.__init__(self)
        NQModule.__init__(self)
        self.n_layers = num_layers
        self.num_qubits = num_qubits
        self.rotation = rotation
        self.vqc = TorchModuleList(self.create_circuit(initial, dtype))

    def Rot(self, gate, initial, dtype):
        """The gates of one layer: the rotation on every qubit, then the CNOTs."""
        kind = gate.lower()
        layer = [_rotation(kind, i, initial, dtype) for i in range(self.num_qubits) if kind in _ROTATION_CLASSES]
        m = self.num_qubits
        if m == 2:
            layer.append(_gates.CNOT(wires=[0, 1]))
        elif m > 2:
            layer += [_gates.CNOT(wires=[i, (i + 1) % m], dtype=dtype) for i in range(m)]
        return layer

    def create_circuit(self, initial, dtype):
        return [TorchModuleList(self.Rot(self.rotation, initial, dtype)) for _ in range(self.n_layers)]

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine: NQEngine):
        _apply_layers(self.vqc, q_machine)
        return q_machine.states


def vqc_amplitude_embedding(input_feature, q_machine: NQEngine):
    """Prepare the state of the n-qubit ``q_machine`` as the amplitude encoding
    of ``input_feature`` (a numpy array or ``QTensor`` of 2^n features) through
    the state encoder. Returns None."""
    StateEncoder()(input_feature, q_machine=q_machine)


VQC_AmplitudeEmbedding = vqc_amplitude_embedding


class VQC_StronglyEntanglingTemplate(NQModule):
    """Layers of RZ, RY, RZ rotations on every qubit, each followed by CNOTs
    from every qubit i to qubit (i + r) mod n, r the layer's range.

    :param num_layers: number of layers.
    :param num_qubits: number of qubits.
    :param ranges: list of one range per layer; None: 1, 2, ..., n - 1 in turn
        (zeros on a single qubit). A range must not be a multiple of n.
    :param initial: initial value of every angle; None: random angles.
    :param dtype: dtype code handed to every gate.

    Calling it with ``q_machine=`` applies the layers and returns None.
    """

    def __init__(self, num_layers=1, num_qubits=1, ranges=None, initial=None, dtype=None):
        num_layers = as_int(num_layers, "num_layers")
        num_qubits = as_int(num_qubits, "num_qubits")
        if ranges is not None:
            check_exact(ranges, list, "ranges")
        TorchModule.__init__(self)
        NQModule.__init__(self)
        self.n_layers = num_layers
        self.num_qubits = num_qubits
        if ranges is None:
            if num_qubits > 1:
                ranges = [(layer % (num_qubits - 1)) + 1 for layer in range(num_layers)]
            else:
                ranges = [0] * num_layers
        else:
            if len(ranges) != num_layers:
                raise ValueError("Range sequence must be of length " + str(num_layers) + "; got " + str(len(ranges)))
            for r in ranges:
                if r % num_qubits == 0:
                    raise ValueError("Ranges must not be zero nor divisible by the number of qubits; got " + str(r))
        self.ranges = ranges
        self.imprimitive = _gates.CNOT
        self.vqc = TorchModuleList(self.create_circuit(initial, dtype))
        self.dtype = dtype

    def Rot(self, l, initial, dtype):  # noqa: E741 (the argument's name is public)
        """The gates of layer ``l``: RZ, RY, RZ on every qubit, then the CNOTs."""
        m = self.num_qubits
        layer = [_rotation(kind, i, initial, dtype) for i in range(m) for kind in ("rz", "ry", "rz")]
        if m > 1:
            layer += [self.imprimitive(wires=[i, (i + self.ranges[l]) % m], dtype=dtype) for i in range(m)]
        return layer

    def create_circuit(self, initial, dtype):
        return [TorchModuleList(self.Rot(layer, initial, dtype)) for layer in range(self.n_layers)]

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine: NQEngine):
        _apply_layers(self.vqc, q_machine)


class _single_rot(TorchModule):
    def __init__(self, single_rot_gate_list, n_qubits, initial, dtype, name=""):
        super().__init__(name)
        self.n_qubits = n_qubits
        self.single_rot_gate_list = single_rot_gate_list
        self.vqc = TorchModuleList(self._build_single_rot(single_rot_gate_list, initial, dtype))

    def _build_single_rot(self, single_rot_gate_list, initial, dtype):
        """build single rotation layer"""
        # Qubit-major; a name other than rx, ry, rz builds nothing.
        return [_rotation(gate.lower(), n, initial, dtype)
                for n in range(self.n_qubits) for gate in single_rot_gate_list
                if gate.lower() in _ROTATION_CLASSES]

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for k in range(self.n_qubits * len(self.single_rot_gate_list)):
            self.vqc[k](q_machine=q_machine)
        return q_machine.states


class _entangle(TorchModule):
    def __init__(self, entangle_gate, entangle_rules, dtype, name=""):
        self.entangle_gate = entangle_gate
        self.entangle_rules = entangle_rules
        super().__init__(name)
        self.vqc = TorchModuleList(self._build_entangle(entangle_gate, entangle_rules, dtype))

    def _build_entangle(self, entangle_gate, entangle_rules, dtype):
        """build entanglement layer"""
        layer = []
        for qs in entangle_rules:
            if entangle_gate.lower() == "cnot":
                layer.append(_gates.CNOT(wires=[qs[0], qs[1]], dtype=dtype))
            elif entangle_gate.lower() == "cz":
                layer.append(_gates.CZ(wires=[qs[0], qs[1]], dtype=dtype))
            else:
                raise ValueError("Not valid entangle_gate")
        return layer

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        for k in range(len(self.entangle_rules)):
            self.vqc[k](q_machine=q_machine)
        return q_machine.states


class VQC_HardwareEfficientAnsatz(NQModule):
    """The hardware-efficient ansatz (arXiv 1704.05018): ``depth`` times a
    rotation layer and an entangling layer, then one more rotation layer.

    :param n_qubits: number of qubits.
    :param single_rot_gate_list: rotation names put on every qubit, among Rx,
        Ry and Rz (any letter case).
    :param entangle_gate: "CNOT" or "CZ" (any letter case).
    :param entangle_rules: "linear" (neighbour pairs), "all" (every pair), or
        a list of (control, target) tuples.
    :param depth: positive number of (rotation, entangling) repetitions.
    :param initial: initial value of every angle; None: random angles.
    :param dtype: dtype code handed to every gate.

    Calling it with ``q_machine=`` applies the layers and returns the
    machine's ``states``.
    """

    def __init__(self, n_qubits, single_rot_gate_list, entangle_gate="CNOT", entangle_rules="linear", depth=1,
                 initial=None, dtype=C_DTYPE):
        TorchModule.__init__(self)
        NQModule.__init__(self)
        _check_single_rot_gate_list(single_rot_gate_list)
        if not isinstance(depth, int) or depth <= 0:
            raise ValueError("depth requires a positive int, but get " + str(depth))
        if not isinstance(entangle_gate, str) or entangle_gate.lower() not in ("cnot", "cz"):
            raise ValueError("_entangle gate supports cnot and cz gate, but get " + str(entangle_gate))
        self.n_qubits = n_qubits
        rules = _entangle_pairs(n_qubits, entangle_rules)
        self._depth = depth
        self._single_rot_gate_list = single_rot_gate_list
        self._entangle_rules = rules
        self._entangle_gate = entangle_gate
        self._p_num = len(self._single_rot_gate_list) * (self._depth + 1) * self.n_qubits
        self.qcir = TorchModuleList(self.create_ansatz(initial, dtype))
        self.dtype = dtype

    def create_ansatz(self, initial, dtype):
        layers = []
        for _ in range(self._depth):
            layers.append(_single_rot(self._single_rot_gate_list, self.n_qubits, initial, dtype))
            layers.append(_entangle(self._entangle_gate, self._entangle_rules, dtype))
        layers.append(_single_rot(self._single_rot_gate_list, self.n_qubits, initial, dtype))
        return layers

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine: NQEngine):
        for layer in self.qcir:
            layer(q_machine=q_machine)
        return q_machine.states


class VQC_QuantumEmbedding(NQModule):
    """A trainable data embedding (arXiv 2001.03622): trainable blocks U and
    encoding steps E(x) in the order U, E(x), U, ..., E(x), U.

    The circuit has n = ``depth_input`` * ``num_repetitions_input`` wires, in
    ``num_repetitions_input`` groups of ``depth_input`` wires; an encoding step
    turns wire v of batch row b by RX(x[b, v mod depth_input]). A trainable
    block is ``num_unitary_layers`` layers of RZ, RY, RZ on every wire and a
    ring of CNOTs over positions that step through the copies of one feature
    before the next feature.

    :param num_repetitions_input: number of copies of the input on the wires.
    :param depth_input: number of input features used.
    :param num_unitary_layers: layers of every trainable block.
    :param num_repetitions: number of encoding steps (one block more).
    :param dtype: dtype code handed to every gate.
    :param initial: initial value of every angle; None: random angles.
    :param name: module name (checked to be a str).

    Calling it as ``template(x, q_machine=qm)`` with x of shape (batch,
    features) or (features) applies the circuit and returns the machine's
    ``states``.
    """

    def __init__(self, num_repetitions_input, depth_input, num_unitary_layers, num_repetitions, dtype=None,
                 initial=None, name=""):
        num_repetitions_input = as_int(num_repetitions_input, "num_repetitions_input")
        depth_input = as_int(depth_input, "depth_input")
        num_unitary_layers = as_int(num_unitary_layers, "num_unitary_layers")
        num_repetitions = as_int(num_repetitions, "num_repetitions")
        check_exact(name, str, "name")
        super().__init__()
        self._num_repetitions_input = num_repetitions_input
        self._depth_input = depth_input
        self._num_unitary_layers = num_unitary_layers
        self._num_repetitions = num_repetitions
        self.param_num = (num_repetitions + 1) * num_unitary_layers * depth_input * num_repetitions_input * 3
        self.dtype = dtype
        self.vqc = TorchModuleList(self.create_circuit(initial))

    def _build_param_rotator(self, x, q_machine):
        """One encoding step: RX(x[b, j]) on wire i * D + j of every batch row b."""
        assert len(x.shape) < 3
        if len(x.shape) == 1:
            x = x.reshape([1, x.numel()])
        for i in range(self._num_repetitions_input):
            for j in range(self._depth_input):
                rx(q_machine, wires=[i * self._depth_input + j], params=x[:, [j]])

    def _build_parametrized_unitary(self, l, w):  # noqa: E741 (the argument's name is public)
        copies, features = self._num_repetitions_input, self._depth_input
        n = features * copies
        if n > 1:
            ranges = [(k % (n - 1)) + 1 for k in range(self._num_unitary_layers)]

        def position(p):  # ring position p: copy p mod N of feature p // N
            return (p % copies) * features + p // copies

        gates = []
        for i in range(self._num_unitary_layers):
            for v in range(n):
                gates += [_rotation(kind, v, w, self.dtype) for kind in ("rz", "ry", "rz")]
            if n > 1:
                gates += [_gates.CNOT(wires=[position(p), position((p + ranges[i]) % n)], dtype=self.dtype)
                          for p in range(n)]
        return gates

    def create_circuit(self, initial):
        entries = []
        for r in range(self._num_repetitions):
            entries.append(TorchModuleList(self._build_parametrized_unitary(r, initial)))
            entries.append(TorchModuleList([]))  # an encoding step
        entries.append(TorchModuleList(self._build_parametrized_unitary(self._num_repetitions, initial)))
        return entries

    def __call__(self, x, *args, **kwargs):
        return self.forward(x, *args, **kwargs)

    def forward(self, x, q_machine: NQEngine):
        for entry in self.vqc:
            if len(entry) == 0:
                self._build_param_rotator(x, q_machine=q_machine)
            else:
                for gate in entry:
                    gate.forward(q_machine=q_machine)
        return q_machine.states
