"""Block encodings and register arithmetic on the native machine.

    python benchmarks/bench_blockenc_arith.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over the peer's better one.
Every case builds, applies and reads out (probabilities) on complex128.
Cases and targets (ratio):
  * FABLE of a random 32x32 matrix in [-1, 1] (11 wires), tol 0, against
    Qiskit: the same circuit from UCRYGate, H and SWAP layers, simulated
    with Statevector (<= 1.0);
  * pauli_decompose of a random Hermitian 64x64 matrix against
    SparsePauliOp.from_operator (<= 2.0);
  * VQC_LCU of a random Hermitian 16x16 matrix (256 terms: 8 ancillas, 12
    wires) against numpy: decomposition by traces with the 256 word matrices,
    PREP by Gram-Schmidt, U summed block by block over the terms (one
    tensordot), applied to the state (<= 1.5);
  * VQC_QSVT of an 8x8 matrix with 16 angles on 5 wires against numpy/scipy:
    the dilation from scipy's sqrtm, the diagonal phases, the product of the
    sequence, applied to the state (<= 1.5);
  * vqc_qft_mul of two 3-bit numbers into 6 bits (12 wires), QAdder on 8-bit
    registers (18 wires) and QMultiplier with n = 3 (16 wires) against
    Qiskit's library circuit for the same operation (QFT multiplier,
    ripple-carry adder, cumulative shift-and-add multiplier on 12 qubits)
    simulated with Statevector (<= 1.0).
"""

import numpy as np

from _harness import Case, main


def random_matrix(side, seed=0):
    return np.random.default_rng(seed).uniform(-1, 1, size=(side, side))


def random_hermitian(side, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((side, side)) + 1j * rng.standard_normal((side, side))
    return (a + a.conj().T) / 2


def state(n, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(2**n) + 1j * rng.standard_normal(2**n)
    return a / np.linalg.norm(a)


def _machine(n):
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128

    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.reset_states(1)
    return qm


def _probabilities(qm):
    return np.abs(qm.states.to_numpy()) ** 2


# ---- FABLE ------------------------------------------------------------------------------------


def pv_fable(side):
    from pytorvane.qnn.vqc.sv.native.blockembed import VQC_FABLE
    from pytorvane.tensor import QTensor

    a = random_matrix(side)
    n_wires = 2 * int(np.log2(side)) + 1

    def run():
        qm = _machine(n_wires)
        VQC_FABLE(list(range(n_wires)))(qm, QTensor(a), 0)
        return _probabilities(qm)

    return run


def qiskit_fable(side):
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import UCRYGate
    from qiskit.quantum_info import Statevector

    a = random_matrix(side)
    n = int(np.log2(side))
    ancilla, rows, cols = 0, list(range(1, n + 1)), list(range(n + 1, 2 * n + 1))

    def run():
        qc = QuantumCircuit(2 * n + 1)
        qc.h(rows)
        # control value i * N + j: the first control qubit is Qiskit's least significant
        angles = list(2 * np.arccos(a.reshape(-1)))
        qc.append(UCRYGate(angles), [ancilla] + (rows + cols)[::-1])
        for r, c in zip(rows, cols):
            qc.swap(r, c)
        qc.h(rows)
        return Statevector(qc).probabilities()

    return run


# ---- Pauli decomposition and LCU -------------------------------------------------------------


def pv_decompose(side):
    from pytorvane.qnn.vqc.sv.native.blockembed import pauli_decompose
    from pytorvane.tensor import QTensor

    h = random_hermitian(side)
    return lambda: pauli_decompose(QTensor(h))


def qiskit_decompose(side):
    from qiskit.quantum_info import SparsePauliOp

    h = random_hermitian(side)
    return lambda: SparsePauliOp.from_operator(h)


def pv_lcu(side):
    from pytorvane.qnn.vqc.sv.native.blockembed import VQC_LCU
    from pytorvane.tensor import QTensor

    h = random_hermitian(side)
    n_wires = int(np.log2(side)) + int(np.ceil(np.log2(side * side)))

    def run():
        qm = _machine(n_wires)
        VQC_LCU(list(range(n_wires)))(qm, QTensor(h))
        return _probabilities(qm)

    return run


def _gram_schmidt(v1):
    m = len(v1)
    basis = np.zeros((m, m))
    basis[:, 0] = v1
    for i in range(1, m):
        r = np.zeros(m)
        r[m - i] = 1
        r = r - basis[:, :i] @ (basis[:, :i].T @ r)
        basis[:, i] = r / np.linalg.norm(r)
    return basis


def numpy_lcu(side):
    from functools import reduce
    from itertools import product

    h = random_hermitian(side)
    n = int(np.log2(side))
    letters = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
               "Z": np.diag([1.0, -1.0])}
    n_wires = n + int(np.ceil(np.log2(side * side)))
    psi = np.zeros(2**n_wires, dtype=complex)
    psi[0] = 1

    def run():
        words = [reduce(np.kron, [letters[x] for x in w]) for w in product("IXYZ", repeat=n)]
        coefficients = np.array([np.trace(h @ w.conj().T).real / side for w in words])
        kept = np.flatnonzero(coefficients)
        c = coefficients[kept]
        d = 2 ** int(np.ceil(np.log2(len(kept))))
        amplitudes = np.zeros(d)
        amplitudes[:len(kept)] = np.sqrt(np.abs(c) / np.abs(c).sum())
        r = _gram_schmidt(amplitudes)[:len(kept)]
        signed = np.stack([np.sign(ci) * words[k] for ci, k in zip(c, kept)])  # [N, s, s]
        # U[(i, a), (j, b)] = sum_k R[k, i] R[k, j] W_k[a, b]
        blocks = np.tensordot(r, signed[:, :, None, :] * r[:, None, :, None], axes=(0, 0))
        u = blocks.reshape(d * side, d * side)
        return np.abs(u @ psi) ** 2

    return run


# ---- QSVT -------------------------------------------------------------------------------------


def pv_qsvt(side, n_angles, n_wires):
    from pytorvane.qnn.vqc.sv.native.blockembed import VQC_QSVT
    from pytorvane.tensor import QTensor

    a = random_matrix(side, seed=2) * 0.3
    angles = np.random.default_rng(3).uniform(-np.pi, np.pi, size=n_angles)

    def run():
        qm = _machine(n_wires)
        VQC_QSVT(QTensor(a), QTensor(angles), list(range(n_wires)))(qm)
        return _probabilities(qm)

    return run


def numpy_qsvt(side, n_angles, n_wires):
    from scipy.linalg import sqrtm

    a = random_matrix(side, seed=2) * 0.3
    angles = np.random.default_rng(3).uniform(-np.pi, np.pi, size=n_angles)
    psi = np.zeros(2**n_wires, dtype=complex)
    psi[0] = 1

    def run():
        norm = max(np.abs(a @ a.T).sum(axis=1).max(), np.abs(a.T @ a).sum(axis=1).max())
        b = a / max(norm, 1.0)
        u = np.eye(2**n_wires, dtype=complex)
        u[:2 * side, :2 * side] = np.block([[b, sqrtm(np.eye(side) - b @ b.T)],
                                            [sqrtm(np.eye(side) - b.T @ b), -b.T]])
        signs = np.where(np.arange(2**n_wires) < side, 1, -1)
        m = np.diag(np.exp(1j * angles[-1] * signs))
        for step, i in enumerate(range(n_angles - 2, -1, -1)):
            m = (u if step % 2 == 0 else u.conj().T) @ m
            m = np.exp(1j * angles[i] * signs)[:, None] * m
        return np.abs(m @ psi) ** 2

    return run


# ---- arithmetic -------------------------------------------------------------------------------


def pv_qft_mul(bits):
    from pytorvane.qnn.vqc.sv.native.qarith import vqc_qft_mul

    wires_m, wires_k, wires_s = list(range(bits)), list(range(bits, 2 * bits)), list(range(2 * bits, 4 * bits))

    def run():
        qm = _machine(4 * bits)
        vqc_qft_mul(qm, 5, 6, wires_m, wires_k, wires_s)
        return _probabilities(qm)

    return run


def _qiskit_run(circuit_fn, ones):
    from qiskit.quantum_info import Statevector

    def run():
        circuit = circuit_fn()
        start = sum(1 << q for q in ones)
        return Statevector.from_int(start, 2**circuit.num_qubits).evolve(circuit).probabilities()

    return run


def qiskit_qft_mul(bits):
    from qiskit.synthesis import multiplier_qft_r17

    return _qiskit_run(lambda: multiplier_qft_r17(bits, 2 * bits), [0, 2, bits + 1, bits + 2])  # 5 and 6


def pv_qadder(bits):
    from pytorvane.qnn.vqc.sv.native.qarith import QAdder

    def run():
        qm = _machine(2 * bits + 2)
        QAdder(qm, 173, 98, list(range(bits)), list(range(bits, 2 * bits)), 2 * bits, 2 * bits + 1)
        return _probabilities(qm)

    return run


def qiskit_qadder(bits):
    from qiskit.synthesis import adder_ripple_c04

    ones = [1 + i for i in range(bits) if (173 >> i) & 1] + [1 + bits + i for i in range(bits) if (98 >> i) & 1]
    return _qiskit_run(lambda: adder_ripple_c04(bits, kind="full"), ones)


def pv_qmultiplier(bits):
    from pytorvane.qnn.vqc.sv.native.qarith import QMultiplier

    a, b = list(range(bits)), list(range(bits, 2 * bits))
    k, d = list(range(2 * bits, 3 * bits + 1)), list(range(3 * bits + 1, 5 * bits + 1))

    def run():
        qm = _machine(5 * bits + 1)
        QMultiplier(qm, 5, 6, a, b, k, d)
        return _probabilities(qm)

    return run


def qiskit_qmultiplier(bits):
    from qiskit.synthesis import multiplier_cumulative_h18

    return _qiskit_run(lambda: multiplier_cumulative_h18(bits, 2 * bits), [0, 2, bits + 1, bits + 2])


def cases():
    return [
        Case("FABLE 32x32 (11 wires), tol 0", pytorvane=(pv_fable, 32), qiskit=(qiskit_fable, 32)),
        Case("pauli_decompose Hermitian 64x64", pytorvane=(pv_decompose, 64), qiskit=(qiskit_decompose, 64)),
        Case("VQC_LCU Hermitian 16x16 (12 wires)", pytorvane=(pv_lcu, 16), numpy=(numpy_lcu, 16)),
        Case("VQC_QSVT 8x8, 16 angles, 5 wires", pytorvane=(pv_qsvt, 8, 16, 5), numpy=(numpy_qsvt, 8, 16, 5)),
        Case("vqc_qft_mul 3x3 bits into 6 (12 wires)", pytorvane=(pv_qft_mul, 3), qiskit=(qiskit_qft_mul, 3)),
        Case("QAdder 8-bit registers (18 wires)", pytorvane=(pv_qadder, 8), qiskit=(qiskit_qadder, 8)),
        Case("QMultiplier n = 3 (16 wires)", pytorvane=(pv_qmultiplier, 3), qiskit=(qiskit_qmultiplier, 3)),
    ]


if __name__ == "__main__":
    main(cases)
