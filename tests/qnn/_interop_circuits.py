"""Circuits of the adapter tests, written three times: as a user writes them
for Qiskit and for Cirq (objects with a ``run`` method), and gate for gate on
our own machine, the oracle. Also a spy that records the calls of a real
``run``, and central finite differences.

The Qiskit circuit is the layer's docstring example: four qubits, an RY
encoding of the four features, two rounds of RX, RY, RZ on every qubit (24
weights) each followed by a ring of CNOTs, then Z on qubit 0. The Cirq
circuit: on each of three qubits RY of a feature, then RX and RZ of two
weights; a CNOT chain, then Z on qubit 0."""

import numpy as np

N_QISKIT, P_QISKIT = 4, 24
N_CIRQ, P_CIRQ = 3, 6


# ---- Qiskit -------------------------------------------------------------------------------------


def qiskit_circuit():
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    x, w = ParameterVector("x", N_QISKIT), ParameterVector("w", P_QISKIT)
    circuit = QuantumCircuit(4)
    for q in range(4):
        circuit.ry(x[q], q)
    for layer in range(2):
        for q in range(4):
            circuit.rx(w[12 * layer + 3 * q], q)
            circuit.ry(w[12 * layer + 3 * q + 1], q)
            circuit.rz(w[12 * layer + 3 * q + 2], q)
        for q in range(4):
            circuit.cx(q, (q + 1) % 4)
    return circuit, x, w


class QiskitExact:
    """Binds the sample with ``assign_parameters``; the exact expectation of
    Z0 (``observable``: a Qiskit label, qubit 0 rightmost) from ``Statevector``."""

    def __init__(self, observable="IIIZ"):
        from qiskit.quantum_info import SparsePauliOp

        self.circuit, self.x, self.w = qiskit_circuit()
        self.observable = SparsePauliOp(observable)

    def bound(self, x, w):
        return self.circuit.assign_parameters({self.x: x, self.w: w})

    def state(self, x, w):
        from qiskit.quantum_info import Statevector

        return Statevector(self.bound(x, w))

    def run(self, **kwargs):
        return self.state(kwargs["x"], kwargs["w"]).expectation_value(self.observable).real


class QiskitShots(QiskitExact):
    """The same expectation from ``shots`` measurements on ``AerSimulator``."""

    def __init__(self, shots, seed):
        from qiskit_aer import AerSimulator

        super().__init__()
        self.shots, self.simulator = shots, AerSimulator(seed_simulator=seed)

    def run(self, **kwargs):
        circuit = self.bound(kwargs["x"], kwargs["w"])
        circuit.measure_all()
        counts = self.simulator.run(circuit, shots=self.shots).result().get_counts()
        # Qiskit's bit strings end with qubit 0.
        ones = sum(c for bits, c in counts.items() if bits[-1] == "1")
        return (self.shots - 2 * ones) / self.shots


# ---- Cirq ---------------------------------------------------------------------------------------


class CirqExact:
    """Symbols x0..x2 (inputs) and w0..w5 (weights) on three line qubits; the
    exact expectation of Z0 from the simulator's final state."""

    def __init__(self):
        import cirq
        import sympy

        self.qubits = cirq.LineQubit.range(N_CIRQ)
        x, w = sympy.symbols(f"x0:{N_CIRQ}"), sympy.symbols(f"w0:{P_CIRQ}")
        ops = []
        for q, qubit in enumerate(self.qubits):
            ops += [cirq.ry(x[q])(qubit), cirq.rx(w[2 * q])(qubit), cirq.rz(w[2 * q + 1])(qubit)]
        ops += [cirq.CNOT(self.qubits[q], self.qubits[q + 1]) for q in range(N_CIRQ - 1)]
        self._circuit = cirq.Circuit(ops)
        self.simulator = cirq.Simulator(dtype=np.complex128)

    def state(self, resolver):
        return self.simulator.simulate(self._circuit, param_resolver=resolver,
                                       qubit_order=self.qubits).final_state_vector

    def run(self, resolver, x):
        probs = np.abs(self.state(resolver).reshape([2] * N_CIRQ)) ** 2
        return probs[0].sum() - probs[1].sum()


class CirqHistogram:
    """The docstring example: one qubit, a Hadamard and six RY rotations (three
    weights, three inputs), measured ``repetitions`` times."""

    def __init__(self, repetitions=1000, seed=11):
        import cirq
        import sympy

        q = cirq.LineQubit(0)
        w, x = sympy.symbols("w0:3"), sympy.symbols("x0:3")
        self._circuit = cirq.Circuit(cirq.H(q), *(cirq.ry(a)(q) for a in (w[0], x[0], w[1], x[1], w[2], x[2])),
                                     cirq.measure(q, key="z"))
        self.repetitions, self.simulator = repetitions, cirq.Simulator(seed=seed)

    def run(self, resolver, x):
        result = self.simulator.run(self._circuit, param_resolver=resolver, repetitions=self.repetitions)
        counts = result.histogram(key="z")
        return (counts[0] - counts[1]) / self.repetitions


def histogram_exact(x, w):
    """<Z> of the histogram circuit: H then RY of the summed angles gives cos(pi/2 + sum)."""
    return np.cos(np.pi / 2 + np.sum(w) + np.sum(x, axis=-1))


# ---- our machine, the oracle --------------------------------------------------------------------


def our_qiskit_twin(w, grad_switch="adjoint"):
    """The Qiskit circuit on our machine, with the weights ``w``: a module
    mapping x [B, 4] to <Z0> [B, 1] (by ``MeasureAll``, or by ``expval``)."""
    from pytorvane.dtype import kcomplex128, kfloat64
    from pytorvane.nn import Parameter
    from pytorvane.qnn.vqc import MeasureAll, PauliZ, QEngine, QModule, cnot, expval, rx, ry, rz
    from pytorvane.tensor import QTensor

    class Twin(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(4, dtype=kcomplex128, grad_switch=grad_switch)
            self.w = Parameter((P_QISKIT,), dtype=kfloat64)
            self.w.init_from_tensor(QTensor(np.asarray(w, dtype=np.float64), dtype=kfloat64))
            self.measure = MeasureAll(obs=[{"Z0": 1.0}])

        def circuit(self, x):
            self.qm.reset_states(x.shape[0])
            for q in range(4):
                ry(self.qm, q, x[:, [q]])
            for layer in range(2):
                for q in range(4):
                    for k, gate in enumerate((rx, ry, rz)):
                        gate(self.qm, q, self.w[12 * layer + 3 * q + k])
                for q in range(4):
                    cnot(self.qm, [q, (q + 1) % 4])

        def expval(self, x):
            self.circuit(x)
            return expval(self.qm, 0, PauliZ(wires=[0]))

        def forward(self, x):  # the adjoint method reads the observable from a MeasureAll
            self.circuit(x)
            return self.measure(q_machine=self.qm)

    return Twin()


def our_cirq_twin(w, grad_switch="adjoint"):
    """The Cirq circuit of ``CirqExact`` on our machine, with the weights ``w``."""
    from pytorvane.dtype import kcomplex128, kfloat64
    from pytorvane.nn import Parameter
    from pytorvane.qnn.vqc import MeasureAll, PauliZ, QEngine, QModule, cnot, expval, rx, ry, rz
    from pytorvane.tensor import QTensor

    class Twin(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(N_CIRQ, dtype=kcomplex128, grad_switch=grad_switch)
            self.w = Parameter((P_CIRQ,), dtype=kfloat64)
            self.w.init_from_tensor(QTensor(np.asarray(w, dtype=np.float64), dtype=kfloat64))
            self.measure = MeasureAll(obs=[{"Z0": 1.0}])

        def circuit(self, x):
            self.qm.reset_states(x.shape[0])
            for q in range(N_CIRQ):
                ry(self.qm, q, x[:, [q]])
                rx(self.qm, q, self.w[2 * q])
                rz(self.qm, q, self.w[2 * q + 1])
            for q in range(N_CIRQ - 1):
                cnot(self.qm, [q, q + 1])

        def expval(self, x):
            self.circuit(x)
            return expval(self.qm, 0, PauliZ(wires=[0]))

        def forward(self, x):  # the adjoint method reads the observable from a MeasureAll
            self.circuit(x)
            return self.measure(q_machine=self.qm)

    return Twin()


def same_state_up_to_phase(a, b, atol):
    """Whether two state vectors agree up to a global phase."""
    a, b = np.asarray(a).reshape(-1), np.asarray(b).reshape(-1)
    k = np.argmax(np.abs(b))
    phase = a[k] / b[k]
    return np.allclose(a, b * phase, atol=atol) and abs(abs(phase) - 1) < atol


# ---- finite differences -----------------------------------------------------------------------


def finite_difference(f, values, h=1e-5):
    """Central differences of the scalar function f at ``values``, element by element."""
    grad = np.zeros_like(values)
    for i in np.ndindex(values.shape):
        up, down = values.copy(), values.copy()
        up[i] += h
        down[i] -= h
        grad[i] = (f(up) - f(down)) / (2 * h)
    return grad


# ---- spies --------------------------------------------------------------------------------------


class Spy:
    """Wraps a circuit object and records every call of its real ``run``:
    ``calls`` holds (args, kwargs) with the arrays copied."""

    def __init__(self, inner):
        self.inner, self.calls = inner, []
        if hasattr(inner, "_circuit"):
            self._circuit = inner._circuit

    def run(self, *args, **kwargs):
        self.calls.append((tuple(_copy(a) for a in args), {k: _copy(v) for k, v in kwargs.items()}))
        return self.inner.run(*args, **kwargs)


def _copy(value):
    return np.array(value) if isinstance(value, np.ndarray) else value
