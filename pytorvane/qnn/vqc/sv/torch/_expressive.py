"""The nineteen expressive entangling circuits of the torch-flavour circuit
library (numbered as in arXiv 1905.10876) and their dispatcher.

The gate layout of every circuit is the native runtime's
``_expressive_layout`` (attribute name, gate kind, wires, in application
order): one layout, two flavours. A circuit creates its gates from it as
named attributes, so the order of its child table is the application order;
every rotation owns one trainable angle and ``dtype`` reaches every gate
unchanged (None included).
"""

from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NQEngine
from pytorvane.qnn.vqc.sv.native.qweave import _expressive_layout
from pytorvane.utils._args import as_int, check_exact

from . import qweave as _gates
from .qgateop import Operator
from .qgateop import QModule as NQModule

_GATE_CLASSES = {"rx": "RX", "ry": "RY", "rz": "RZ", "crx": "CRX", "crz": "CRZ", "cnot": "CNOT", "cz": "CZ",
                 "h": "Hadamard"}
_ROTATIONS = ("rx", "ry", "rz", "crx", "crz")


def _arguments(num_wires, depth, name):
    num_wires = as_int(num_wires, "num_wires")
    depth = as_int(depth, "depth")
    check_exact(name, str, "name")
    return num_wires, depth


def _build_gates(circuit, number, num_wires, depth, dtype):
    for attribute, kind, wires in _expressive_layout(number, num_wires, depth):
        cls = getattr(_gates, _GATE_CLASSES[kind])
        if kind in _ROTATIONS:
            gate = cls(has_params=True, trainable=True, wires=wires, dtype=dtype)
        else:
            gate = cls(wires=wires, dtype=dtype)
        setattr(circuit, attribute, gate)


def _forward(self, q_machine: NQEngine, *args, **kwargs):
    """Apply every gate child, in the order of the child table, to ``q_machine``."""
    for name in list(self._modules):
        child = self._modules[name]
        if isinstance(child, Operator):
            child(q_machine=q_machine)


def _call(self, *args, **kwargs):
    return self.forward(*args, **kwargs)


def _construct(circuit, number, num_wires, depth, dtype, name):
    """The constructor of circuit ``number``: check the arguments, initialise
    the module with ``name``, store ``depth`` and ``num_wires`` and create the
    gates (circuit 1 stores its sizes after its gates)."""
    num_wires, depth = _arguments(num_wires, depth, name)
    TorchModule.__init__(circuit, name)
    if number != 1:
        circuit.depth = depth
        circuit.num_wires = num_wires
    _build_gates(circuit, number, num_wires, depth, dtype)
    if number == 1:
        circuit.depth = depth
        circuit.num_wires = num_wires


class ExpressiveEntanglingAnsatz_1(TorchModule):
    """Circuit 1 of arXiv 1905.10876; it has depth*num_wires*2 parameters."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 1, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_2(TorchModule):
    """Circuit 2 of arXiv 1905.10876; it has depth*num_wires*2 parameters."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 2, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_3(TorchModule):
    """Circuit 3 of arXiv 1905.10876; it has depth*(3*num_wires-1) parameters."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 3, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_4(TorchModule):
    """Circuit 4 of arXiv 1905.10876; it has depth*(3*num_wires-1) parameters."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 4, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_5(TorchModule):
    """Circuit 5 of arXiv 1905.10876; it has depth*num_wires*(num_wires-1+4) parameters."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 5, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_6(TorchModule):
    """Circuit 6 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 6, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_7(TorchModule):
    """Circuit 7 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 7, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_8(TorchModule):
    """Circuit 8 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 8, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_9(TorchModule):
    """Circuit 9 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 9, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_10(TorchModule):
    """Circuit 10 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 10, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_11(TorchModule):
    """Circuit 11 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 11, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_12(TorchModule):
    """Circuit 12 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 12, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_13(TorchModule):
    """Circuit 13 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 13, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_14(TorchModule):
    """Circuit 14 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 14, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_15(TorchModule):
    """Circuit 15 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 15, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_16(TorchModule):
    """Circuit 16 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 16, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_17(TorchModule):
    """Circuit 17 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 17, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_18(TorchModule):
    """Circuit 18 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 18, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz_19(TorchModule):
    """Circuit 19 of arXiv 1905.10876."""

    def __init__(self, num_wires, depth, dtype=None, name=""):
        _construct(self, 19, num_wires, depth, dtype, name)

    __call__ = _call
    forward = _forward


class ExpressiveEntanglingAnsatz(NQModule):
    """Nineteen different ansatzes from arXiv 1905.10876.

    :param type: circuit type from 1 to 19.
    :param num_wires: number of wires.
    :param depth: circuit depth.
    :param dtype: data type for the parameters, default None.
    :param name: name.
    :return: an ``ExpressiveEntanglingAnsatz`` instance; calling it with
        ``q_machine=`` applies the circuit held in ``model``.

    Example::

        from pytorvane.nn.torch import TorchModule
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
        from pytorvane.qnn.vqc.sv.torch.qweave import ExpressiveEntanglingAnsatz
        from pytorvane.qnn.vqc import MeasureAll

        class Model(TorchModule):
            def __init__(self):
                super().__init__()
                self.qm = QEngine(3)
                self.ansatz = ExpressiveEntanglingAnsatz(1, 3, 2)
                self.measure = MeasureAll(obs={"Z0": 1})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.ansatz(q_machine=self.qm)
                return self.measure(q_machine=self.qm)
    """

    def __init__(self, type, num_wires, depth, dtype=None, name=""):  # noqa: A002 (the argument's name is fixed)
        # A float type is truncated (3.7 selects circuit 3), like every integer argument.
        circuit = as_int(type, "type")
        num_wires, depth = _arguments(num_wires, depth, name)
        super().__init__(name)
        self.model = None
        if 1 <= circuit <= 19:
            class_name = f"ExpressiveEntanglingAnsatz_{circuit}"
            cls = getattr(_gates, class_name, None) or globals()[class_name]
            self.model = cls(num_wires, depth, dtype, name)
        if self.model is None:
            raise ValueError("Only support type from 1~19 integer")

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine: NQEngine, *args, **kwargs):
        return self.model(q_machine=q_machine)


__all__ = [f"ExpressiveEntanglingAnsatz_{number}" for number in range(1, 20)] + ["ExpressiveEntanglingAnsatz"]
