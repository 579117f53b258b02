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

# Circuit number -> the parameter count its documentation states.
_PARAMETER_COUNTS = {
    1: "depth*num_wires*2", 2: "depth*num_wires*2", 3: "depth*(3*num_wires-1)", 4: "depth*(3*num_wires-1)",
    5: "depth*num_wires*(num_wires-1+4)",
}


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


def _circuit_class(number):
    def __init__(self, num_wires, depth, dtype=None, name=""):
        num_wires, depth = _arguments(num_wires, depth, name)
        TorchModule.__init__(self, name)
        if number == 1:  # circuit 1 stores its sizes after its gates
            _build_gates(self, number, num_wires, depth, dtype)
            self.depth = depth
            self.num_wires = num_wires
        else:
            self.depth = depth
            self.num_wires = num_wires
            _build_gates(self, number, num_wires, depth, dtype)

    doc = f"Circuit {number} of arXiv 1905.10876 on ``num_wires`` wires with ``depth`` layers"
    count = _PARAMETER_COUNTS.get(number)
    doc += f"; it has {count} parameters." if count else "."
    name = f"ExpressiveEntanglingAnsatz_{number}"
    namespace = {"__init__": __init__, "__call__": _call, "forward": _forward, "__doc__": doc,
                 "__module__": __name__, "__qualname__": name}
    return type(name, (TorchModule,), namespace)


for _number in range(1, 20):
    globals()[f"ExpressiveEntanglingAnsatz_{_number}"] = _circuit_class(_number)
del _number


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
        from pytorvane.qnn.vqc.sv.torch import QEngine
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
