"""Variational circuits of the SDK version 3.

    vqc = VQWeave()
    vqc.set_Param(3)                      # three parameters, indexed 0..2
    vqc << RX(0, vqc.Param([0])) << CNOT(0, 1) << RY(1, vqc.Param([2])) << RZ(1, 0.3)
    circuit = vqc.bind([0.1, 0.2, 0.3])   # a core QWeave with the angles filled in
    value, grad = vqc.expval_grad([0.1, 0.2, 0.3], PauliOperator({"Z1": 1.0}))

Only the gates of ``SUPPORTED`` are accepted; an angle is a number or a
parameter reference. ``expval_grad`` differentiates by the adjoint method: one
forward run, then one reverse sweep over the same state-vector kernels.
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

# d/dtheta of the one-qubit rotation blocks.
_DERIVATIVE = {
    "RX": lambda t: -0.5j * _gates.X @ _gates._rx(t),
    "RY": lambda t: -0.5j * _gates.Y @ _gates._ry(t),
    "RZ": lambda t: -0.5j * _gates.Z @ _gates._rz(t),
    "U1": lambda t: np.array([[0, 0], [0, 1j * np.exp(1j * t)]]),
}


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
        """(<op>, d<op>/d parameters) at ``values``: exact, by the adjoint method."""
        if not isinstance(op, _PauliOperatorBase):
            raise TypeError(f"expected a PauliOperator, got {op!r}")
        vals = self._values(values)
        terms = op.toHamiltonian()
        n = max(self.width(), op.max_qubit() + 1, 1)
        bound = [g.bound(vals) for g in self._gates]
        phi = _sim.simulate(bound, n)
        value = _sim.expval(phi, terms)
        lam = _sim.StateVector(n)
        lam.state = _hamiltonian_times(phi, terms)
        grad = np.zeros(self._n_params)
        for g, b in zip(reversed(self._gates), reversed(bound)):
            inverse = [(m.conj().T, t, c) for m, t, c in reversed(b.steps())]
            phi.apply_steps(inverse)
            if isinstance(g.angle, ParamRef):
                mu = _sim.StateVector(n)
                mu.state = phi.state
                mu.apply_steps([(_DERIVATIVE[g.name](b.params[0]), b.qubits, ())])
                grad[g.angle.index] += 2.0 * np.vdot(lam.amplitudes(), mu.amplitudes()).real
            lam.apply_steps(inverse)
        return value, grad


def _hamiltonian_times(state, terms):
    """The core tensor H|state> for the (term, coefficient) list ``terms``."""
    from _belmora_sim.sim import _ad, _apply
    total = None
    n = state.n
    for term, coeff in terms:
        t = state.state
        for q, letter in term.items():
            t = _apply(t, _gates.PAULI[letter], [n - 1 - q], [])
        t = _ad.mul_scalar(t, coeff)
        total = t if total is None else _ad.add(total, t)
    if total is None:
        return _ad.mul_scalar(state.state, 0.0)
    return total
