"""Qubit and classical-bit handles, programs and circuits, measurements,
the circuit helpers and Pauli operators."""

from _belmora_sim.api import CircuitBase as _CircuitBase
from _belmora_sim.api import PauliOperatorBase as _PauliOperatorBase
from _belmora_sim.ops import H
from _belmora_sim.ops import Measure as _Measure
from _belmora_sim.ops import qubit_index as _index
from _belmora_sim.stateprep import amplitude_encoding as _amplitude_encoding


# ---- handles ----------------------------------------------------------------------------------


class Qubit:
    """A qubit handle: its physical address ``addr``; usable as an index."""

    __slots__ = ("addr",)

    def __init__(self, addr):
        self.addr = addr

    def __index__(self):
        return self.addr

    def get_phy_addr(self):
        return self.addr

    def __eq__(self, other):
        return isinstance(other, Qubit) and other.addr == self.addr

    def __hash__(self):
        return hash(("q", self.addr))

    def __repr__(self):
        return f"q[{self.addr}]"


class CBit:
    """A classical-bit handle: its address ``addr``; usable as an index."""

    __slots__ = ("addr",)

    def __init__(self, addr):
        self.addr = addr

    def __index__(self):
        return self.addr

    def name(self):
        return f"c{self.addr}"

    def __eq__(self, other):
        return isinstance(other, CBit) and other.addr == self.addr

    def __hash__(self):
        return hash(("c", self.addr))

    def __repr__(self):
        return f"c[{self.addr}]"


# ---- programs and gates -------------------------------------------------------------------------


class QProg(_CircuitBase):
    """A program: gates, circuits and measurements. ``insert`` and ``<<``
    append and return the program, so appends chain."""

    def __init__(self, *items):
        super().__init__()
        for item in items:
            self._append(item)

    def insert(self, item):
        return self._append(item)

    def __lshift__(self, item):
        return self._append(item)


class QWeave(_CircuitBase):
    """A circuit (not a program): gates and circuits; ``.control``/``.dagger`` give new circuits."""

    def __init__(self):
        super().__init__()

    def insert(self, item):
        return self._append(item)

    def __lshift__(self, item):
        return self._append(item)


def Measure(qubit, cbit):
    return _Measure(_index(qubit), _index(cbit, "classical bit"))


def hadamard_circuit(qubits):
    """A circuit with one Hadamard gate on every qubit of ``qubits``."""
    circuit = QWeave()
    for q in qubits:
        circuit.insert(H(q))
    return circuit


def amplitude_encode(qubits, data):
    """A circuit taking |0...0> of ``qubits`` to the normalised ``data``
    (unpadded, unnormalised; zero-padded to 2^len(qubits)): amplitude k is
    basis state k with bit j of k on qubits[j]. A dense state-preparation
    unitary, so it supports ``dagger`` and ``control``."""
    circuit = QWeave()
    circuit.insert(_amplitude_encoding([_index(q) for q in qubits], data))
    return circuit


# ---- Pauli operators ----------------------------------------------------------------------------


class PauliOperator(_PauliOperatorBase):
    __slots__ = ()
