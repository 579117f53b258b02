"""Step rewriting before a state-vector run: a diagonal step between two equal
CNOTs whose target it touches is one diagonal on its qubits and the CNOT's
control.

CNOT(c, t) D CNOT(c, t) is diagonal: on a basis state with c = 1 it reads D's
entry with t flipped. A Pauli-Z product exp(-i a Z_i Z_j ...) is written as a
CNOT ladder around one RZ, so such a ladder becomes one diagonal instead of
three passes (or more) over the state per term. Folded diagonals in a row
are merged here while they stay on ``MAX_WIRES`` qubits: the kernels merge
only diagonals that arrive next to each other, and the one-qubit gates they
hold back come out between a cost layer's terms. The entries are D's own
values, moved or multiplied, so the result is the same up to the rounding of
the merged products.
"""

import functools

import numpy as np

from _belmora_sim.gates import X as _X

# A fused diagonal stays on at most this many qubits (2**4 entries).
MAX_WIRES = 4


def _diagonal(block):
    """The diagonal of a square ``block`` if every other entry is 0, else None."""
    if block.shape == (2, 2):  # the common middle (an RZ, a phase): no array work
        a, b, c, d = block.ravel().tolist()
        return (a, d) if b == 0 and c == 0 else None
    d = block.diagonal()
    if np.count_nonzero(block) != np.count_nonzero(d):
        return None
    return d


def _bits(y, qubits):
    """Qubit -> bit of the index ``y`` over ``qubits`` (``qubits[0]`` the most significant)."""
    k = len(qubits)
    return {q: (y >> (k - 1 - p)) & 1 for p, q in enumerate(qubits)}


def _index(bits, qubits):
    k = 0
    for q in qubits:
        k = (k << 1) | bits[q]
    return k


@functools.lru_cache(maxsize=4096)
def _conjugation_map(qubits, control, target):
    """(qubits after, source entry of each entry): CNOT(control, target) D CNOT(control, target)
    reads D's entry with the target flipped where the control is 1."""
    after = qubits if control in qubits else (control,) + qubits
    sources = []
    for y in range(1 << len(after)):
        bits = _bits(y, after)
        if bits[control]:
            bits[target] ^= 1
        sources.append(_index(bits, qubits))
    return after, tuple(sources)


@functools.lru_cache(maxsize=4096)
def _merge_map(first, second):
    """(union of the qubits, entry of each diagonal for every entry of the union), or None when
    the union is too wide."""
    union = first + tuple(q for q in second if q not in first)
    if len(union) > MAX_WIRES:
        return None
    pairs = []
    for y in range(1 << len(union)):
        bits = _bits(y, union)
        pairs.append((_index(bits, first), _index(bits, second)))
    return union, tuple(pairs)


def _conjugate(d, qubits, control, target):
    """CNOT(control, target) diag(d) CNOT(control, target) as (entries, qubits)."""
    after, sources = _conjugation_map(qubits, control, target)
    return [d[i] for i in sources], after


def _merge(d_first, first, d_second, second):
    """The diagonals ``d_first`` on ``first`` then ``d_second`` on ``second`` as
    one (entries, qubits), or None when their qubits are too many."""
    found = _merge_map(tuple(first), tuple(second))
    if found is None:
        return None
    union, pairs = found
    return [d_first[i] * d_second[j] for i, j in pairs], union


def fuse_cnot_diagonals(steps):
    """``steps`` ((block, targets, controls), SDK qubits, application order)
    with every CNOT-conjugated diagonal folded into one diagonal step, and
    such folded diagonals in a row merged while they stay on few qubits; a
    new list, the given blocks untouched."""
    out = []
    diagonals = []  # per step of ``out``: its entries when known to be diagonal, False when known not to be
    for step in steps:
        block, targets, ctrls = step
        if (block is _X and len(ctrls) == 1 and len(out) >= 2 and out[-2][0] is _X
                and out[-2][1] == targets and out[-2][2] == ctrls):
            _, mid_targets, mid_ctrls = out[-1]
            target, control = targets[0], ctrls[0]
            if (not mid_ctrls and target in mid_targets
                    and len(mid_targets) + (control not in mid_targets) <= MAX_WIRES):
                d = diagonals[-1]
                if d is None:
                    d = _diagonal(out[-1][0])
                    diagonals[-1] = False if d is None else d
                if d is not None and d is not False:
                    entries, qubits = _conjugate(d, tuple(mid_targets), control, target)
                    del out[-2:], diagonals[-2:]
                    if out and diagonals[-1] is not None and diagonals[-1] is not False and not out[-1][2]:
                        merged = _merge(diagonals[-1], out[-1][1], entries, qubits)
                        if merged is not None:
                            entries, qubits = merged
                            del out[-1], diagonals[-1]
                    out.append((None, qubits, ()))  # its block is made once no later fold can take it
                    diagonals.append(entries)
                    continue
        out.append(step)
        diagonals.append(None)
    return [(np.diag(d) if block is None else block, targets, ctrls)
            for (block, targets, ctrls), d in zip(out, diagonals)]
