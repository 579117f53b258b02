"""Step rewriting before a state-vector run: a diagonal step between two equal
CNOTs whose target it touches is one diagonal on its qubits and the CNOT's
control.

CNOT(c, t) D CNOT(c, t) is diagonal: on a basis state with c = 1 it reads D's
entry with t flipped. A Pauli-Z product exp(-i a Z_i Z_j ...) is written as a
CNOT ladder around one RZ, so such a ladder becomes one diagonal instead of
three passes (or more) over the state per term, and neighbouring diagonals
can then be merged by the kernels. The entries are D's own values, moved, so
the result is the same up to the rounding of the merged products.
"""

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


def _conjugate(d, qubits, control, target):
    """CNOT(control, target) diag(d) CNOT(control, target) as (entries, qubits);
    ``qubits[0]`` is the most significant bit of the entry index."""
    if len(qubits) == 1:  # a Z rotation between CNOTs: a ZZ rotation
        a, b = d
        return (a, b, b, a), (control,) + qubits
    k = len(qubits)
    table = np.asarray(d).reshape((2,) * k)
    flip_axis = qubits.index(target)
    if control in qubits:
        c_axis = qubits.index(control)
        out = table.copy()
        on = [slice(None)] * k
        on[c_axis] = 1
        on = tuple(on)
        out[on] = np.flip(table, flip_axis)[on]
        return out.reshape(-1), qubits
    # The control becomes the new most significant qubit: off, D; on, D with target flipped.
    return np.concatenate((table.reshape(-1), np.flip(table, flip_axis).reshape(-1))), (control,) + qubits


def fuse_cnot_diagonals(steps):
    """``steps`` ((block, targets, controls), SDK qubits, application order)
    with every CNOT-conjugated diagonal folded into one diagonal step; a new
    list, the given blocks untouched."""
    out = []
    diagonals = []  # per step of ``out``: its diagonal when known to be one, False when known not to be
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
                    d = diagonals[-1] = _diagonal(out[-1][0])
                    if d is None:
                        d = diagonals[-1] = False
                if d is not False:
                    entries, qubits = _conjugate(d, tuple(mid_targets), control, target)
                    del out[-2:], diagonals[-2:]
                    out.append((np.diag(entries), qubits, ()))
                    diagonals.append(entries)
                    continue
        out.append(step)
        diagonals.append(None)
    return out
