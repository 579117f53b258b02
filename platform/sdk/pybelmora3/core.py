"""SDK version 3 core: simulators, circuits and programs on integer qubits,
gates, measurements, noise models and Pauli expectations.

Amplitude index bit q is qubit q. A counts key has one character per measured
classical bit (leftmost the highest index); a ``get_prob_dict(qubits)`` key
has one character per listed qubit, the rightmost for ``qubits[0]``.
"""

import functools
import numbers

import numpy as np

from _belmora_sim import ops as _ops
from _belmora_sim import settings as _settings
from _belmora_sim import sim as _sim
from _belmora_sim.api import CircuitBase as _CircuitBase
from _belmora_sim.api import GateType
from _belmora_sim.api import PauliOperatorBase as _PauliOperatorBase
from _belmora_sim.ops import Measure as _Measure
from _belmora_sim.ops import (  # noqa: F401 (re-exported gate constructors)
    H, X, Y, Z, S, T, I, RX, RY, RZ, U1, U2, U3, CNOT, CZ, SWAP, CR,
)
from _belmora_sim.ops import qubit_index as _index

__all__ = [
    "CPUQVM", "GPUQVM", "QResult", "QWeave", "QProg", "NoiseModel", "QuantumError", "GateType", "bitflip_error",
    "phaseflip_error", "depolarizing_error", "amplitude_damping_error", "phase_damping_error", "measure",
    "expval_pauli_operator", "H", "X", "Y", "Z", "S", "T", "I", "RX", "RY", "RZ", "U1", "U2", "U3", "CNOT", "CZ",
    "SWAP", "CR", "Encode", "draw_qprog",
]


# ---- circuits and programs -----------------------------------------------------------------------


class QWeave(_CircuitBase):
    """A circuit; ``QWeave(n)`` declares a width of at least ``n`` qubits.
    ``<<`` and ``append`` append in place (and return the circuit)."""

    def __init__(self, n=0):
        super().__init__()
        self._min_width = _ops.qubit_index(n, "qubit count")

    append = __lshift__ = _CircuitBase._append


class QProg(_CircuitBase):
    """A program; ``QProg(prog)`` starts as a copy of a program or circuit."""

    def __init__(self, prog=None):
        super().__init__()
        if prog is not None:
            if not isinstance(prog, _CircuitBase):
                raise TypeError(f"QProg(prog) takes a QProg or QWeave, got {prog!r}")
            self._append(prog)

    append = __lshift__ = _CircuitBase._append


def measure(qubits, cbits):
    """``measure(q, c)``: qubit q into bit c; ``measure(qs, cs)``: pairwise (a program of measurements)."""
    if isinstance(qubits, (list, tuple, range, np.ndarray)) or isinstance(cbits, (list, tuple, range, np.ndarray)):
        qs = _ops.qubit_list(qubits)
        cs = _ops.qubit_list(cbits, "classical bit")
        if len(qs) != len(cs):
            raise ValueError(f"measure needs as many classical bits as qubits, got {list(qs)} and {list(cs)}")
        prog = QProg()
        prog._ops = [_Measure(q, c) for q, c in zip(qs, cs)]
        return prog
    return _Measure(_index(qubits), _index(cbits, "classical bit"))


# ---- noise -----------------------------------------------------------------------------------------


class QuantumError:
    """A one-qubit Kraus channel."""

    __slots__ = ("kind", "p", "kraus")

    def __init__(self, kind, p):
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, (numbers.Real, np.number)):
            raise TypeError(f"a noise probability should be a real number, got {p!r}")
        self.kind, self.p = kind, float(p)
        self.kraus = _sim.kraus_operators(kind, p)

    def __repr__(self):
        return f"QuantumError({self.kind}, {self.p})"


def bitflip_error(p):
    return QuantumError("bitflip", p)


def phaseflip_error(p):
    return QuantumError("phaseflip", p)


def depolarizing_error(p):
    return QuantumError("depolarizing", p)


def amplitude_damping_error(gamma):
    return QuantumError("amplitude_damping", gamma)


def phase_damping_error(gamma):
    return QuantumError("phase_damping", gamma)


def _gate_names(gate_types):
    items = gate_types if isinstance(gate_types, (list, tuple)) else [gate_types]
    names = []
    for g in items:
        if isinstance(g, GateType):
            names.append(g.value)
        else:
            raise TypeError(f"gate types should be GateType members, got {g!r}")
    return names


class NoiseModel:
    """Noise of a run: Kraus channels after matching gates. Empty means noiseless."""

    def __init__(self):
        self._rules = _sim.NoiseRules()

    def add_all_qubit_quantum_error(self, error, gate_types):
        """``error`` after every gate of ``gate_types``, on each qubit the gate touches."""
        if not isinstance(error, QuantumError):
            raise TypeError(f"expected a QuantumError, got {error!r}")
        self._rules.add(error.kraus, _gate_names(gate_types))

    def add_quantum_error(self, error, gate_types, qubits):
        """``error`` after gates of ``gate_types`` on the listed qubits (or qubit lists)."""
        if not isinstance(error, QuantumError):
            raise TypeError(f"expected a QuantumError, got {error!r}")
        sets = [tuple(_ops.qubit_list(s)) for s in qubits]
        self._rules.add(error.kraus, _gate_names(gate_types), sets)

    def is_noiseless(self):
        return not self._rules


def _noise_of(model):
    if model is None:
        return None
    if not isinstance(model, NoiseModel):
        raise TypeError(f"model should be a NoiseModel, got {model!r}")
    return model._rules if model._rules else None


# ---- simulators and results ------------------------------------------------------------------------


def _program(prog):
    if not isinstance(prog, _CircuitBase):
        raise TypeError(f"expected a QProg or QWeave, got {prog!r}")
    return prog


def _check_width(n, noise):
    limit = _settings.noise_max_qubits() if noise else _settings.max_qubits()
    if n > limit:
        what = "a noisy run" if noise else "the simulator"
        raise ValueError(f"the run needs {n} qubits, more than {what} allows ({limit})")


@functools.lru_cache(maxsize=64)
def _outcome_keys(k):
    return tuple(format(outcome, f"0{k}b") for outcome in range(1 << k))


@functools.lru_cache(maxsize=256)
def _inside_outcomes(k, inside_positions):
    """The outcome indices (bit j for qubits[j]) whose bits outside ``inside_positions`` are 0,
    ordered by the index their inside bits spell (bit m for inside_positions[m])."""
    inner = np.arange(1 << len(inside_positions))
    outcome = np.zeros_like(inner)
    for m, j in enumerate(inside_positions):
        outcome |= ((inner >> m) & 1) << j
    return outcome


class QResult:
    """The outcome of one run: counts of measured bits and the exact final state."""

    def __init__(self, state, counts):
        self._state, self._counts = state, counts

    def get_counts(self):
        return dict(self._counts)

    def get_prob_dict(self, qubits):
        """Every outcome of ``qubits`` with its exact probability; keys in
        ascending binary order, the rightmost character for ``qubits[0]``."""
        qs = _ops.qubit_list(qubits)
        if not qs:
            raise ValueError("get_prob_dict needs at least one qubit")
        if len(set(qs)) != len(qs):
            raise ValueError(f"get_prob_dict names a qubit twice: {list(qs)}")
        n = self._state.n
        k = len(qs)
        if max(qs) < n:  # every qubit inside the state: its marginal is the whole answer
            return dict(zip(_outcome_keys(k), self._state.probability_list(qs)))
        inside = [q for q in qs if q < n]
        p_inside = self._state.probabilities(inside) if inside else np.ones(1)
        # Outcome bits of qubits outside the state are 0: the outcomes with one set have probability 0,
        # the others read p_inside at the index their inside bits spell.
        values = np.zeros(1 << k)
        values[_inside_outcomes(k, tuple(j for j, q in enumerate(qs) if q < n))] = p_inside
        return dict(zip(_outcome_keys(k), values.tolist()))

    def get_state_vector(self):
        """The final amplitudes as a complex numpy array (index bit q is qubit q)."""
        return np.array(self._state.amplitudes())

    def get_qstate(self):
        return self.get_state_vector()


class _QVM:
    """Shared body of the v3 simulators."""

    def __init__(self):
        self._result = None

    def __repr__(self):
        return f"<{type(self).__name__}>"

    def run(self, prog, shots=1, model=None):
        """Simulate ``prog`` (exact state, ``shots`` sampled counts of its measurements)."""
        prog = _program(prog)
        if type(shots) is not int and (isinstance(shots, (bool, np.bool_)) or
                                       not isinstance(shots, (numbers.Integral, np.integer))):
            raise TypeError(f"shots should be an integer, got {shots!r}")
        if shots < 1:
            raise ValueError(f"shots should be at least 1, got {shots}")
        noise = None if model is None else _noise_of(model)
        n = max(prog.width(), 1)
        _check_width(n, noise)
        found, state = _sim.counts(prog._ops, n, int(shots), noise)
        self._result = QResult(state, found)
        return None

    def result(self):
        if self._result is None:
            raise ValueError("no program has run on this machine yet")
        return self._result

    def get_qstate(self):
        return self.result().get_state_vector()

    def expval_pauli_operator(self, prog, op, shots=1000, noise_model=None):
        return _expval(prog, op, noise_model)


class CPUQVM(_QVM):
    """Local state-vector simulator (density matrix under a noise model)."""


class GPUQVM(_QVM):
    """Local state-vector simulator (computes on the CPU in this stand-in)."""


def _expval(prog, op, model):
    prog = _program(prog)
    if not isinstance(op, _PauliOperatorBase):
        raise TypeError(f"expected a PauliOperator, got {op!r}")
    noise = _noise_of(model)
    terms = op.toHamiltonian()
    n = max(prog.width(), op.max_qubit() + 1, 1)
    _check_width(n, noise)
    state = _sim.simulate(prog._ops, n, noise)
    return _sim.expval(state, terms)


def expval_pauli_operator(prog, op, shots=1000, model=None, backend="CPU"):
    """<op> in the state ``prog`` prepares: exact (the noise model, if any, on a density matrix)."""
    if backend not in ("CPU", "GPU"):
        raise ValueError(f"backend should be 'CPU' or 'GPU', got {backend!r}")
    return _expval(prog, op, model)


# ---- state preparation and drawing --------------------------------------------------------------------


class Encode:
    """State-preparation circuits: ``amplitude_encode(qubits, values)``, then ``get_circuit()``."""

    def __init__(self):
        self._circuit = QWeave()

    def amplitude_encode(self, qubits, values):
        from _belmora_sim.stateprep import amplitude_encoding
        self._circuit = QWeave()
        self._circuit._append(amplitude_encoding(_ops.qubit_list(qubits), values))
        return self

    def get_circuit(self):
        return self._circuit


def draw_qprog(prog, mode="pic", filename=None):
    """Draw ``prog``: "pic" writes a PNG picture to ``filename``; "text" returns its text form."""
    from _belmora_sim.drawing import draw
    return draw(_program(prog), mode, filename)
