"""Simulators: a state vector and a density matrix, both complex128 and
advanced with the native core's state-vector kernels, except a state vector
of at most ``HOST_MAX_QUBITS`` qubits: it stays a numpy array advanced on the
host (for so few amplitudes a kernel call costs more than the arithmetic),
and a noiseless run of at most ``tiny.MAX_QUBITS`` qubits, which ``tiny``
advances in the stand-in's own native engine.

SDK qubit q is core wire n-1-q, so the flat amplitude index is the SDK's own
(qubit 0 the least significant bit). The density matrix lives on 2n wires:
the ket copy of qubit q on wire n-1-q, the bra copy on wire 2n-1-q; a gate U
acts as U on the ket wires and conj(U) on the bra wires.
"""

import functools

import numpy as np

from _belmora_sim import settings, tiny
from _belmora_sim.fusion import fuse_cnot_diagonals
from _belmora_sim.gates import X as _X
from _belmora_sim.ops import Measure
from pytorvane import _core

_ad = _core.torvane.autograd
_Tensor = _core.Tensor


def _apply(state, block, wires, ctrl_wires):
    mat = _Tensor(block)
    if len(wires) == 1:
        return _ad.apply_1q_gate_forward(state, mat, wires[0], ctrl_wires)
    return _ad.apply_gate(state, mat, wires, ctrl_wires, "auto", 0)


def _run(state, steps):
    """A new state: ``state`` after the kernel steps ``(block, targets,
    ctrls)`` given in core wires, as one whole-circuit call of the core (it
    multiplies runs of one-qubit blocks on a wire into one first)."""
    out = state.clone()
    _core.torvane.run_circuit(out, [(_Tensor(block), list(targets), list(ctrls), "auto", 0, False)
                                    for block, targets, ctrls in steps])
    return out


def _marginal(flat_probs, n, qubits):
    """Probabilities over ``qubits`` indexed by k, bit j of k the outcome of qubits[j]."""
    qubits = list(qubits)
    if qubits == list(range(n)):
        return flat_probs
    table = flat_probs.reshape((2,) * n)  # axis i is qubit n-1-i
    others = tuple(n - 1 - q for q in range(n) if q not in qubits)
    if others:
        table = table.sum(axis=others)
    kept = [q for q in range(n - 1, -1, -1) if q in qubits]  # axis order of ``table``
    # Bit j of k is qubits[j]: the most significant axis is qubits[-1].
    order = [kept.index(q) for q in reversed(qubits)]
    return np.ascontiguousarray(table.transpose(order)).reshape(-1)


HOST_MAX_QUBITS = 10


@functools.lru_cache(maxsize=1024)
def _flip_permutation(n, target, ctrls):
    """Amplitude order after X on ``target`` under ``ctrls`` (index bit q is qubit q)."""
    idx = np.arange(1 << n)
    on = np.ones(1 << n, dtype=bool)
    for c in ctrls:
        on &= ((idx >> c) & 1).astype(bool)
    return np.where(on, idx ^ (1 << target), idx)


@functools.lru_cache(maxsize=1024)
def _block_indices(n, targets, ctrls):
    """Amplitude indices a block acts on: row r holds the indices whose target
    bits spell r (targets[0] the most significant) and whose controls are 1."""
    idx = np.arange(1 << n)
    base = np.ones(1 << n, dtype=bool)
    for c in ctrls:
        base &= ((idx >> c) & 1).astype(bool)
    for t in targets:
        base &= ~((idx >> t) & 1).astype(bool)
    base = idx[base]
    k = len(targets)
    rows = np.empty((1 << k, base.size), dtype=np.int64)
    for r in range(1 << k):
        offset = sum(1 << t for j, t in enumerate(targets) if (r >> (k - 1 - j)) & 1)
        rows[r] = base | offset
    return rows


def _apply_host(amps, steps, n):
    """``steps`` applied to the rows of ``amps`` (numpy [rows, 2**n], written in place).

    Uncontrolled one-qubit blocks wait on their qubit and multiply into one block until a step
    touching that qubit comes (they commute with every step that does not): a layer of
    rotations costs one product per qubit."""
    rows_count = amps.shape[0]
    pending = {}

    def one_qubit(amps, block, q):
        # The rows fold into the leading axis: one 3-D product for all of them.
        amps = np.matmul(block, amps.reshape(rows_count << (n - 1 - q), 2, 1 << q))
        return amps.reshape(rows_count, -1)

    for block, targets, ctrls in steps:
        if len(targets) == 1 and not ctrls:
            q = targets[0]
            waiting = pending.get(q)
            pending[q] = block if waiting is None else block @ waiting
            continue
        for q in (*targets, *ctrls):
            waiting = pending.pop(q, None)
            if waiting is not None:
                amps = one_qubit(amps, waiting, q)
        if len(targets) == 1 and block is _X:
            amps = amps[:, _flip_permutation(n, targets[0], tuple(ctrls))]
            continue
        rows = _block_indices(n, tuple(targets), tuple(ctrls))
        amps[:, rows] = block @ amps[:, rows]
    for q, waiting in pending.items():
        amps = one_qubit(amps, waiting, q)
    return amps


@functools.lru_cache(maxsize=1024)
def _pauli_action(n, term):
    """A Pauli product ``term`` ((qubit, letter) pairs) as (destination, factor):
    P|i> = factor[i] |destination[i]>."""
    idx = np.arange(1 << n)
    flip, parity, n_y = 0, np.zeros(1 << n, dtype=np.int64), 0
    for q, letter in term:
        if letter in "XY":
            flip |= 1 << q
        if letter in "YZ":
            parity ^= (idx >> q) & 1
        n_y += letter == "Y"
    # Y = iXZ: Z acts first (sign from the bit), X then flips it.
    factor = (1j ** n_y) * (1 - 2 * parity)
    return idx ^ flip, factor


def pauli_times(amps, term, n):
    """P applied to the rows of ``amps`` (numpy [..., 2**n]) for the Pauli
    product ``term`` ({qubit: letter}): a new array."""
    # The tables of a wide state are too large to keep.
    action = _pauli_action if n <= HOST_MAX_QUBITS else _pauli_action.__wrapped__
    dest, factor = action(n, tuple(sorted(term.items())))
    out = np.empty(np.shape(amps), dtype=np.complex128)
    out[..., dest] = factor * amps
    return out


def hamiltonian_times(amps, terms, n):
    """H applied to the rows of ``amps`` for the (term, coefficient) list ``terms``."""
    total = np.zeros(np.shape(amps), dtype=np.complex128)
    for term, coeff in terms:
        total += coeff * (pauli_times(amps, term, n) if term else amps)
    return total


class StateVector:
    """A pure state of ``n`` qubits, starting in |0...0> (or several, given
    as the numpy rows [rows, 2**n], advanced together by the same gates).

    A narrow state stays a numpy array on the host: for so few amplitudes a
    kernel call and the copies in and out of a core tensor cost more than the
    arithmetic. A wider one is a core tensor [rows, 2, ..., 2]."""

    def __init__(self, n, rows=None):
        self.n = n
        self.host = n <= HOST_MAX_QUBITS
        if rows is None:
            amps = np.zeros((1, 1 << n), dtype=np.complex128)
            amps[0, 0] = 1.0
        else:
            amps = np.array(rows, dtype=np.complex128).reshape(-1, 1 << n)
        self._set(amps)

    def _set(self, amps):
        if self.host:
            self._amps = amps
        else:
            self._tensor = _Tensor(amps.reshape((-1,) + (2,) * self.n))

    @property
    def state(self):
        """The state as a core tensor [rows, 2, ..., 2]."""
        if self.host:
            return _Tensor(self._amps.reshape((-1,) + (2,) * self.n))
        return self._tensor

    def rows(self):
        """The amplitudes as a numpy view [rows, 2**n] (index bit q is qubit q)."""
        if self.host:
            return self._amps
        return np.asarray(self._tensor).reshape(-1, 1 << self.n)

    def apply_steps(self, steps):
        """Advance by ``steps``: a narrow state on the host, a wider one by one
        whole-circuit call of the core."""
        n = self.n
        if self.host:
            if n <= tiny.MAX_QUBITS and self._amps.shape[0] == 1:
                a = tiny.advance(self._amps[0].tolist(), n, (tiny.from_steps(steps),))
                self._amps = np.array([a], dtype=np.complex128)
            else:
                self._amps = _apply_host(self._amps, steps, n)
            return
        self._tensor = _run(self._tensor, [(block, [n - 1 - q for q in targets], [n - 1 - q for q in ctrls])
                                           for block, targets, ctrls in fuse_cnot_diagonals(steps)])

    def amplitudes(self):
        """The amplitudes as a flat numpy view (index bit q is qubit q)."""
        return self.rows()[0]

    def probabilities(self, qubits=None):
        a = self.amplitudes()
        p = a.real * a.real + a.imag * a.imag
        return p if qubits is None else _marginal(p, self.n, qubits)

    def probability_list(self, qubits):
        return self.probabilities(qubits).tolist()

    def expval_term(self, term):
        """<P> of one Pauli product given as {qubit: letter} (identity: 1)."""
        if not term:
            return 1.0
        if self.host:
            a = self.amplitudes()
            return float(np.vdot(a, pauli_times(a, term, self.n)).real)
        letters = [term[q] for q in term]
        wires = [self.n - 1 - q for q in term]
        flat = self._tensor.reshape([1, 1 << self.n])
        return float(np.asarray(_ad.expval_pauli(flat, letters, wires, 1.0)).reshape(-1)[0])

    def collapse(self, q, bit, p):
        """Project qubit ``q`` onto ``bit`` (which has probability ``p``) and renormalise."""
        a = np.array(self.amplitudes()).reshape((2,) * self.n)
        idx = [slice(None)] * self.n
        idx[self.n - 1 - q] = 1 - bit
        a[tuple(idx)] = 0
        a /= np.sqrt(p)
        self._set(a.reshape(1, -1))


class DensityMatrix:
    """A mixed state of ``n`` qubits, starting in |0...0><0...0|."""

    def __init__(self, n):
        limit = settings.noise_max_qubits()
        if n > limit:
            raise ValueError(f"a noisy run simulates at most {limit} qubits (setting "
                             f"{settings.NOISE_MAX_QUBITS_ENV}), this one needs {n}")
        self.n = n
        init = np.zeros((1,) + (2,) * (2 * n), dtype=np.complex128)
        init.flat[0] = 1.0
        self.state = _Tensor(init)

    def _both(self, state, block, targets, ctrls):
        n = self.n
        state = _apply(state, block, [n - 1 - q for q in targets], [n - 1 - q for q in ctrls])
        return _apply(state, block.conj(), [2 * n - 1 - q for q in targets], [2 * n - 1 - q for q in ctrls])

    def apply_steps(self, steps):
        n, both = self.n, []
        for block, targets, ctrls in steps:
            both.append((block, [n - 1 - q for q in targets], [n - 1 - q for q in ctrls]))
            both.append((block.conj(), [2 * n - 1 - q for q in targets], [2 * n - 1 - q for q in ctrls]))
        self.state = _run(self.state, both)

    def apply_channel(self, kraus, q):
        """rho -> sum_k K rho K^dagger on qubit ``q`` (a K proportional to the
        identity is a scaling, not two kernel calls)."""
        total = None
        for k in kraus:
            if k[0, 1] == 0 and k[1, 0] == 0 and k[0, 0] == k[1, 1]:
                term = _ad.mul_scalar(self.state, float(abs(k[0, 0]) ** 2))
            else:
                term = self._both(self.state, k, (q,), ())
            total = term if total is None else _ad.add(total, term)
        self.state = total

    def _matrix(self):
        dim = 1 << self.n
        return np.asarray(self.state).reshape(dim, dim)

    def amplitudes(self):
        raise ValueError("a noisy run has no state vector (it is a mixed state)")

    def probabilities(self, qubits=None):
        p = np.clip(self._matrix().diagonal().real.copy(), 0.0, None)
        p /= p.sum()
        return p if qubits is None else _marginal(p, self.n, qubits)

    def probability_list(self, qubits):
        return self.probabilities(qubits).tolist()

    def expval_term(self, term):
        if not term:
            return 1.0
        from _belmora_sim.gates import PAULI
        state = self.state
        n = self.n
        for q, letter in term.items():
            state = _apply(state, PAULI[letter], [n - 1 - q], [])
        dim = 1 << n
        return float(np.asarray(state).reshape(dim, dim).trace().real)

    def collapse(self, q, bit, p):
        m = np.array(self._matrix()).reshape((2,) * (2 * self.n))
        for wire in (self.n - 1 - q, 2 * self.n - 1 - q):
            idx = [slice(None)] * (2 * self.n)
            idx[wire] = 1 - bit
            m[tuple(idx)] = 0
        m /= p
        self.state = _Tensor(m.reshape((1,) + (2,) * (2 * self.n)))


# ---- running an operation list ----------------------------------------------------------------


class NoiseRules:
    """Kraus channels applied after matching gates: rules of (Kraus matrices,
    gate names, qubit sets or None for every qubit)."""

    def __init__(self):
        self.rules = []

    def add(self, kraus, names, qubit_sets=None):
        self.rules.append((list(kraus), frozenset(names), None if qubit_sets is None else
                           [tuple(s) for s in qubit_sets]))

    def __bool__(self):
        return bool(self.rules)

    def channels_after(self, op):
        """(Kraus list, qubit) pairs to apply after ``op``."""
        out = []
        touched = op.qubits + op.controls
        for kraus, names, qubit_sets in self.rules:
            if op.name not in names:
                continue
            if qubit_sets is not None and not any(
                    tuple(touched) == s or (len(s) == 1 and s[0] in touched) for s in qubit_sets):
                continue
            out.extend((kraus, q) for q in touched)
        return out


def _new_sim(n, noise):
    return DensityMatrix(n) if noise else StateVector(n)


def _run_gates(sim, ops, noise):
    if not noise:
        steps = []
        for op in ops:
            steps.extend(op.steps())
        sim.apply_steps(steps)
        return
    for op in ops:
        steps = op.steps()
        channels = noise.channels_after(op)
        if len(steps) == 1 and len(channels) == 1 and steps[0][1] == (channels[0][1],) and not steps[0][2]:
            # A one-qubit gate followed by a channel on its qubit: one channel of the Kraus operators K U.
            kraus, q = channels[0]
            sim.apply_channel([k @ steps[0][0] for k in kraus], q)
            continue
        sim.apply_steps(steps)
        for kraus, q in channels:
            sim.apply_channel(kraus, q)


def terminal(ops):
    """Whether no gate touches a qubit after it was measured."""
    measured = set()
    for op in ops:
        if isinstance(op, Measure):
            measured.add(op.qubit)
        elif measured and measured.intersection(op.touched()):
            return False
    return True


def simulate(ops, n, noise=None):
    """The state after every gate of ``ops`` (measurements skipped)."""
    if not noise and n <= tiny.MAX_QUBITS and n <= HOST_MAX_QUBITS:
        return tiny.TinyState(n, tiny.run(ops, n))
    gate_ops = [op for op in ops if type(op) is not Measure]
    sim = _new_sim(n, noise)
    _run_gates(sim, gate_ops, noise)
    return sim


def run_once(ops, n, noise=None):
    """One shot with measurements sampled where they stand (collapsing the
    state): (the final state, {cbit: value})."""
    sim = _new_sim(n, noise)
    bits = {}
    chunk = []
    for op in ops:
        if not isinstance(op, Measure):
            chunk.append(op)
            continue
        _run_gates(sim, chunk, noise)
        chunk = []
        p1 = float(sim.probabilities([op.qubit])[1])
        bit = 1 if np.random.random_sample() < p1 else 0
        sim.collapse(op.qubit, bit, p1 if bit else 1.0 - p1)
        bits[op.cbit] = bit
    _run_gates(sim, chunk, noise)
    return sim, bits


def _key(bits, cbits):
    return "".join(str(bits[c]) for c in cbits)


def counts(ops, n, shots, noise=None):
    """Shot counts keyed by the measured classical bits (leftmost the highest
    index), observed outcomes only, in ascending key order; and the final state."""
    cbit_of = {op.cbit: op.qubit for op in ops if type(op) is Measure}
    if not cbit_of:
        return {}, simulate(ops, n, noise)
    cbits = sorted(cbit_of, reverse=True)
    if not terminal(ops):
        tally = {}
        sim = None
        for _ in range(shots):
            sim, bits = run_once(ops, n, noise)
            key = _key(bits, cbits)
            tally[key] = tally.get(key, 0) + 1
        return dict(sorted(tally.items())), sim
    sim = simulate(ops, n, noise)
    qubits = sorted(set(cbit_of.values()))
    p = sim.probabilities(qubits)
    drawn = np.random.multinomial(shots, p / p.sum())
    keys = _count_keys(tuple(qubits), tuple(cbit_of[c] for c in cbits))
    # Every measured qubit has a bit of the key, so distinct outcomes have distinct keys.
    tally = {keys[k]: c for k, c in enumerate(drawn.tolist()) if c}
    return dict(sorted(tally.items())), sim


@functools.lru_cache(maxsize=256)
def _count_keys(qubits, key_qubits):
    """The counts key of every outcome index k over ``qubits`` (bit j of k for qubits[j]):
    one character per entry of ``key_qubits``, the qubit whose value it shows."""
    pos = [qubits.index(q) for q in key_qubits]
    return tuple("".join(str((k >> j) & 1) for j in pos) for k in range(1 << len(qubits)))


def expval(sim, hamiltonian):
    """sum of coefficient * <term> over the (term dict, coefficient) pairs."""
    total = 0.0
    for term, coeff in hamiltonian:
        total += coeff * sim.expval_term(term)
    return float(total)


# ---- noise channels ---------------------------------------------------------------------------


def kraus_operators(kind, p):
    """Kraus matrices of one-qubit noise kind ``kind`` with parameter ``p`` in [0, 1]."""
    p = float(p)
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"a noise probability should lie in [0, 1], got {p}")
    from _belmora_sim.gates import I2, X, Y, Z
    a, b = np.sqrt(1 - p), np.sqrt(p)
    if kind == "bitflip":
        return [a * I2, b * X]
    if kind == "phaseflip":
        return [a * I2, b * Z]
    if kind == "depolarizing":
        c = np.sqrt(p / 3)
        return [a * I2, c * X, c * Y, c * Z]
    if kind == "amplitude_damping":
        return [np.array([[1, 0], [0, a]], dtype=np.complex128), np.array([[0, b], [0, 0]], dtype=np.complex128)]
    if kind == "phase_damping":
        return [np.array([[1, 0], [0, a]], dtype=np.complex128), np.array([[0, 0], [0, b]], dtype=np.complex128)]
    raise ValueError(f"unknown noise kind {kind!r}")
