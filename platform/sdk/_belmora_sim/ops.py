"""Operation model shared by both SDK versions: immutable gate and measurement
records and the append/control/dagger rules of circuits and programs."""

import functools
import numbers
import operator

import numpy as np

from _belmora_sim import _engine, gates


def qubit_index(q, what="qubit"):
    """A qubit or bit operand as a non-negative int (ints, numpy ints and handles with ``__index__``)."""
    if type(q) is int and q >= 0:  # the common operand, checked first: every gate pays this
        return q
    if isinstance(q, (bool, np.bool_)):
        raise TypeError(f"{what} should be an integer index, got {q!r}")
    try:
        value = operator.index(q)
    except TypeError:
        raise TypeError(f"{what} should be an integer index or a qubit handle, got {q!r}") from None
    if value < 0:
        raise ValueError(f"{what} should be a non-negative index, got {value}")
    return value


def qubit_list(qs, what="qubit"):
    """One operand or a sequence of them as a tuple of ints."""
    if isinstance(qs, (list, tuple, range, np.ndarray)):
        if what == "qubit":  # every result read and every program built passes here
            return _engine.qubit_tuple(qs)
        return tuple(qubit_index(q, what) for q in qs)
    return (qubit_index(qs, what),)


def angle_value(a):
    """An angle as a float (Python and numpy reals, 0-d arrays)."""
    if type(a) is float or type(a) is np.float64:
        return float(a)
    if isinstance(a, np.ndarray) and a.ndim == 0:
        a = a[()]
    if isinstance(a, (bool, np.bool_)) or not isinstance(a, (numbers.Real, np.integer, np.floating)):
        raise TypeError(f"a gate angle should be a real number, got {a!r}")
    return float(a)


class _ControlledOp:
    """What gates and matrix gates share: subclasses give ``with_controls`` and ``inverse``."""

    __slots__ = ()

    def touched(self):
        return self.qubits + self.controls

    def control(self, qubits):
        """A new gate that acts when every qubit of ``qubits`` (one or a list) is 1."""
        return self.with_controls(qubit_list(qubits, "control qubit"))

    def dagger(self):
        """A new gate: the inverse of this one."""
        return self.inverse()


class Gate(_ControlledOp):
    """One gate: a table name, its qubits (first listed the most significant
    matrix bit), its angles, extra control qubits and a dagger flag. Its
    kernel steps and its form for the tiny-state runner are computed on first
    use and kept (the gate is immutable)."""

    __slots__ = ("name", "qubits", "params", "controls", "adjoint", "top", "_steps", "_tiny")

    def __init__(self, name, qubits, params=(), controls=(), dagger=False):
        qubits = tuple(qubits)
        params = tuple(params)
        controls = tuple(controls)
        gates.check_arity(name, qubits, params)
        if len(qubits) != 1 or controls:  # one qubit and no control: nothing can repeat
            if len(set(qubits)) != len(qubits):
                raise ValueError(f"gate {name} names a qubit twice: {list(qubits)}")
            clash = set(qubits) & set(controls)
            if clash:
                raise ValueError(f"gate {name}: qubit {sorted(clash)[0]} is both a control and a target")
            if len(set(controls)) != len(controls):
                raise ValueError(f"gate {name} names a control qubit twice: {list(controls)}")
        self.name, self.qubits, self.params, self.controls, self.adjoint = name, qubits, params, controls, dagger
        self.top = max(qubits + controls)
        self._steps = self._tiny = None

    def with_controls(self, controls):
        return Gate(self.name, self.qubits, self.params, self.controls + tuple(controls), self.adjoint)

    def inverse(self):
        return Gate(self.name, self.qubits, self.params, self.controls, not self.adjoint)

    def __str__(self):
        from _belmora_sim.veltorir import statement
        return statement(self).rstrip("\n")

    def steps(self):
        """(block, targets, controls) kernel steps; callers copy the list and never write a block."""
        if self._steps is None:
            if self.params:
                self._steps = gates.kernel_steps(self.name, self.qubits, self.params, self.adjoint, self.controls)
            else:
                self._steps = _fixed_steps(self.name, self.qubits, self.adjoint, self.controls)
        return self._steps

    def __repr__(self):
        return f"Gate({self.name}, {list(self.qubits)}, {list(self.params)}, controls={list(self.controls)}, adjoint={self.adjoint})"


@functools.lru_cache(maxsize=4096)
def _fixed_steps(name, qubits, adjoint, controls):
    """The kernel steps of a gate without angles, shared by every gate of that layout (a program
    rebuilt per run makes the same CNOTs and Hadamards again)."""
    return gates.kernel_steps(name, qubits, (), adjoint, controls)


def make_gate(name, qubits, params=()):
    """A table gate from user operands: qubit indices or handles, real angles."""
    return Gate(name, tuple(map(qubit_index, qubits)), tuple(map(angle_value, params)))


# The public constructors below know their gate's arity: they check their angles themselves and
# the engine's ``one``/``two`` fill the record directly (operands that are no plain non-negative
# int go through ``qubit_index``), since every gate of every program pays this.
_engine.bind_records(Gate, qubit_index)
_one, _two = _engine.one, _engine.two


def _a(a):
    return a if type(a) is float else angle_value(a)


# Gate constructors of the public SDK surface (each SDK re-exports the ones it offers).
def H(q):
    return _one("H", q)


def X(q):
    return _one("X", q)


def Y(q):
    return _one("Y", q)


def Z(q):
    return _one("Z", q)


def S(q):
    return _one("S", q)


def T(q):
    return _one("T", q)


def I(q):  # noqa: E743
    return _one("I", q)


def RX(q, angle):
    return _one("RX", q, (angle if type(angle) is float else angle_value(angle),))


def RY(q, angle):
    return _one("RY", q, (angle if type(angle) is float else angle_value(angle),))


def RZ(q, angle):
    return _one("RZ", q, (angle if type(angle) is float else angle_value(angle),))


def U1(q, angle):
    return _one("U1", q, (angle if type(angle) is float else angle_value(angle),))


def U2(q, phi, lam):
    return _one("U2", q, (_a(phi), _a(lam)))


def U3(q, theta, phi, lam):
    return _one("U3", q, (_a(theta), _a(phi), _a(lam)))


def CNOT(control, target):
    return _two("CNOT", control, target)


def CZ(a, b):
    return _two("CZ", a, b)


def SWAP(a, b):
    return _two("SWAP", a, b)


def CR(control, target, angle):
    return _two("CR", control, target, (_a(angle),))


class MatrixGate(_ControlledOp):
    """A dense matrix on its qubits (first listed the most significant bit), for state preparation."""

    __slots__ = ("name", "qubits", "matrix", "controls", "adjoint", "top", "_tiny")

    def __init__(self, qubits, matrix, controls=(), dagger=False):
        qubits, controls = tuple(qubits), tuple(controls)
        if len(set(qubits) | set(controls)) != len(qubits) + len(controls):
            raise ValueError(f"a matrix gate names a qubit twice: targets {list(qubits)}, controls {list(controls)}")
        self.name, self.qubits, self.matrix, self.controls, self.adjoint = "UNITARY", qubits, matrix, controls, dagger
        self.top = max(qubits + controls, default=-1)
        self._tiny = None

    def with_controls(self, controls):
        return MatrixGate(self.qubits, self.matrix, self.controls + tuple(controls), self.adjoint)

    def inverse(self):
        return MatrixGate(self.qubits, self.matrix, self.controls, not self.adjoint)

    def __str__(self):
        text = f"UNITARY {','.join(f'q[{q}]' for q in self.qubits)}"
        if self.adjoint:
            text = f"DAGGER\n{text}\nENDDAGGER"
        if self.controls:
            text = f"CONTROL {','.join(f'q[{q}]' for q in self.controls)}\n{text}\nENDCONTROL"
        return text

    def steps(self):
        m = self.matrix.conj().T if self.adjoint else self.matrix
        return [(m, self.qubits, self.controls)]


class Measure:
    """Qubit ``qubit`` measured into classical bit ``cbit``."""

    __slots__ = ("qubit", "cbit", "top")

    def __init__(self, qubit, cbit):
        self.qubit, self.cbit = qubit, cbit
        self.top = qubit

    def touched(self):
        return (self.qubit,)

    def __repr__(self):
        return f"Measure({self.qubit}, {self.cbit})"


def controlled(ops, controls):
    """``ops`` with ``controls`` added to every gate (ValueError for a measurement)."""
    out = []
    for op in ops:
        if isinstance(op, Measure):
            raise ValueError("a circuit holding a measurement cannot be controlled")
        out.append(op.with_controls(controls))
    return out


def inverted(ops):
    """The inverse of ``ops`` (ValueError for a measurement)."""
    out = []
    for op in reversed(ops):
        if isinstance(op, Measure):
            raise ValueError("a circuit holding a measurement has no inverse")
        out.append(op.inverse())
    return out


# Highest qubit index touched + 1 (0 for no operation): every run asks it first.
width = _engine.width


def cbit_width(ops):
    top = -1
    for op in ops:
        if isinstance(op, Measure) and op.cbit > top:
            top = op.cbit
    return top + 1
