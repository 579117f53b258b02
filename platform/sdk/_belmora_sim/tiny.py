"""Noiseless runs of at most ``MAX_QUBITS`` qubits, advanced by the stand-in's native engine
(``_engine``) on a C array of amplitudes (index bit q is qubit q).

For 16 amplitudes or fewer a numpy or kernel call costs more than the arithmetic of a whole
program, so a program is advanced in one engine call: the common gates (uncontrolled one-qubit
table gates, CNOT and CZ) are read straight off their records, and every other operation through
its compact form (``tiny_form``, computed once and kept on the immutable operation). The final
amplitudes come back as a Python list, which ``TinyState`` holds.
"""

import numpy as np

from _belmora_sim import _engine
from _belmora_sim.ops import Measure

MAX_QUBITS = 4

# Instruction kinds of a compact form (the engine reads the same numbers).
CTRL = 1  # (CTRL, touched, q, cmask, m): the one-qubit block m = (m00, m01, m10, m11) under cmask
BLOCK = 2  # (BLOCK, touched, targets, ctrls, rows): a block on several qubits (rows: nested lists)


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
    """The instructions of a gate or matrix gate (kept on the operation by the engine)."""
    return from_steps(op.steps())


def run(ops, n):
    """The amplitudes (a list) of |0...0> after the gates of ``ops`` (measurements passed over)."""
    return _engine.run(ops, n, tiny_form, Measure)


def advance(a, n, forms):
    """The amplitude list ``a`` after the instruction tuples ``forms`` (one per operation): a new list."""
    return _engine.advance(a, n, forms)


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
        p = _engine.squares(self._list)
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
