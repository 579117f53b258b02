"""The vendor-SDK stand-in (pybelmora3 over the core's kernels) against the
project's native machine and Qiskit Aer.

Circuit: L layers of RZ, RX, RZ on every qubit followed by a CNOT ring
(CNOT(q, q+1 mod n)); angles fixed by a seed. Cases:
- 20 qubits, 10 layers (800 gates), complex128: run + probabilities of qubits
  0 and 1, against the native QEngine (batch 1) and Aer's statevector method;
- 4 qubits, 2 layers: run with 1000 shots + counts (per-run overhead);
- the 20-qubit circuit, then the exact expectation of a 3-term Pauli sum;
- 8 qubits, 2 layers, bit flip 0.01 after every gate, 1000 shots
  (density matrix on both sides);
- the fixed cost of one small run, as a user pays it: build a 3-qubit
  program of 12 gates, run it and read every outcome's exact probability,
  against Qiskit's Statevector doing the same (both checked against a numpy
  state vector first).
"""

import numpy as np

from _harness import Case, main

PAULI = {"Z0 Z1": 0.5, "X3": -1.2, "Y5 Z9": 0.8}


def angles(n, layers):
    return np.random.default_rng(42).uniform(-np.pi, np.pi, (layers, 3, n))


def sdk_program(n, layers, measure=False):
    import pybelmora3.core as bm3

    a = angles(n, layers)
    prog = bm3.QProg()
    for layer in range(layers):
        for q in range(n):
            prog << bm3.RZ(q, a[layer, 0, q]) << bm3.RX(q, a[layer, 1, q]) << bm3.RZ(q, a[layer, 2, q])
        for q in range(n):
            prog << bm3.CNOT(q, (q + 1) % n)
    if measure:
        prog << bm3.measure(list(range(n)), list(range(n)))
    return prog


def qiskit_circuit(n, layers, measure=False):
    import qiskit_aer  # noqa: F401  (adds the save instructions to QuantumCircuit)
    from qiskit import QuantumCircuit

    a = angles(n, layers)
    qc = QuantumCircuit(n, n if measure else 0)
    for layer in range(layers):
        for q in range(n):
            qc.rz(a[layer, 0, q], q)
            qc.rx(a[layer, 1, q], q)
            qc.rz(a[layer, 2, q], q)
        for q in range(n):
            qc.cx(q, (q + 1) % n)
    if measure:
        qc.measure(list(range(n)), list(range(n)))
    return qc


# ---- ours ----------------------------------------------------------------------------------------


def ours_probs(n, layers):
    import pybelmora3.core as bm3

    prog = sdk_program(n, layers)
    m = bm3.CPUQVM()

    def run():
        m.run(prog)
        return m.result().get_prob_dict([0, 1])

    return run


def ours_counts(n, layers):
    import pybelmora3.core as bm3

    prog = sdk_program(n, layers, measure=True)
    m = bm3.CPUQVM()

    def run():
        m.run(prog, 1000)
        return m.result().get_counts()

    return run


def ours_expval(n, layers):
    import pybelmora3.core as bm3
    from pybelmora3.hamiltonian import PauliOperator

    prog = sdk_program(n, layers)
    op = PauliOperator(PAULI)
    return lambda: bm3.expval_pauli_operator(prog, op)


def ours_noisy(n, layers):
    import pybelmora3.core as bm3

    prog = sdk_program(n, layers, measure=True)
    model = bm3.NoiseModel()
    model.add_all_qubit_quantum_error(bm3.bitflip_error(0.01), [bm3.GateType.RZ_GATE, bm3.GateType.RX_GATE,
                                                                 bm3.GateType.CNOT_GATE])
    m = bm3.CPUQVM()

    def run():
        m.run(prog, 1000, model=model)
        return m.result().get_counts()

    return run


# ---- one small run ---------------------------------------------------------------------------------

SMALL = [("H", 0), ("H", 1), ("H", 2), ("RY", 0, 0.3), ("RY", 1, 0.4), ("RZ", 2, 0.5), ("CNOT", 0, 1),
         ("CNOT", 1, 2), ("RZ", 0, 0.1), ("RY", 1, 0.2), ("CZ", 0, 2), ("U1", 2, 0.7)]


def small_reference():
    """Probabilities of the SMALL circuit, index bit q for qubit q, from dense numpy matrices."""
    n = 3
    one = {"H": lambda: np.array([[1, 1], [1, -1]]) / np.sqrt(2),
           "RY": lambda t: np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]]),
           "RZ": lambda t: np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)]),
           "U1": lambda t: np.diag([1, np.exp(1j * t)])}
    idx = np.arange(1 << n)
    state = np.zeros(1 << n, dtype=complex)
    state[0] = 1
    for name, *args in SMALL:
        if name in one:
            q, params = args[0], args[1:]
            full = np.array([[1.0]])
            for k in range(n - 1, -1, -1):  # kron's first factor is the most significant bit
                full = np.kron(full, one[name](*params) if k == q else np.eye(2))
            state = full @ state
        elif name == "CNOT":
            c, t = args
            state = state[np.where((idx >> c) & 1, idx ^ (1 << t), idx)]
        else:  # CZ
            a, b = args
            state = state * np.where((idx >> a) & (idx >> b) & 1, -1, 1)
    return np.abs(state) ** 2


def ours_small_run():
    import pybelmora3.core as bm3

    def run():
        prog = bm3.QProg()
        for name, *args in SMALL:
            prog << getattr(bm3, name)(*args)
        m = bm3.CPUQVM()
        m.run(prog)
        return m.result().get_prob_dict([0, 1, 2])

    got = run()
    assert np.allclose([got[format(k, "03b")] for k in range(8)], small_reference(), atol=1e-12)
    return run


def qiskit_small_run():
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Statevector

    def run():
        qc = QuantumCircuit(3)
        for name, *args in SMALL:
            getattr(qc, {"H": "h", "RY": "ry", "RZ": "rz", "U1": "p", "CNOT": "cx", "CZ": "cz"}[name])(
                *(args[1:] + args[:1] if name in ("RY", "RZ", "U1") else args))
        return Statevector(qc).probabilities_dict()

    got = run()
    # Qiskit keys read qubit 0 rightmost, as ours do; RZ differs from ours by a global phase only.
    assert np.allclose([got.get(format(k, "03b"), 0.0) for k in range(8)], small_reference(), atol=1e-12)
    return run


# ---- the native machine ---------------------------------------------------------------------------


def native_probs(n, layers):
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.common.utils import probs
    from pytorvane.tensor import no_grad

    a = angles(n, layers)
    qm = vqc.QEngine(n, dtype=kcomplex128)
    gates = []
    for layer in range(layers):
        for q in range(n):
            gates += [vqc.RZ(init_params=float(a[layer, 0, q]), wires=q, dtype=kcomplex128),
                      vqc.RX(init_params=float(a[layer, 1, q]), wires=q, dtype=kcomplex128),
                      vqc.RZ(init_params=float(a[layer, 2, q]), wires=q, dtype=kcomplex128)]
        gates += [vqc.CNOT(wires=[q, (q + 1) % n]) for q in range(n)]

    def run():
        with no_grad():
            qm.reset_states(1)
            for g in gates:
                g(q_machine=qm)
            return probs(qm.states, n, [0, 1])

    return run


# ---- Qiskit Aer -----------------------------------------------------------------------------------


def _aer(**options):
    from qiskit_aer import AerSimulator

    return AerSimulator(**options)


def aer_probs(n, layers):
    qc = qiskit_circuit(n, layers)
    qc.save_probabilities([0, 1])
    sim = _aer(method="statevector")
    return lambda: sim.run(qc).result().data(0)["probabilities"]


def aer_counts(n, layers):
    qc = qiskit_circuit(n, layers, measure=True)
    sim = _aer(method="statevector")
    return lambda: sim.run(qc, shots=1000).result().get_counts()


def aer_expval(n, layers):
    from qiskit.quantum_info import SparsePauliOp

    qc = qiskit_circuit(n, layers)
    # Qiskit labels read right to left: qubit 0 is the last character.
    labels = []
    for text, c in PAULI.items():
        chars = ["I"] * n
        for factor in text.split():
            chars[n - 1 - int(factor[1:])] = factor[0]
        labels.append(("".join(chars), c))
    qc.save_expectation_value(SparsePauliOp.from_list(labels), list(range(n)))
    sim = _aer(method="statevector")
    return lambda: sim.run(qc).result().data(0)["expectation_value"]


def aer_noisy(n, layers):
    from qiskit_aer.noise import NoiseModel, pauli_error

    flip = pauli_error([("X", 0.01), ("I", 0.99)])
    model = NoiseModel()
    model.add_all_qubit_quantum_error(flip, ["rz", "rx"])
    model.add_all_qubit_quantum_error(flip.tensor(flip), ["cx"])
    qc = qiskit_circuit(n, layers, measure=True)
    sim = _aer(method="density_matrix", noise_model=model)
    return lambda: sim.run(qc, shots=1000).result().get_counts()


def cases():
    big = (20, 10)
    return [
        Case("20q 800 gates run+probs vs native", pytorvane=(ours_probs, *big), native=(native_probs, *big)),
        Case("20q 800 gates run+probs vs Aer", pytorvane=(ours_probs, *big), qiskit_aer=(aer_probs, *big)),
        Case("4q 2 layers run 1000 shots+counts", pytorvane=(ours_counts, 4, 2), qiskit_aer=(aer_counts, 4, 2)),
        Case("20q circuit + 3-term Pauli expval", pytorvane=(ours_expval, *big), qiskit_aer=(aer_expval, *big)),
        Case("8q 2 layers bit flip 0.01, 1000 shots", pytorvane=(ours_noisy, 8, 2), qiskit_aer=(aer_noisy, 8, 2)),
        Case("3q 12 gates build+run+get_prob_dict", pytorvane=ours_small_run, qiskit=qiskit_small_run),
    ]


if __name__ == "__main__":
    main(cases)
