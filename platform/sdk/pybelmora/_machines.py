"""The local machines: allocation of qubit and bit handles, runs of
programs, the noisy machine's Kraus noise, and the machine factory."""

import enum
import numbers

import numpy as np

from _belmora_sim import settings as _settings
from _belmora_sim import sim as _sim
from _belmora_sim.api import CircuitBase as _CircuitBase
from _belmora_sim.api import GateType
from _belmora_sim.cloud import check_url as _check_url
from _belmora_sim.ops import qubit_index as _index

from pybelmora._programs import CBit, Qubit


# ---- noise ---------------------------------------------------------------------------------------


class NoiseModel(enum.Enum):
    """Kinds of one-qubit noise of ``NoiseQVM.set_noise_model``."""

    BITFLIP_KRAUS_OPERATOR = "bitflip"
    PHASE_FLIP_KRAUS_OPERATOR = "phaseflip"
    DEPOLARIZING_KRAUS_OPERATOR = "depolarizing"
    DAMPING_KRAUS_OPERATOR = "amplitude_damping"
    PHASE_DAMPING_KRAUS_OPERATOR = "phase_damping"


# ---- machines --------------------------------------------------------------------------------------


class QEngineType(enum.Enum):
    CPU = 0
    GPU = 1
    NOISE = 2


def _shots(value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"shots should be an integer, got {value!r}")
    if value < 1:
        raise ValueError(f"shots should be at least 1, got {value}")
    return int(value)


def _count(value, what):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{what} should be an integer, got {value!r}")
    if value < 0:
        raise ValueError(f"{what} should be non-negative, got {value}")
    return int(value)


class _Machine:
    """Local simulator: allocation of qubit and bit handles, runs of programs."""

    def __init__(self):
        self._max_qubits = _settings.max_qubits()
        self._max_cbits = 1 << 20
        self._qubits = []
        self._cbits = []
        self._state = None  # the simulator state the last run left
        self._noise = None
        self._finalized = False

    def __repr__(self):
        return f"<{type(self).__name__} with {len(self._qubits)} qubits>"

    # -- set-up --
    def init_qvm(self):
        self._finalized = False

    def initQVM(self, *args):  # noqa: N802
        return self.init_qvm(*args)

    def set_configure(self, max_qubits, max_cbits):
        self._max_qubits = _count(max_qubits, "max_qubits")
        self._max_cbits = _count(max_cbits, "max_cbits")

    def set_config(self, max_qubits, max_cbits):
        self.set_configure(max_qubits, max_cbits)

    def finalize(self):
        self._qubits, self._cbits, self._state = [], [], None
        self._finalized = True

    # -- allocation --
    def qAlloc_many(self, n):  # noqa: N802
        n = _count(n, "qubit count")
        taken = {q.addr for q in self._qubits}
        new, addr = [], 0
        while len(new) < n:
            if addr not in taken:
                new.append(Qubit(addr))
            addr += 1
        if new and new[-1].addr >= self._max_qubits:
            raise ValueError(f"cannot allocate {n} more qubits: the machine holds at most {self._max_qubits}")
        self._qubits.extend(new)
        return list(new)

    def qAlloc(self):  # noqa: N802
        return self.qAlloc_many(1)[0]

    def cAlloc_many(self, n):  # noqa: N802
        n = _count(n, "classical bit count")
        start = max((c.addr for c in self._cbits), default=-1) + 1
        if start + n > self._max_cbits:
            raise ValueError(f"cannot allocate {n} more classical bits: the machine holds at most {self._max_cbits}")
        new = [CBit(start + i) for i in range(n)]
        self._cbits.extend(new)
        return list(new)

    def cAlloc(self):  # noqa: N802
        return self.cAlloc_many(1)[0]

    def get_allocate_qubits(self):
        return list(self._qubits)

    def get_allocate_cbits(self):
        return list(self._cbits)

    def allocate_qubit_through_phy_address(self, addr):
        addr = _index(addr, "physical address")
        for q in self._qubits:
            if q.addr == addr:
                return q
        if addr >= self._max_qubits:
            raise ValueError(f"physical address {addr} is beyond the machine's {self._max_qubits} qubits")
        q = Qubit(addr)
        self._qubits.append(q)
        return q

    # -- runs --
    def _width(self, prog):
        return max(len(self._qubits), max((q.addr for q in self._qubits), default=-1) + 1, prog.width())

    def _program(self, prog):
        if not isinstance(prog, _CircuitBase):
            raise TypeError(f"expected a QProg or QWeave, got {prog!r}")
        return prog

    def _check_width(self, n):
        limit = _settings.max_qubits()
        if n > limit:
            raise ValueError(f"the run needs {n} qubits, more than the simulator's limit {limit} "
                             f"(setting {_settings.MAX_QUBITS_ENV})")

    def run_with_configuration(self, prog, *args):
        """``(prog, shots)`` or ``(prog, cbits, shots)``: counts of the measured bits."""
        if len(args) == 1:
            shots = args[0]
        elif len(args) == 2:
            if not isinstance(args[0], (list, tuple)):
                raise TypeError(f"the classical bits should be a list, got {args[0]!r}")
            shots = args[1]
        else:
            raise TypeError("run_with_configuration takes (prog, shots) or (prog, cbits, shots)")
        prog = self._program(prog)
        shots = _shots(shots)
        n = self._width(prog)
        self._check_width(n)
        found, state = _sim.counts(prog._ops, n, shots, self._noise)
        self._state = state
        return found

    def directly_run(self, prog):
        """One shot, measurements sampled where they stand (collapsing the
        state): {"c0": value, ...} for the measured bits; the state is kept."""
        prog = self._program(prog)
        n = self._width(prog)
        self._check_width(n)
        state, bits = _sim.run_once(prog._ops, n, self._noise)
        self._state = state
        return {f"c{c}": v for c, v in sorted(bits.items())}

    def _last(self):
        if self._state is None:
            raise ValueError("no program has run on this machine yet")
        return self._state

    def get_qstate(self):
        """The amplitudes the last run left, a list of complex numbers (index bit q is qubit q)."""
        return self._last().amplitudes().tolist()

    def get_prob_dict(self, qubit):
        """{"0": p0, "1": p1} of one qubit in the state the last run left."""
        q = _index(qubit)
        state = self._last()
        if q >= state.n:
            return {"0": 1.0, "1": 0.0}
        p = state.probabilities([q])
        return {"0": float(p[0]), "1": float(p[1])}


class CPUQVM(_Machine):
    """Local state-vector simulator."""


class GPUQVM(_Machine):
    """Local state-vector simulator (computes on the CPU in this stand-in)."""


class NoiseQVM(_Machine):
    """Local density-matrix simulator with Kraus noise after matching gates
    (at most the setting PYBELMORA_NOISE_MAX_QUBITS qubits, default 12)."""

    def __init__(self):
        super().__init__()
        self._noise = _sim.NoiseRules()

    def set_noise_model(self, kind, gate_type, p, pairs=None):
        """Kraus noise ``kind`` with parameter ``p`` after every ``gate_type``
        gate, on each qubit it touches; ``pairs`` limits it to gates on the
        listed qubit lists."""
        if not isinstance(kind, NoiseModel):
            raise TypeError(f"kind should be a NoiseModel member, got {kind!r}")
        if not isinstance(gate_type, GateType):
            raise TypeError(f"gate_type should be a GateType member, got {gate_type!r}")
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, (numbers.Real, np.number)):
            raise TypeError(f"the noise probability should be a real number, got {p!r}")
        kraus = _sim.kraus_operators(kind.value, p)
        sets = None
        if pairs is not None:
            sets = [tuple(_index(q) for q in (s if isinstance(s, (list, tuple)) else [s])) for s in pairs]
        self._noise.add(kraus, [gate_type.value], sets)

    def _check_width(self, n):
        limit = _settings.noise_max_qubits()
        if n > limit:
            raise ValueError(f"a noisy run simulates at most {limit} qubits (setting "
                             f"{_settings.NOISE_MAX_QUBITS_ENV}), this one needs {n}")


class DunmoreMachine(_Machine):
    """Operating-system machine: records its endpoint and computes in-process."""

    def __init__(self):
        super().__init__()
        self.endpoint = None

    def init_qvm(self, hostname=None, flag=True):
        if hostname is not None:
            self.endpoint = _check_url(hostname)
        super().init_qvm()


def init_quantum_machine(engine_type=QEngineType.CPU):
    """A new initialised machine of ``engine_type``."""
    cls = {QEngineType.CPU: CPUQVM, QEngineType.GPU: GPUQVM, QEngineType.NOISE: NoiseQVM}.get(engine_type)
    if cls is None:
        raise ValueError(f"unknown machine type {engine_type!r}")
    machine = cls()
    machine.init_qvm()
    return machine


def destroy_quantum_machine(machine):
    if not isinstance(machine, _Machine):
        raise TypeError(f"expected a machine, got {machine!r}")
    machine.finalize()
