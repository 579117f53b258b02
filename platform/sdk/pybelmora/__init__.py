"""Stand-in for the vendor SDK, version 2: machines, programs and gates on
qubit handles, Pauli operators, VeltorIR conversion, noise and the cloud.

Computes with the shared engine ``_belmora_sim`` (the native core's kernels).
Amplitude index bit q is qubit q; a counts key has one character per measured
classical bit, the leftmost the highest-index bit.
"""

import enum
import math
import numbers

import numpy as np

from _belmora_sim import ops as _ops
from _belmora_sim import settings as _settings
from _belmora_sim import sim as _sim
from _belmora_sim import veltorir as _ir
from _belmora_sim.api import CircuitBase as _CircuitBase
from _belmora_sim.api import GateType
from _belmora_sim.api import PauliOperatorBase as _PauliOperatorBase
from _belmora_sim.cloud import CloudClient as _CloudClient
from _belmora_sim.cloud import CloudError, check_url as _check_url
from _belmora_sim.ops import MatrixGate as _MatrixGate
from _belmora_sim.ops import Measure as _Measure
from _belmora_sim.ops import (  # noqa: F401 (re-exported gate constructors)
    H, X, Y, Z, S, T, RX, RY, RZ, U1, U2, U3, CNOT, CZ, SWAP, CR,
)
from _belmora_sim.ops import qubit_index as _index
from _belmora_sim.stateprep import amplitude_encoding as _amplitude_encoding
from _belmora_sim.stateprep import state_preparation as _state_preparation
from _belmora_sim.tasks import TaskStatus as _TaskStatus

__all__ = [
    "CPUQVM", "GPUQVM", "NoiseQVM", "Vantry", "DunmoreMachine", "QEngineType", "init_quantum_machine",
    "destroy_quantum_machine", "Qubit", "CBit", "QProg", "QWeave", "H", "X", "Y", "Z", "S", "T", "RX", "RY",
    "RZ", "U1", "U2", "U3", "CNOT", "CZ", "SWAP", "CR", "Measure", "PauliOperator", "NoiseModel", "GateType",
    "convert_qprog_to_veltorir", "convert_veltorir_to_qprog", "hadamard_circuit", "amplitude_encode", "HHLAlg",
    "CloudError",
]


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
        return [complex(a) for a in self._last().amplitudes()]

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


class Vantry(_Machine):
    """Cloud machine: tasks go to the in-process cloud, or to the emulator
    when a URL is set (``set_vantry_url`` or the setting PYBELMORA_CLOUD_URL)."""

    TaskStatus = _TaskStatus

    def __init__(self):
        super().__init__()
        self._url = None
        self._client = None

    def __repr__(self):
        return f"<Vantry url={self._url or _settings.cloud_url()!r}>"

    def set_vantry_url(self, url):
        try:
            self._url = _check_url(url)
        except ValueError as err:
            raise CloudError(str(err)) from None

    def set_configure(self, max_qubits, max_cbits):
        try:
            super().set_configure(max_qubits, max_cbits)
        except (TypeError, ValueError) as err:
            raise CloudError(str(err)) from None

    def init_qvm(self, token=None, logged=False):
        """Log in with the API ``token``: a CloudError (never naming the token) when refused."""
        if token is None:
            raise CloudError("the cloud machine needs an API token")
        self._client = _CloudClient(token, self._url)
        self._finalized = False

    def _require_login(self):
        if self._client is None:
            raise CloudError("the cloud machine is not logged in: call init_qvm(token) first")
        return self._client

    def _text(self, item):
        if isinstance(item, str):
            return item
        prog = self._program(item)
        return _ir.write(prog._ops, self._width(prog), max(len(self._cbits), _ops.cbit_width(prog._ops)))

    def submit_batch_task(self, programs, shots=1000, chip_id="full_amplitude", pending_polls=0):
        """Submit programs (or VeltorIR texts) as one task; its id."""
        client = self._require_login()
        items = programs if isinstance(programs, (list, tuple)) else [programs]
        texts = [self._text(p) for p in items]
        return client.submit(texts, _shots(shots), chip_id, pending_polls)

    def query_batch_task_state_result(self, task_id):
        """(status value, [{outcome: probability}] per program in order, error text)."""
        status, results, error = self._require_login().query(task_id)
        probs = []
        for found in results:
            total = sum(found.values())
            probs.append({k: v / total for k, v in found.items()})
        return status, probs, error

    def run_with_configuration(self, prog, *args):
        shots = args[-1] if args else None
        task_id = self.submit_batch_task([prog], shots)
        while True:
            status, results, error = self._require_login().query(task_id)
            if status == _TaskStatus.FINISHED:
                return results[0]
            if status in (_TaskStatus.FAILED, _TaskStatus.CANCELLED):
                raise RuntimeError(f"cloud task {task_id} ended {_TaskStatus(status).name}: {error}")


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


# ---- VeltorIR ----------------------------------------------------------------------------------------


def convert_qprog_to_veltorir(prog, machine):
    """The program's VeltorIR text; a controlled gate as a CONTROL block around the plain gate."""
    if not isinstance(machine, _Machine):
        raise TypeError(f"expected a machine, got {machine!r}")
    prog = machine._program(prog)
    return _ir.write(prog._ops, machine._width(prog), max(len(machine._cbits), _ops.cbit_width(prog._ops)))


def convert_veltorir_to_qprog(text, machine=None):
    """A QProg holding the operations of a VeltorIR text."""
    parsed = _ir.parse(text)
    prog = QProg()
    prog._ops = list(parsed.ops)
    prog._min_width = parsed.n_qubits
    return prog


# ---- HHL -----------------------------------------------------------------------------------------------


class HHLAlg:
    """Linear-system circuit bound to a machine (see ``get_hhl_circuit``)."""

    def __init__(self, machine):
        if not isinstance(machine, _Machine):
            raise TypeError(f"HHLAlg needs a machine, got {machine!r}")
        self._machine = machine
        self._b = None
        self._ancilla = None

    def get_hhl_circuit(self, matrix, b, precision=0):
        """A circuit that loads b into the b-register and, in the runs in
        which the ancilla reads 1, leaves there x / |x| for the least-squares
        solution x = A^+ b restricted to the span of b (A given row by row as
        N^2 numbers, b as N numbers)."""
        a = np.asarray(matrix, dtype=np.complex128).reshape(-1)
        vec = np.asarray(b, dtype=np.complex128).reshape(-1)
        n = vec.size
        k = max(1, int(math.ceil(math.log2(n)))) if n > 1 else 1
        if n < 1 or a.size != n * n:
            raise ValueError(f"get_hhl_circuit needs N^2 matrix entries for N = {n} values of b, got {a.size}")
        a = a.reshape(n, n)
        x = np.linalg.pinv(a) @ vec
        norm_x, norm_b = np.linalg.norm(x), np.linalg.norm(vec)
        if norm_b == 0 or not np.isfinite(norm_x) or norm_x == 0:
            raise ValueError("get_hhl_circuit needs a right-hand side with a non-zero solution")
        if self._b is None:
            self._b = self._machine.qAlloc_many(k)
            self._ancilla = self._machine.qAlloc()
        qs = [q.addr for q in self._b]
        dim = 1 << k
        # Unitary on (ancilla, b-register): |0>|0..0> -> s |1>|x^> + c |0>|r>; then b loaded first.
        xh = np.zeros(dim, dtype=np.complex128)
        xh[:n] = x / norm_x
        s = math.sqrt(0.5)  # the ancilla reads 1 with probability one half
        column = np.concatenate([np.sqrt(1 - s * s) * _orthogonal_to(xh), s * xh])
        prep = _state_preparation(column, 2 * dim)
        circuit = QWeave()
        circuit.insert(_MatrixGate((self._ancilla.addr,) + tuple(reversed(qs)), prep))
        return circuit

    def get_qubit_for_b(self):
        if self._b is None:
            raise ValueError("call get_hhl_circuit first")
        return list(self._b)

    def get_ancillary_qubit(self):
        if self._ancilla is None:
            raise ValueError("call get_hhl_circuit first")
        return self._ancilla


def _orthogonal_to(v):
    """A unit vector orthogonal to the unit vector ``v`` (dimension at least 2)."""
    e = np.zeros_like(v)
    e[int(np.argmin(np.abs(v)))] = 1
    w = e - np.vdot(v, e) * v
    return w / np.linalg.norm(w)
