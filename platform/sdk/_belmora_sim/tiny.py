"""Noiseless runs of at most ``MAX_QUBITS`` qubits as plain Python complex
arithmetic on a list of amplitudes (index bit q is qubit q).

For 16 amplitudes or fewer a numpy or kernel call costs more than the
arithmetic, so a program is advanced here in one pass with no numpy call:
each operation carries a compact form (``tiny_form``, computed once and kept
on the immutable gate), one-qubit gates wait on their qubit and multiply into
one 2x2 block until an operation touching that qubit comes, and every block is
applied as the few scalar updates it amounts to (a swap for X, a product for a
diagonal).
"""

import cmath
import itertools
import math

import numpy as np

MAX_QUBITS = 4

_S2 = 1 / math.sqrt(2)

# Instruction kinds of a compact form.
ONE = 0  # (ONE, q, m): uncontrolled one-qubit block m = (m00, m01, m10, m11)
CTRL = 1  # (CTRL, touched, q, cmask, m): a one-qubit block under the controls of cmask
BLOCK = 2  # (BLOCK, touched, targets, ctrls, rows): a block on several qubits (rows: nested lists)


# Blocks are row-major 4-tuples of Python numbers; real entries stay floats (cheaper to make and
# to multiply).
def _rx(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return (c, -1j * s, -1j * s, c)


def _ry(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return (c, -s, s, c)


def _rz(t):
    e = complex(math.cos(t / 2), -math.sin(t / 2))
    return (e, 0.0, 0.0, e.conjugate())


def _u1(t):
    return (1.0, 0.0, 0.0, complex(math.cos(t), math.sin(t)))


def _u2(phi, lam):
    return (_S2, -cmath.exp(1j * lam) * _S2, cmath.exp(1j * phi) * _S2, cmath.exp(1j * (phi + lam)) * _S2)


def _u3(theta, phi, lam):
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return (c, -cmath.exp(1j * lam) * s, cmath.exp(1j * phi) * s, cmath.exp(1j * (phi + lam)) * c)


_X = (0.0, 1.0, 1.0, 0.0)
_Z = (1.0, 0.0, 0.0, -1.0)
# One-qubit table gates done here without numpy (each must equal the gate table's block):
# a fixed block or a function of the angles.
_ONE_QUBIT = {
    "I": (1.0, 0.0, 0.0, 1.0), "H": (_S2, _S2, _S2, -_S2), "X": _X, "Y": (0.0, -1j, 1j, 0.0), "Z": _Z,
    "S": (1.0, 0.0, 0.0, 1j), "T": (1.0, 0.0, 0.0, cmath.exp(0.25j * math.pi)),
    "RX": _rx, "RY": _ry, "RZ": _rz, "U1": _u1, "P": _u1, "PHASESHIFT": _u1, "U2": _u2, "U3": _u3,
}
# Two-qubit table gates: the block on the second qubit under the first.
_CONTROLLED = {"CNOT": _X, "CX": _X, "CZ": _Z}


def _mul(a, b):
    """The 2x2 product a @ b of row-major 4-tuples."""
    a00, a01, a10, a11 = a
    b00, b01, b10, b11 = b
    return (a00 * b00 + a01 * b10, a00 * b01 + a01 * b11, a10 * b00 + a11 * b10, a10 * b01 + a11 * b11)


def from_steps(steps):
    """Instructions of general kernel steps (numpy blocks)."""
    out = []
    for block, targets, ctrls in steps:
        touched = tuple(targets) + tuple(ctrls)
        if len(targets) == 1:
            out.append((CTRL, touched, targets[0], sum(1 << c for c in ctrls), tuple(block.reshape(-1).tolist())))
        else:
            out.append((BLOCK, touched, tuple(targets), tuple(ctrls), block.tolist()))
    return tuple(out)


def tiny_form(op):
    """The instructions of a gate or matrix gate (kept on the operation by the caller)."""
    name = getattr(op, "params", None) is not None and op.name
    if name and not op.controls:
        if name in _ONE_QUBIT:
            m = _ONE_QUBIT[name]
            if type(m) is not tuple:
                m = m(*op.params)
            if op.adjoint:
                m = (m[0].conjugate(), m[2].conjugate(), m[1].conjugate(), m[3].conjugate())
            return ((ONE, op.qubits[0], m),)
        elif name in _CONTROLLED:  # its own inverse
            c, t = op.qubits
            return ((CTRL, (t, c), t, 1 << c, _CONTROLLED[name]),)
    return from_steps(op.steps())


_PAIRS = {}


def _pairs(n, q, cmask):
    """(i, i | 2**q) over the indices i with bit q clear and every bit of cmask set."""
    key = (n, q, cmask)
    pairs = _PAIRS.get(key)
    if pairs is None:
        bit = 1 << q
        pairs = _PAIRS[key] = tuple((i, i | bit) for i in range(1 << n) if not i & bit and i & cmask == cmask)
    return pairs


_FREE = {}


def _free_pairs(n):
    """``_pairs(n, q, 0)`` of every qubit q."""
    free = _FREE.get(n)
    if free is None:
        free = _FREE[n] = [_pairs(n, q, 0) for q in range(n)]
    return free


_GROUPS = {}


def _groups(n, targets, ctrls):
    """Per group, the 2**k amplitude indices a block on ``targets`` (targets[0] the most
    significant) acts on, the controls all 1."""
    key = (n, targets, ctrls)
    groups = _GROUPS.get(key)
    if groups is None:
        k = len(targets)
        offsets = [sum(1 << t for j, t in enumerate(targets) if (r >> (k - 1 - j)) & 1) for r in range(1 << k)]
        tmask = sum(1 << t for t in targets)
        cmask = sum(1 << c for c in ctrls)
        groups = _GROUPS[key] = tuple(tuple(i | o for o in offsets) for i in range(1 << n)
                                      if not i & tmask and i & cmask == cmask)
    return groups


def _apply_one(a, pairs, m):
    m00, m01, m10, m11 = m
    if m01 == 0 and m10 == 0:
        if m00 == 1:
            for _, j in pairs:
                a[j] *= m11
        else:
            for i, j in pairs:
                a[i] *= m00
                a[j] *= m11
    elif m00 == 0 and m11 == 0 and m01 == 1 and m10 == 1:
        for i, j in pairs:
            a[i], a[j] = a[j], a[i]
    else:
        for i, j in pairs:
            x, y = a[i], a[j]
            a[i] = m00 * x + m01 * y
            a[j] = m10 * x + m11 * y


def _apply_block(a, groups, rows):
    for idx in groups:
        v = [a[i] for i in idx]
        for i, row in zip(idx, rows):
            a[i] = sum(r * x for r, x in zip(row, v))


def advance(a, n, forms):
    """Apply the instruction tuples ``forms`` (one per operation) to the amplitude list ``a`` in place."""
    pending = [None] * n
    free = _free_pairs(n)
    for form in forms:
        _advance_form(a, n, form, pending, free)
    for q, waiting in enumerate(pending):
        if waiting is not None:
            _apply_one(a, free[q], waiting)


def _advance_form(a, n, form, pending, free):
    for ins in form:
        if ins[0] == ONE:
            q = ins[1]
            waiting = pending[q]
            pending[q] = ins[2] if waiting is None else _mul(ins[2], waiting)
            continue
        for q in ins[1]:
            waiting = pending[q]
            if waiting is not None:
                _apply_one(a, free[q], waiting)
                pending[q] = None
        if ins[0] == CTRL:
            _apply_one(a, _pairs(n, ins[2], ins[3]), ins[4])
        else:
            _apply_block(a, _groups(n, ins[2], ins[3]), ins[4])


def run(ops, n):
    """The amplitudes (a list) of |0...0> after the gates of ``ops`` (no measurement among them).

    Until the first operation on several qubits the state is a product state: each qubit's
    two amplitudes are advanced alone, and their products make the list then. After it,
    one-qubit blocks wait on their qubit and multiply into one block until an operation
    touching that qubit comes. The common gates (uncontrolled one-qubit table gates, CNOT
    and CZ) are read straight off their records; any other operation goes through its
    compact form, kept on it."""
    one_qubit = _ONE_QUBIT
    factors = [(1.0, 0.0)] * n
    rest = iter(ops)
    first = None
    for op in rest:
        m = one_qubit.get(op.name)
        if m is None or op.controls or op.adjoint:
            first = op
            break
        if type(m) is not tuple:
            m = m(*op.params)
        q = op.qubits[0]
        x, y = factors[q]
        factors[q] = (m[0] * x + m[1] * y, m[2] * x + m[3] * y)
    a = [1.0]
    for x, y in factors:  # qubit q is bit q: its factor doubles the list as the high half
        a = [v * x for v in a] + [v * y for v in a]
    if first is None:
        return a
    pending = [None] * n
    free = _free_pairs(n)
    controlled, mul, apply_one = _CONTROLLED, _mul, _apply_one
    for op in itertools.chain((first,), rest):
        if not op.controls and not op.adjoint:
            name = op.name
            m = one_qubit.get(name)
            if m is not None:
                if type(m) is not tuple:
                    m = m(*op.params)
                q = op.qubits[0]
                waiting = pending[q]
                pending[q] = m if waiting is None else mul(m, waiting)
                continue
            m = controlled.get(name)
            if m is not None:
                c, t = op.qubits
                waiting = pending[c]
                if waiting is not None:
                    apply_one(a, free[c], waiting)
                    pending[c] = None
                waiting = pending[t]
                if waiting is not None:
                    apply_one(a, free[t], waiting)
                    pending[t] = None
                apply_one(a, _pairs(n, t, 1 << c), m)
                continue
        form = op._tiny
        if form is None:
            form = op._tiny = tiny_form(op)
        _advance_form(a, n, form, pending, free)
    for q, waiting in enumerate(pending):
        if waiting is not None:
            apply_one(a, free[q], waiting)
    return a


class TinyState:
    """A pure state held as a Python list of amplitudes; the numpy forms are made when asked."""

    __slots__ = ("n", "_list", "_amps")

    def __init__(self, n, amplitudes):
        self.n, self._list, self._amps = n, amplitudes, None

    def amplitudes(self):
        """The amplitudes as a flat numpy array (index bit q is qubit q)."""
        if self._amps is None:
            self._amps = np.array(self._list, dtype=np.complex128)
        return self._amps

    def rows(self):
        return self.amplitudes().reshape(1, -1)

    def probability_list(self, qubits):
        """Probabilities over ``qubits`` as a list indexed by k, bit j of k the outcome of qubits[j]."""
        p = [x.real * x.real + x.imag * x.imag for x in self._list]
        qubits = tuple(qubits)
        if qubits == _NATURAL[self.n]:
            return p
        out = [0.0] * (1 << len(qubits))
        for i, k in enumerate(_outcome_of(self.n, qubits)):
            out[k] += p[i]
        return out

    def probabilities(self, qubits=None):
        return np.array(self.probability_list(list(range(self.n)) if qubits is None else list(qubits)))

    def expval_term(self, term):
        """<P> of one Pauli product given as {qubit: letter} (identity: 1)."""
        if not term:
            return 1.0
        flip = zmask = n_y = 0
        for q, letter in term.items():
            if letter in "XY":
                flip |= 1 << q
            if letter in "YZ":
                zmask |= 1 << q
            n_y += letter == "Y"
        # P|i> = i^n_y (-1)^(bits of i in zmask) |i ^ flip>: Y = iXZ, Z acting first.
        a = self._list
        total = 0j
        for i, x in enumerate(a):
            v = a[i ^ flip].conjugate() * x
            total += -v if bin(i & zmask).count("1") & 1 else v
        return float((total * 1j ** n_y).real)


_NATURAL = [tuple(range(n)) for n in range(MAX_QUBITS + 1)]
_OUTCOMES = {}


def _outcome_of(n, qubits):
    """For every amplitude index, the outcome index over ``qubits`` (bit j for qubits[j])."""
    key = (n, qubits)
    table = _OUTCOMES.get(key)
    if table is None:
        table = _OUTCOMES[key] = tuple(sum(((i >> q) & 1) << j for j, q in enumerate(qubits))
                                       for i in range(1 << n))
    return table
