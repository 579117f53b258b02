"""Pieces of the SDK surface shared by both versions: circuit containers and
the Pauli operator class."""

import enum
import numbers

import numpy as np

from _belmora_sim import ops as _ops
from _belmora_sim.ops import Gate, MatrixGate, Measure
from _belmora_sim.pauli import PauliSum, coefficient, parse_term


class CircuitBase:
    """An ordered list of operations. Appending copies the appended item's
    operations (they are immutable), so later changes to the item do not
    reach this container. ``_min_width`` is a declared width (v3 ``QWeave(n)``)."""

    def __init__(self):
        self._ops = []
        self._min_width = 0

    def _items_of(self, item):
        """The operations ``item`` contributes (TypeError for anything else)."""
        if isinstance(item, (Gate, MatrixGate)):
            return [item], 0
        if isinstance(item, Measure):
            return [item], 0
        if isinstance(item, CircuitBase):
            return list(item._ops), item._min_width
        raise TypeError(f"cannot append {item!r} to a {type(self).__name__}: a gate, circuit, program "
                        f"or measurement is expected")

    def _append(self, item):
        if type(item) is Gate:  # the common item, first
            self._ops.append(item)
            return self
        if isinstance(item, CircuitBase):
            self._ops.extend(item._ops)
            if item._min_width > self._min_width:
                self._min_width = item._min_width
            return self
        new, width = self._items_of(item)
        self._ops.extend(new)
        if width > self._min_width:
            self._min_width = width
        return self

    def _copy_as(self, cls, op_list):
        out = cls.__new__(cls)
        CircuitBase.__init__(out)
        out._ops = op_list
        out._min_width = self._min_width
        return out

    def control(self, qubits):
        """A new circuit acting when every qubit of ``qubits`` (one or a list) is 1."""
        return self._copy_as(type(self), _ops.controlled(self._ops, _ops.qubit_list(qubits, "control qubit")))

    def dagger(self):
        """A new circuit: the inverse of this one."""
        return self._copy_as(type(self), _ops.inverted(self._ops))

    def width(self):
        return max(_ops.width(self._ops), self._min_width)

    def is_empty(self):
        return not self._ops

    def __len__(self):
        return len(self._ops)

    def __str__(self):
        return "\n".join(str(op) for op in self._ops)

    def __repr__(self):
        return f"<{type(self).__name__} of {len(self._ops)} operations>"


class PauliOperatorBase:
    """A sum of Pauli products with complex coefficients: ``()`` is zero,
    ``({text: coefficient})``, ``(number)`` (number times the identity) and
    ``(text, number)``."""

    __slots__ = ("_sum",)

    def __init__(self, *args):
        if not args:
            self._sum = PauliSum()
        elif len(args) == 1 and isinstance(args[0], dict):
            self._sum = PauliSum.from_dict(args[0])
        elif len(args) == 1 and isinstance(args[0], PauliOperatorBase):
            self._sum = args[0]._sum.copy()
        elif len(args) == 1 and isinstance(args[0], (numbers.Number, np.number)) \
                and not isinstance(args[0], (bool, np.bool_)):
            self._sum = PauliSum({(): coefficient(args[0])})
        elif len(args) == 2 and isinstance(args[0], str):
            phase, key = parse_term(args[0])
            self._sum = PauliSum({key: phase * coefficient(args[1])})
        else:
            raise TypeError(f"PauliOperator takes nothing, a dict {{text: coefficient}}, a number or "
                            f"(text, number), got {args!r}")

    def _wrap(self, total):
        out = type(self).__new__(type(self))
        out._sum = total
        return out

    def _other(self, other):
        if isinstance(other, PauliOperatorBase):
            return other._sum
        if isinstance(other, (numbers.Number, np.number)) and not isinstance(other, (bool, np.bool_)):
            return PauliSum({(): coefficient(other)})
        return None

    def __add__(self, other):
        o = self._other(other)
        return NotImplemented if o is None else self._wrap(self._sum.plus(o))

    __radd__ = __add__

    def __sub__(self, other):
        o = self._other(other)
        return NotImplemented if o is None else self._wrap(self._sum.plus(o, -1))

    def __rsub__(self, other):
        o = self._other(other)
        return NotImplemented if o is None else self._wrap(PauliSum(o.terms).plus(self._sum, -1))

    def __iadd__(self, other):
        o = self._other(other)
        if o is None:
            return NotImplemented
        self._sum = self._sum.plus(o)
        return self

    def __isub__(self, other):
        o = self._other(other)
        if o is None:
            return NotImplemented
        self._sum = self._sum.plus(o, -1)
        return self

    def __mul__(self, factor):
        if isinstance(factor, PauliOperatorBase) or isinstance(factor, (bool, np.bool_)) \
                or not isinstance(factor, (numbers.Number, np.number)):
            return NotImplemented
        return self._wrap(self._sum.scaled(factor))

    __rmul__ = __mul__

    def __neg__(self):
        return self._wrap(self._sum.scaled(-1))

    def toHamiltonian(self, *args):  # noqa: N802  (the SDK's name)
        """[(term dict {qubit: "X"/"Y"/"Z"}, real coefficient)] in insertion order; the identity is {}."""
        return self._sum.hamiltonian()

    def max_qubit(self):
        return self._sum.max_qubit()

    def __str__(self):
        return str(self._sum)

    __repr__ = __str__


class GateType(enum.Enum):
    """Gates a noise rule attaches to (the value is the gate's table name)."""

    PAULI_X_GATE = "X"
    PAULI_Y_GATE = "Y"
    PAULI_Z_GATE = "Z"
    HADAMARD_GATE = "H"
    S_GATE = "S"
    T_GATE = "T"
    RX_GATE = "RX"
    RY_GATE = "RY"
    RZ_GATE = "RZ"
    U1_GATE = "U1"
    U2_GATE = "U2"
    U3_GATE = "U3"
    CNOT_GATE = "CNOT"
    CZ_GATE = "CZ"
    SWAP_GATE = "SWAP"
