"""Circuits written once as operation lists, run both as SDK-v2 programs and
as exact numpy state vectors (SDK qubit q is bit q of the amplitude index)."""

import numpy as np

_I2 = np.eye(2)


def _rot(axis, t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return {"RX": np.array([[c, -1j * s], [-1j * s, c]]),
            "RY": np.array([[c, -s], [s, c]]),
            "RZ": np.array([[np.exp(-0.5j * t), 0], [0, np.exp(0.5j * t)]])}[axis]


_FIXED = {"H": np.array([[1, 1], [1, -1]]) / np.sqrt(2), "X": np.array([[0, 1], [1, 0]])}


def _apply(state, mat, target, controls, n):
    psi = state.reshape([2] * n)  # axis n-1-q is qubit q
    out = psi.copy()
    idx = [slice(None)] * n
    for c in controls:
        idx[n - 1 - c] = 1
    sub = psi[tuple(idx)]
    # the target axis inside the sub-array
    axes_left = [a for a in range(n) if a not in [n - 1 - c for c in controls]]
    t_axis = axes_left.index(n - 1 - target)
    moved = np.moveaxis(sub, t_axis, 0)
    new = np.tensordot(mat, moved, axes=([1], [0]))
    out[tuple(idx)] = np.moveaxis(new, 0, t_axis)
    return out.reshape(-1)


def exact_state(ops, n):
    """``ops``: (name, target, angle or None, controls) tuples; "CNOT" is X on target under controls."""
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1
    for name, target, angle, controls in ops:
        mat = _FIXED["X" if name == "CNOT" else name] if angle is None else _rot(name, angle)
        state = _apply(state, mat, target, tuple(controls), n)
    return state


def exact_expectation(ops, n, observable):
    """<observable> for a dictionary of Pauli strings such as {"Z0 Z1": 0.5, "": 1.0}."""
    state = exact_state(ops, n)
    total = 0.0
    for key, coeff in observable.items():
        phi = state
        for part in key.split():
            letter, q = part[0], int(part[1:])
            mat = {"X": _FIXED["X"], "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}[letter]
            phi = _apply(phi, mat, q, (), n)
        total += coeff * float(np.real(np.vdot(state, phi)))
    return total


def exact_probabilities(ops, n, qubits):
    """Probabilities of the outcomes of ``qubits`` by index (bit j of the index is qubits[j])."""
    probs = np.abs(exact_state(ops, n)) ** 2
    out = np.zeros(2 ** len(qubits))
    for k, p in enumerate(probs):
        out[sum(((k >> q) & 1) << j for j, q in enumerate(qubits))] += p
    return out


def sdk_program(ops, qubits):
    """The same operations as a ``pybelmora.QProg`` on the machine's ``qubits``."""
    import pybelmora as pb

    prog = pb.QProg()
    for name, target, angle, controls in ops:
        if name == "CNOT":
            gate = pb.CNOT(qubits[controls[0]], qubits[target])
        elif angle is None:
            gate = getattr(pb, name)(qubits[target])
        else:
            gate = getattr(pb, name)(qubits[target], float(angle))
            if controls:
                gate = gate.control([qubits[c] for c in controls])
        prog << gate
    return prog


def finite_difference(f, values, eps=1e-6):
    """Central differences of the vector function ``f`` at ``values``: [outputs, len(values)]."""
    values = np.asarray(values, dtype=float)
    cols = []
    for i in range(values.size):
        up, down = values.copy(), values.copy()
        up[i] += eps
        down[i] -= eps
        cols.append((np.asarray(f(up)) - np.asarray(f(down))) / (2 * eps))
    return np.stack(cols, axis=-1)
