"""Variational circuits of the SDK version 3.

    vqc = VQWeave()
    vqc.set_Param(3)                      # three parameters, indexed 0..2
    vqc << RX(0, vqc.Param([0])) << CNOT(0, 1) << RY(1, vqc.Param([2])) << RZ(1, 0.3)
    circuit = vqc.bind([0.1, 0.2, 0.3])   # a core QWeave with the angles filled in
    value, grad = vqc.expval_grad([0.1, 0.2, 0.3], PauliOperator({"Z1": 1.0}))

Only the gates of ``SUPPORTED`` are accepted; an angle is a number or a
parameter reference. ``expval_grad`` differentiates by the adjoint method: one
forward run, then one reverse sweep over the same state-vector kernels; given
a list of operators it serves them all from that one run and sweep.
"""

import numbers

import numpy as np

from _belmora_sim import gates as _gates
from _belmora_sim import ops as _ops
from _belmora_sim import sim as _sim
from _belmora_sim.api import PauliOperatorBase as _PauliOperatorBase
from _belmora_sim.ops import angle_value as _angle
from _belmora_sim.ops import qubit_index as _index

__all__ = ["VQWeave", "ParamRef", "SUPPORTED", "H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "U1", "CNOT",
           "CZ", "SWAP"]

# Gates a VQWeave holds: name -> number of angles.
SUPPORTED = {"H": 0, "X": 0, "Y": 0, "Z": 0, "S": 0, "T": 0, "RX": 1, "RY": 1, "RZ": 1, "U1": 1, "CNOT": 0,
             "CZ": 0, "SWAP": 0}

# Generators of the parameterised gates: dU/dtheta = G U = U G.
_GENERATOR = {"RX": -0.5j * _gates.X, "RY": -0.5j * _gates.Y, "RZ": -0.5j * _gates.Z,
              "U1": np.diag([0.0, 1.0j])}


class ParamRef:
    """Parameter ``index`` of a VQWeave, usable as a gate angle."""

    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index

    def __repr__(self):
        return f"Param([{self.index}])"


class VQGate:
    """A supported gate whose angle may be a parameter reference."""

    __slots__ = ("name", "qubits", "angle")

    def __init__(self, name, qubits, angle=None):
        if name not in SUPPORTED:
            raise ValueError(f"VQWeave does not support the gate {name}")
        self.name = name
        self.qubits = tuple(_index(q) for q in qubits)
        if SUPPORTED[name]:
            self.angle = angle if isinstance(angle, ParamRef) else _angle(angle)
        else:
            self.angle = None
        _ops.Gate(name, self.qubits, () if self.angle is None else (0.0,))  # arity and qubit checks

    def bound(self, values):
        if self.angle is None:
            return _ops.Gate(self.name, self.qubits)
        theta = values[self.angle.index] if isinstance(self.angle, ParamRef) else self.angle
        return _ops.Gate(self.name, self.qubits, (float(theta),))

    def __repr__(self):
        return f"{self.name}({', '.join(map(str, self.qubits))}{'' if self.angle is None else ', ' + repr(self.angle)})"


def _make(name):
    def gate(*args):
        k = SUPPORTED[name]
        qubits, angle = (args[:-1], args[-1]) if k else (args, None)
        return VQGate(name, qubits, angle)
    gate.__name__ = gate.__qualname__ = name
    gate.__doc__ = f"The {name} gate of a VQWeave" + (" (angle: a number or a Param)." if SUPPORTED[name] else ".")
    return gate


H, X, Y, Z, S, T = (_make(n) for n in ("H", "X", "Y", "Z", "S", "T"))
RX, RY, RZ, U1 = (_make(n) for n in ("RX", "RY", "RZ", "U1"))
CNOT, CZ, SWAP = (_make(n) for n in ("CNOT", "CZ", "SWAP"))


class VQWeave:
    """A variational circuit: supported gates with parameter references."""

    def __init__(self):
        self._gates = []
        self._n_params = 0

    def set_Param(self, n):  # noqa: N802  (the SDK's name)
        """Declare ``n`` parameters."""
        if isinstance(n, (bool, np.bool_)) or not isinstance(n, (numbers.Integral, np.integer)) or n < 0:
            raise ValueError(f"set_Param needs a non-negative integer, got {n!r}")
        self._n_params = int(n)
        return self

    def Param(self, index):  # noqa: N802
        """A reference to parameter ``index`` (given as ``[i]``)."""
        if isinstance(index, (list, tuple)) and len(index) == 1:
            index = index[0]
        i = _index(index, "parameter index")
        if i >= self._n_params:
            raise ValueError(f"parameter {i} is not declared: set_Param({self._n_params}) declares 0..{self._n_params - 1}")
        return ParamRef(i)

    def get_Param_num(self):  # noqa: N802
        return self._n_params

    def _append(self, item):
        if isinstance(item, VQGate):
            new = [item]
        elif isinstance(item, VQWeave):
            new = list(item._gates)
        elif isinstance(item, _ops.Gate) and item.name in SUPPORTED and not item.controls and not item.adjoint:
            new = [VQGate(item.name, item.qubits, item.params[0] if item.params else None)]
        else:
            raise TypeError(f"a VQWeave holds only the gates {sorted(SUPPORTED)}, got {item!r}")
        for g in new:
            if isinstance(g.angle, ParamRef) and g.angle.index >= self._n_params:
                raise ValueError(f"{g!r} refers to an undeclared parameter")
        self._gates.extend(new)
        return self

    def append(self, item):
        return self._append(item)

    def __lshift__(self, item):
        return self._append(item)

    def __len__(self):
        return len(self._gates)

    def _values(self, values):
        vals = np.asarray(values, dtype=np.float64).reshape(-1)
        if vals.size != self._n_params:
            raise ValueError(f"the circuit declares {self._n_params} parameters, got {vals.size} values")
        return vals

    def bind(self, values):
        """A core QWeave with every parameter replaced by its value."""
        from pybelmora3.core import QWeave
        vals = self._values(values)
        out = QWeave()
        for g in self._gates:
            out << g.bound(vals)
        return out

    def width(self):
        return max((max(g.qubits) for g in self._gates), default=-1) + 1

    def expval_grad(self, values, op):
        """(<op>, d<op>/d parameters) at ``values``: exact, by the adjoint method.

        ``op`` may also be a list of PauliOperators: then (values [K], derivatives
        [K, parameters]), all from one forward run and one reverse sweep."""
        single = isinstance(op, _PauliOperatorBase)
        ops = [op] if single else op
        if not isinstance(ops, (list, tuple)) or not all(isinstance(o, _PauliOperatorBase) for o in ops):
            raise TypeError(f"expected a PauliOperator or a list of them, got {op!r}")
        vals = self._values(values)
        hamiltonians = [o.toHamiltonian() for o in ops]
        n = max(self.width(), max((o.max_qubit() + 1 for o in ops), default=0), 1)
        steps = [g.bound(vals).steps() for g in self._gates]
        forward = _sim.StateVector(n)
        forward.apply_steps([step for gate_steps in steps for step in gate_steps])
        phi = forward.amplitudes()
        lams = np.array([_sim.hamiltonian_times(phi, h, n) for h in hamiltonians]).reshape(len(ops), phi.size)
        value = (lams.conj() @ phi).real
        # Row 0: the forward state, walked back gate by gate; rows 1..K: H_k times
        # it, walked back with it. Gate i's derivative is 2 Re <lam_k| G_i phi>
        # with both read after gate i.
        stack = _sim.StateVector(n, rows=np.concatenate([phi[None, :], lams]))
        grad = np.zeros((len(ops), self._n_params))
        for g, gate_steps in zip(reversed(self._gates), reversed(steps)):
            if isinstance(g.angle, ParamRef):
                rows = stack.rows()
                q = g.qubits[0]
                mu = np.matmul(_GENERATOR[g.name], rows[0].reshape(1 << (n - 1 - q), 2, 1 << q)).reshape(-1)
                grad[:, g.angle.index] += 2.0 * (rows[1:] @ mu.conj()).real
            stack.apply_steps([(m.conj().T, t, c) for m, t, c in reversed(gate_steps)])
        if single:
            return float(value[0]), grad[0]
        return value, grad
