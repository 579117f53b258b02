"""The nineteen expressive entangling circuits of the native runtime, as
modules of native gates (numbered as in arXiv 1905.10876), and their layout,
which the torch flavour builds its circuits from too. The gate classes are
the native ones the registry names (``gate_spec``)."""

from pytorvane.qnn.vqc.common._registry import gate_spec
from pytorvane.qnn.vqc.common.qgateop import Operator, QModule
from pytorvane.utils._args import as_int

__all__ = ["ExpressiveEntanglingCircuit", "ExpressiveEntanglingAnsatz"]


# ---- expressive entangling circuits ----------------------------------------------------------
#
# Nineteen layered circuits (numbered as in arXiv 1905.10876). Each layer is a
# fixed sequence of blocks; ``_expressive_layout`` lists every gate of a
# circuit as (attribute name, gate kind, wires) in application order.

# Gate kind of a layout to the registry name of its native class.
_EXPRESSIVE_GATES = {"rx": "rx", "ry": "ry", "rz": "rz", "crx": "crx", "crz": "crz", "cnot": "cnot", "cz": "cz",
                     "h": "hadamard"}


def _each(layer, kind, wires, suffix=""):
    return [(f"_gate_d{layer}_{kind}_q{q}{suffix}", kind, q) for q in wires]


def _alternating(layer, kinds, wires, suffix=""):
    """The rotations ``kinds`` wire after wire."""
    return [(f"_gate_d{layer}_{kind}_q{q}{suffix}", kind, q) for q in wires for kind in kinds]


def _pairs(layer, kind, pairs, suffix=""):
    return [(f"_gate_d{layer}_{kind}_q{c}q{t}{suffix}", kind, [c, t]) for c, t in pairs if c != t]


def _staged(layer, kind, n, stage):
    """Neighbour pairs [i + 1, i] for i = stage, stage + 2, ... (open chain)."""
    return [(f"_gate_d{layer}_s{stage}_i{i}_{kind}_q{i + 1}q{i}", kind, [i + 1, i]) for i in range(stage, n - 1, 2)]


def _ring_forward(n):
    """Each wire controls the next, from the last wire down: [n-1, 0], [n-2, n-1], ..., [0, 1]."""
    return [(i, (i + 1) % n) for i in range(n - 1, -1, -1)]


def _ring_backward(n):
    """Each wire controls the previous: [n-1, n-2], [0, n-1], [1, 0], ..., [n-2, n-3]."""
    return [(k % n, (k % n - 1) % n) for k in range(n - 1, 2 * n - 1)]


def _expressive_layer(circuit, layer, n):
    wires = range(n)
    if circuit in (1, 2, 3, 4):
        gates = _alternating(layer, ("rx", "rz"), wires)
        if circuit == 2:
            gates += _pairs(layer, "cnot", [(n - 2 - i, n - 1 - i) for i in range(n - 1)])
        elif circuit > 2:
            gates += _pairs(layer, "crz" if circuit == 3 else "crx", [(n - 1 - i, n - 2 - i) for i in range(n - 1)])
        return gates
    if circuit in (5, 6):
        every_pair = [(c, t) for c in reversed(wires) for t in reversed(wires)]
        return (_alternating(layer, ("rx", "rz"), wires) + _pairs(layer, "crz" if circuit == 5 else "crx", every_pair)
                + _alternating(layer, ("rx", "rz"), wires, "_2"))
    if circuit in (7, 8):
        kind = "crz" if circuit == 7 else "crx"
        return (_alternating(layer, ("rx", "rz"), wires, "_0") + _staged(layer, kind, n, 0)
                + _alternating(layer, ("rx", "rz"), wires, "_1") + _staged(layer, kind, n, 1))
    if circuit == 9:
        return (_each(layer, "h", wires) + _pairs(layer, "cz", [(i + 1, i) for i in range(n - 2, -1, -1)])
                + _each(layer, "rx", wires))
    if circuit == 10:
        return (_each(layer, "ry", wires, "_0") + _pairs(layer, "cz", [((i - 1) % n, i) for i in reversed(wires)])
                + _each(layer, "ry", wires, "_1"))
    if circuit in (11, 12):
        kind = "cnot" if circuit == 11 else "cz"
        return (_alternating(layer, ("ry", "rz"), wires, "_0")
                + _pairs(layer, kind, [(q + 1, q) for q in range(0, n - 1, 2)], "_0")
                + _alternating(layer, ("ry", "rz"), range(1, n - 1), "_1")
                + _pairs(layer, kind, [(q + 1, q) for q in range(1, n - 1, 2)], "_1"))
    if circuit in (13, 14, 15):
        kind = {13: "crz", 14: "crx", 15: "cnot"}[circuit]
        return (_each(layer, "ry", wires, "_0") + _pairs(layer, kind, _ring_forward(n), "_0")
                + _each(layer, "ry", wires, "_1") + _pairs(layer, kind, _ring_backward(n), "_1"))
    kind = "crz" if circuit in (16, 18) else "crx"
    rotations = _each(layer, "rx", wires, "_0") + _each(layer, "rz", wires, "_0")
    if circuit in (16, 17):
        return rotations + _staged(layer, kind, n, 0) + _staged(layer, kind, n, 1)
    return rotations + _pairs(layer, kind, _ring_forward(n))


def _expressive_layout(circuit, num_wires, depth):
    """Every gate of expressive circuit ``circuit`` (1 to 19) on ``num_wires``
    wires with ``depth`` layers: (attribute name, gate kind, wires) in
    application order; rotations carry one trainable angle each."""
    return [gate for layer in range(depth) for gate in _expressive_layer(circuit, layer, max(num_wires, 0))]


def _expressive_arguments(num_wires, depth, name):
    if type(name) is not str:
        raise TypeError(f"Argument 'name' should be str, got {type(name).__name__}")
    return as_int(num_wires, "num_wires"), as_int(depth, "depth")


class ExpressiveEntanglingCircuit(QModule):
    """Expressive circuit ``circuit`` (1 to 19) as native gates: each gate is an
    attribute (its name from the layout), applied in creation order; every
    rotation owns one trainable angle and ``dtype`` goes to every gate."""

    def __init__(self, circuit, num_wires, depth, dtype=None, name=""):
        num_wires, depth = _expressive_arguments(num_wires, depth, name)
        super().__init__(name)
        self.circuit, self.depth, self.num_wires = circuit, depth, num_wires
        for attribute, kind, wires in _expressive_layout(circuit, num_wires, depth):
            cls = gate_spec(_EXPRESSIVE_GATES[kind]).cls
            rotation = {"has_params": True, "trainable": True} if cls.num_params else {}
            setattr(self, attribute, cls(wires=wires, dtype=dtype, **rotation))

    def forward(self, q_machine, *args, **kwargs):
        for child in list(self.children()):
            if isinstance(child, Operator):
                child(q_machine=q_machine)


class ExpressiveEntanglingAnsatz(QModule):
    """One of the nineteen expressive circuits, chosen by ``type`` (1 to 19), on
    ``num_wires`` wires with ``depth`` layers; ``dtype`` goes to every gate.
    Calling it applies the circuit held in ``model`` to ``q_machine``."""

    def __init__(self, type, num_wires, depth, dtype=None, name=""):  # noqa: A002 (the argument's name is fixed)
        circuit = as_int(type, "type")
        num_wires, depth = _expressive_arguments(num_wires, depth, name)
        super().__init__(name)
        if not 1 <= circuit <= 19:
            raise ValueError("Only support type from 1~19 integer")
        self.model = ExpressiveEntanglingCircuit(circuit, num_wires, depth, dtype, name)

    def forward(self, q_machine, *args, **kwargs):
        return self.model(q_machine=q_machine)


# Pickled models name the classes at the gate module's path, where they were defined first.
ExpressiveEntanglingCircuit.__module__ = ExpressiveEntanglingAnsatz.__module__ = "pytorvane.qnn.vqc.sv.native.qweave"
