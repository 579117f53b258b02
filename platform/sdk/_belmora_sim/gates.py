"""Host gate table: numpy complex128 matrices of every gate name the stand-in
knows, and the expansion of a gate into kernel steps.

Conventions: in a matrix the first listed qubit is the most significant bit
of the row and column index. A controlled gate is stored as its target block
plus a count of leading control qubits, so the simulators can hand the block
and the controls to the state-vector kernels instead of a larger matrix.
"""

import math

import numpy as np

_S2 = 1 / math.sqrt(2)


def _c(x):
    return np.asarray(x, dtype=np.complex128)


def _rx(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return _c([[c, -1j * s], [-1j * s, c]])


def _ry(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return _c([[c, -s], [s, c]])


def _rz(t):
    e = complex(math.cos(t / 2), -math.sin(t / 2))
    return _c([[e, 0], [0, e.conjugate()]])


def _phase(t):
    return _c([[1, 0], [0, complex(math.cos(t), math.sin(t))]])


def _expi(t):
    return complex(math.cos(t), math.sin(t))


def _u2(phi, lam):
    return _c([[1, -_expi(lam)], [_expi(phi), _expi(phi + lam)]]) * _S2


def _u3(theta, phi, lam):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return _c([[c, -_expi(lam) * s], [_expi(phi) * s, _expi(phi + lam) * c]])


def _rot(phi, theta, omega):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    es, ed = _expi((phi + omega) / 2), _expi((phi - omega) / 2)
    return _c([[es.conjugate() * c, -ed * s], [ed.conjugate() * s, es * c]])


def _pauli_rot2(t, kind):
    c, s = math.cos(t / 2), math.sin(t / 2)
    js = -1j * s
    if kind == "XX":
        return _c([[c, 0, 0, js], [0, c, js, 0], [0, js, c, 0], [js, 0, 0, c]])
    if kind == "YY":
        return _c([[c, 0, 0, 1j * s], [0, c, js, 0], [0, js, c, 0], [1j * s, 0, 0, c]])
    if kind == "ZZ":
        e = _expi(-t / 2)
        return np.diag(_c([e, e.conjugate(), e.conjugate(), e]))
    # ZX
    return _c([[c, js, 0, 0], [js, c, 0, 0], [0, 0, c, 1j * s], [0, 0, 1j * s, c]])


def _isingxy(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return _c([[1, 0, 0, 0], [0, c, 1j * s, 0], [0, 1j * s, c, 0], [0, 0, 0, 1]])


def _single_excitation(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return _c([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]])


def _double_excitation(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    m = np.eye(16, dtype=np.complex128)
    m[3, 3], m[3, 12], m[12, 3], m[12, 12] = c, -s, s, c
    return m


def _multirz(t, n):
    index = np.arange(2**n)
    parity = np.zeros(2**n, dtype=np.int64)
    for q in range(n):
        parity ^= (index >> q) & 1
    return np.diag(np.exp(-0.5j * t * (1 - 2 * parity)))


I2 = np.eye(2, dtype=np.complex128)
X = _c([[0, 1], [1, 0]])
Y = _c([[0, -1j], [1j, 0]])
Z = _c([[1, 0], [0, -1]])
H = _c([[_S2, _S2], [_S2, -_S2]])
S = _c([[1, 0], [0, 1j]])
T = _c([[1, 0], [0, _expi(math.pi / 4)]])
SWAP = _c([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])
ISWAP = _c([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])
PAULI = {"X": X, "Y": Y, "Z": Z, "I": I2}


class GateDef:
    """One gate name: ``wires`` (None: any count of at least ``min_wires``),
    ``params`` angles, ``controls`` leading control qubits (-1: all but the
    last), and ``block(angles, n_targets)`` the matrix on the target qubits."""

    __slots__ = ("name", "wires", "min_wires", "params", "controls", "block")

    def __init__(self, name, wires, params, controls, block, min_wires=1):
        self.name, self.wires, self.params, self.controls = name, wires, params, controls
        self.block, self.min_wires = block, min_wires


def _fixed(m):
    return lambda a, n: m


GATES = {}


def _add(names, wires, params, controls, block, min_wires=1):
    for name in names:
        GATES[name] = GateDef(name, wires, params, controls, block, min_wires)


_add(("I",), 1, 0, 0, _fixed(I2))
_add(("H",), 1, 0, 0, _fixed(H))
_add(("X",), 1, 0, 0, _fixed(X))
_add(("Y",), 1, 0, 0, _fixed(Y))
_add(("Z",), 1, 0, 0, _fixed(Z))
_add(("S",), 1, 0, 0, _fixed(S))
_add(("T",), 1, 0, 0, _fixed(T))
_add(("SDG",), 1, 0, 0, _fixed(S.conj()))
_add(("TDG",), 1, 0, 0, _fixed(T.conj()))
_add(("X1",), 1, 0, 0, _fixed(_rx(math.pi / 2)))
_add(("Y1",), 1, 0, 0, _fixed(_ry(math.pi / 2)))
_add(("Z1",), 1, 0, 0, _fixed(_rz(math.pi / 2)))
_add(("RX",), 1, 1, 0, lambda a, n: _rx(a[0]))
_add(("RY",), 1, 1, 0, lambda a, n: _ry(a[0]))
_add(("RZ",), 1, 1, 0, lambda a, n: _rz(a[0]))
_add(("U1", "P", "PHASESHIFT"), 1, 1, 0, lambda a, n: _phase(a[0]))
_add(("U2",), 1, 2, 0, lambda a, n: _u2(*a))
_add(("U3",), 1, 3, 0, lambda a, n: _u3(*a))
_add(("ROT",), 1, 3, 0, lambda a, n: _rot(*a))
_add(("CNOT", "CX"), 2, 0, 1, _fixed(X))
_add(("CY",), 2, 0, 1, _fixed(Y))
_add(("CZ",), 2, 0, 1, _fixed(Z))
_add(("CH",), 2, 0, 1, _fixed(H))
_add(("CRX",), 2, 1, 1, lambda a, n: _rx(a[0]))
_add(("CRY",), 2, 1, 1, lambda a, n: _ry(a[0]))
_add(("CRZ",), 2, 1, 1, lambda a, n: _rz(a[0]))
_add(("CR", "CU1"), 2, 1, 1, lambda a, n: _phase(a[0]))
_add(("CROT",), 2, 3, 1, lambda a, n: _rot(*a))
_add(("SWAP",), 2, 0, 0, _fixed(SWAP))
_add(("ISWAP",), 2, 0, 0, _fixed(ISWAP))
_add(("RXX", "ISINGXX"), 2, 1, 0, lambda a, n: _pauli_rot2(a[0], "XX"))
_add(("RYY", "ISINGYY"), 2, 1, 0, lambda a, n: _pauli_rot2(a[0], "YY"))
_add(("RZZ", "ISINGZZ"), 2, 1, 0, lambda a, n: _pauli_rot2(a[0], "ZZ"))
_add(("RZX",), 2, 1, 0, lambda a, n: _pauli_rot2(a[0], "ZX"))
_add(("ISINGXY",), 2, 1, 0, lambda a, n: _isingxy(a[0]))
_add(("SINGLEEXCITATION",), 2, 1, 0, lambda a, n: _single_excitation(a[0]))
_add(("DOUBLEEXCITATION",), 4, 1, 0, lambda a, n: _double_excitation(a[0]))
_add(("TOFFOLI", "CCX"), 3, 0, 2, _fixed(X))
_add(("CSWAP",), 3, 0, 1, _fixed(SWAP))
_add(("CCZ",), 3, 0, 2, _fixed(Z))
_add(("MULTIRZ",), None, 1, 0, lambda a, n: _multirz(a[0], n))
_add(("CONTROLLEDPHASESHIFT",), None, 1, -1, lambda a, n: _phase(a[0]), min_wires=2)
_add(("MULTI_CONTROL_RZ",), None, 1, -1, lambda a, n: _rz(a[0]), min_wires=2)
# RING_CNOT expands into CNOT(w[i], w[(i + 1) % n]); on two wires a single CNOT.
_add(("RING_CNOT",), None, 0, 0, None, min_wires=2)


def check_arity(name, qubits, params):
    """ValueError unless ``name`` is known and takes this many qubits and angles."""
    gate = GATES.get(name)
    if gate is None:
        raise ValueError(f"unknown gate {name!r}")
    if gate.wires is not None and len(qubits) != gate.wires:
        raise ValueError(f"gate {name} acts on {gate.wires} qubits, got {len(qubits)}: {list(qubits)}")
    if gate.wires is None and len(qubits) < gate.min_wires:
        raise ValueError(f"gate {name} needs at least {gate.min_wires} qubits, got {list(qubits)}")
    if len(params) != gate.params:
        raise ValueError(f"gate {name} takes {gate.params} angles, got {len(params)}: {list(params)}")
    return gate


def kernel_steps(name, qubits, params, dagger=False, controls=()):
    """The gate as kernel steps (block matrix, target qubits, control qubits),
    in application order; ``controls`` are added to every step."""
    gate = GATES[name]
    qubits = tuple(qubits)
    if gate.controls == 0 and gate.wires is not None and not dagger and not controls:
        return [(gate.block(params, len(qubits)), qubits, ())]
    if name == "RING_CNOT":
        n = len(qubits)
        steps = [(X, (qubits[(i + 1) % n],), (qubits[i],) + tuple(controls)) for i in range(n if n > 2 else 1)]
    else:
        k = len(qubits) - 1 if gate.controls < 0 else gate.controls
        block = gate.block(params, len(qubits) - k)
        steps = [(block, qubits[k:], qubits[:k] + tuple(controls))]
    if dagger:
        steps = [(m.conj().T, t, c) for m, t, c in reversed(steps)]
    return steps
