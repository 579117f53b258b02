"""The SDK-v3 measurement module against qiskit.quantum_info on the same data.

- ``expval`` of a 3-term Pauli sum after a 20-qubit, 800-gate program (the
  SDK stand-in simulates it) vs ``Statevector(circuit).expectation_value``;
- host measures of one random state vector (the same amplitudes on both
  sides; qubit q is bit q of the index for both):
  marginal probabilities of 3 wires of 20 qubits, reduced density matrices
  (4 of 20 and 4 of 12 qubits kept), von Neumann entropy (2 of 16 and 2 of 12
  qubits), 10**5 samples of 16 qubits, and a 2-qubit Hermitian expectation on
  20 qubits.
"""

import numpy as np

from _harness import Case, main
from bench_sdk_standin import PAULI, qiskit_circuit, sdk_program


def state(n):
    rng = np.random.default_rng(n)
    v = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    return v / np.linalg.norm(v)


def observable():
    rng = np.random.default_rng(7)
    a = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
    return (a + a.conj().T) / 2


# ---- ours ----------------------------------------------------------------------------------------


def ours_expval(n, layers):
    import pybelmora3.core as bm

    from pytorvane.qnn.bm3.measure import expval

    prog = sdk_program(n, layers)
    machine = bm.CPUQVM()
    return lambda: expval(machine, prog, PAULI)


def ours(kind, n, *args):
    import pytorvane.qnn.bm3.measure as M

    psi = state(n)
    if kind == "probs":
        return lambda: M.analytic_probability(psi, n, args[0])
    if kind == "rdm":
        return lambda: M.DensityMatrixFromQstate(psi, args[0])
    if kind == "entropy":
        return lambda: M.VN_Entropy(psi, args[0])
    if kind == "samples":
        return lambda: M.generate_samples(psi, n, args[0])
    if kind == "hermitian":
        H = observable()
        return lambda: M.hermitian_expval(H, psi, args[0], n)
    raise ValueError(kind)


# ---- qiskit.quantum_info ------------------------------------------------------------------------------


def qiskit_expval(n, layers):
    from qiskit.quantum_info import SparsePauliOp, Statevector

    qc = qiskit_circuit(n, layers)
    labels = []
    for text, c in PAULI.items():
        chars = ["I"] * n
        for factor in text.split():
            chars[n - 1 - int(factor[1:])] = factor[0]
        labels.append(("".join(chars), c))
    op = SparsePauliOp.from_list(labels)
    return lambda: Statevector(qc).expectation_value(op)


def theirs(kind, n, *args):
    from qiskit.quantum_info import Operator, Statevector, entropy, partial_trace

    sv = Statevector(state(n))
    if kind == "probs":
        return lambda: sv.probabilities(args[0])
    if kind in ("rdm", "entropy"):
        traced = [q for q in range(n) if q not in args[0]]
        if kind == "rdm":
            return lambda: partial_trace(sv, traced).data
        return lambda: entropy(partial_trace(sv, traced), base=np.e)
    if kind == "samples":
        return lambda: sv.sample_memory(args[0])
    if kind == "hermitian":
        H = Operator(observable())
        return lambda: sv.expectation_value(H, args[0])
    raise ValueError(kind)


def case(name, *spec):
    return Case(name, pytorvane=(ours, *spec), qiskit=(theirs, *spec))


def cases():
    return [
        Case("expval 20q 800 gates, 3-term Pauli sum", pytorvane=(ours_expval, 20, 10),
             qiskit=(qiskit_expval, 20, 10)),
        case("analytic_probability 3 wires of 20q", "probs", 20, [3, 11, 17]),
        case("DensityMatrixFromQstate 4 of 20q", "rdm", 20, [1, 5, 9, 13]),
        case("DensityMatrixFromQstate 4 of 12q", "rdm", 12, [1, 5, 9, 10]),
        case("VN_Entropy 2 of 16q", "entropy", 16, [2, 7]),
        case("VN_Entropy 2 of 12q", "entropy", 12, [2, 7]),
        case("generate_samples 16q 1e5 shots", "samples", 16, 100000),
        case("hermitian_expval 2q obs on 20q", "hermitian", 20, [4, 12]),
    ]


if __name__ == "__main__":
    main(cases)
