"""Quantum kernels and their optimizer.

Swap-test kernel matrix (``get_kernel_matrix``, method "q") of samples of 32
features, complex128: each swap test has two 5-qubit data registers and the
ancilla (11 qubits). Ours is one batched whole-circuit run over all pairs.
Peers:
- a hand-written batched torch simulator: all pairs at once, the product
  state built directly, H, the controlled SWAPs and H as tensor operations
  (100 samples, 10,000 swap tests);
- Qiskit's ``FidelityStatevectorKernel`` on the same amplitude encoding
  (exact fidelities: compared with our values squared; 100 samples);
- PennyLane Lightning (``lightning.qubit``), a QNode with an amplitude
  embedding per register, H, CSWAPs, H and the ancilla's ``probs``, called
  once per pair as its users write a kernel, and our own per-entry SDK road
  (``swap_test_result``): both cost about a millisecond per pair, so these
  two cases use 30 samples (900 swap tests) to keep the run short.
Every builder checks its matrix against |<a|b>| of the normalised vectors
before it is timed.

``SPSA.optimize`` for 1000 iterations on a cheap numpy cost against a
hand-written numpy SPSA loop with the same gains.

The sampled quantum kernel of the variational SVM (``QuantumKernel_Torvane(n_qbits=10)``, 1024
shots per pair; ours one batched whole-circuit run with a binomial draw per pair) against a
hand-written batched torch simulator (100 samples), Qiskit's ``FidelityStatevectorKernel`` on the
same feature map (exact fidelities, so no sampling; 100 samples), and, per pair with 30 samples,
a PennyLane Lightning QNode with 1024 shots and our own per-pair SDK road.

A quick pass (--quick) uses 40 samples where the full one uses 100, and 12
where it uses 30.

One ``vqc_qsvm().train`` with its defaults (40 rows in one batch, 40 SPSA
iterations: 81 cost evaluations of 40 sampled 2-qubit SDK runs each) against
the same training in torch (all 40 rows as one batch of hand-written
state-vector steps, complex128, the same SPSA): both draw the initial
parameters, the directions and the 1024-shot counts from numpy's generator in
the same order, and both are checked draw for draw against a numpy reference.
"""

import numpy as np

from _harness import QUICK, Case, main

FEATURES = 32
QUBITS = 5


def samples(m):
    return np.random.default_rng(7).standard_normal((m, FEATURES))


def exact_overlaps(x):
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    return np.abs(u @ u.T)


def checked(kernel, m, squared=False):
    want = exact_overlaps(samples(m))
    np.testing.assert_allclose(np.asarray(kernel), want ** 2 if squared else want, atol=1e-7)


# ---- ours -----------------------------------------------------------------------------------------


def ours_batched(m):
    from pytorvane.qnn.qsvm import overlaptest

    x = np.asmatrix(samples(m))
    checked(overlaptest.get_kernel_matrix(x), m)
    return lambda: overlaptest.get_kernel_matrix(x)


def ours_sdk_road(m):
    import pybelmora3.core as bm3

    from pytorvane.qnn.qsvm import overlaptest

    x = samples(m)

    def run():
        out = np.zeros((m, m))
        for i in range(m):
            machine = bm3.CPUQVM()
            for j in range(m):
                out[j, i] = overlaptest.swap_test_result(x[j], x[i], machine)
        return out

    checked(run(), m)
    return run


# ---- peers ----------------------------------------------------------------------------------------


def torch_batched(m):
    import torch

    x = torch.from_numpy(samples(m)).to(torch.complex128)
    u = x / torch.linalg.vector_norm(x, dim=1, keepdim=True)
    h = torch.tensor([[1, 1], [1, -1]], dtype=torch.complex128) / np.sqrt(2)
    n = QUBITS

    def run():
        # [pairs(i), pairs(j), ancilla, register 1 bits, register 2 bits]; the ancilla starts in |0>.
        product = (u[None, :, :, None] * u[:, None, None, :]).reshape(m * m, 1, *[2] * (2 * n))
        state = torch.cat([product, torch.zeros_like(product)], dim=1)
        state = torch.tensordot(h, state, dims=([1], [1])).movedim(0, 1)
        one = state[:, 1]
        for j in range(n):  # swap qubit j of the two registers where the ancilla is 1
            one = one.transpose(1 + j, 1 + n + j)
        state = torch.stack([state[:, 0], one], dim=1)
        state = torch.tensordot(h, state, dims=([1], [1])).movedim(0, 1)
        p0 = state[:, 0].abs().square().reshape(m * m, -1).sum(dim=1)
        return torch.sqrt(torch.clamp(2 * p0 - 1, min=0)).reshape(m, m).T

    checked(run().numpy(), m)
    return run


def qiskit_fidelity(m):
    from qiskit_machine_learning.circuit.library import raw_feature_vector
    from qiskit_machine_learning.kernels import FidelityStatevectorKernel

    x = samples(m)
    kernel = FidelityStatevectorKernel(feature_map=raw_feature_vector(FEATURES), enforce_psd=False)
    checked(kernel.evaluate(x), m, squared=True)
    return lambda: kernel.evaluate(x)


def lightning_per_pair(m):
    import pennylane as qml

    x = samples(m)
    dev = qml.device("lightning.qubit", wires=2 * QUBITS + 1)

    @qml.qnode(dev)
    def swap_test(a, b):
        qml.AmplitudeEmbedding(a, wires=range(1, QUBITS + 1), normalize=True)
        qml.AmplitudeEmbedding(b, wires=range(QUBITS + 1, 2 * QUBITS + 1), normalize=True)
        qml.Hadamard(0)
        for j in range(QUBITS):
            qml.CSWAP(wires=[0, 1 + j, QUBITS + 1 + j])
        qml.Hadamard(0)
        return qml.probs(wires=0)

    def run():
        out = np.zeros((m, m))
        for i in range(m):
            for j in range(m):
                out[j, i] = np.sqrt(max(2 * swap_test(x[j], x[i])[0] - 1, 0))
        return out

    checked(run(), m)
    return run


# ---- SPSA -----------------------------------------------------------------------------------------

TARGET = np.linspace(-1, 1, 8)


def cost(theta):
    return float(np.sum((theta - TARGET) ** 2))


def ours_spsa(iterations):
    from pytorvane.qnn.opt import SPSA

    spsa = SPSA(maxiter=iterations, c0=0.3)
    start = np.zeros(8)
    np.random.seed(3)
    got = spsa.optimize(cost, start, iterations)
    np.random.seed(3)
    want = numpy_spsa(iterations)()
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)
    return lambda: spsa.optimize(cost, start, iterations)


def numpy_spsa(iterations):
    c0, c1, c2, c3, c4 = 0.3, 0.2, 0.602, 0.101, iterations * 0.1
    start = np.zeros(8)

    def run():
        theta = start
        plus_costs, minus_costs, plus_thetas, minus_thetas = [], [], [], []
        for k in range(iterations):
            a, c = c0 / (k + 1 + c4) ** c2, c1 / (k + 1) ** c3
            delta = 2 * np.random.randint(2, size=8) - 1
            plus, minus = theta + c * delta, theta - c * delta
            fp, fm = cost(plus), cost(minus)
            theta = theta - a * (fp - fm) * delta / (2 * c)
            if k % 5 == 0:
                plus_costs.append(fp), minus_costs.append(fm), plus_thetas.append(plus), minus_thetas.append(minus)
        return [cost(theta), theta, plus_costs, minus_costs, plus_thetas, minus_thetas]

    return run


# ---- the sampled quantum kernel of the variational SVM ------------------------------------------

KERNEL_QUBITS = 10


def kernel_samples(m):
    return np.random.default_rng(8).uniform(0, 2 * np.pi, (m, KERNEL_QUBITS))


def simulated_zero_probability(xp, x, y, complex_dtype):
    """The exact all-zero probability of the kernel circuit for rows x[k], y[k] (arrays [P, n]
    of module ``xp``, numpy or torch), the gates as tensor operations."""
    n, pairs = x.shape[1], x.shape[0]
    state = xp.zeros((pairs, 2 ** n), dtype=complex_dtype)
    state[:, 0] = 1
    state = state.reshape((pairs,) + (2,) * n)  # axis 1 + q is qubit q
    h = xp.asarray(np.array([[1, 1], [1, -1]]) / np.sqrt(2)).to(complex_dtype) if xp.__name__ == "torch" else \
        np.array([[1, 1], [1, -1]], dtype=complex_dtype) / np.sqrt(2)

    def hadamard(s, q):
        return xp.movedim(xp.tensordot(h, s, dims=([1], [1 + q])), 0, 1 + q) if xp.__name__ == "torch" else \
            np.moveaxis(np.tensordot(h, s, axes=([1], [1 + q])), 0, 1 + q)

    def phase(s, q, angle):  # U1 on qubit q, one angle per row
        shape = [pairs] + [1] * n
        shape[1 + q] = 2
        one = xp.zeros(shape, dtype=complex_dtype)
        one[(slice(None),) + (0,) * n] = 1
        index = [slice(None)] + [0] * n
        index[1 + q] = 1
        one[tuple(index)] = xp.exp(1j * angle)
        return s * one

    def cnot(s):  # control qubit 0, target qubit 1
        s = s.clone() if xp.__name__ == "torch" else s.copy()
        s[:, 1] = s[:, 1].flip(1) if xp.__name__ == "torch" else s[:, 1, ::-1]
        return s

    pi = np.pi
    xp_pair = (2.0 * (pi - x[:, 0])) * (pi - x[:, 1])
    yp_pair = (-2.0 * (pi - y[:, 0])) * (pi - y[:, 1])
    for layer in range(2):
        for q in range(n):
            state = phase(hadamard(state, q), q, 2.0 * x[:, q])
        state = phase(cnot(state), 1, xp_pair)
        if layer == 0:
            state = cnot(state)
    state = cnot(phase(state, 1, yp_pair))
    for layer in range(2):
        for q in range(n):
            state = hadamard(phase(state, q, -2.0 * y[:, q]), q)
        if layer == 0:
            state = cnot(phase(cnot(state), 1, yp_pair))
    first = state.reshape(pairs, -1)[:, 0]
    return first.real ** 2 + first.imag ** 2


def checked_kernel(kernel, m):
    x = kernel_samples(m)
    i, j = np.triu_indices(m, k=1)
    exact = np.ones((m, m))
    exact[i, j] = exact[j, i] = simulated_zero_probability(np, x[i], x[j], np.complex128)
    assert np.all(np.abs(np.asarray(kernel) - exact) <= 4 * np.sqrt(exact * (1 - exact) / 1024) + 0.02)


def ours_kernel_evaluate(m):
    from pytorvane.qnn.svm.qkernel_svm import QuantumKernel_Torvane

    x = kernel_samples(m)
    kernel = QuantumKernel_Torvane(n_qbits=KERNEL_QUBITS)
    checked_kernel(kernel.evaluate(x), m)
    return lambda: kernel.evaluate(x)


def torch_kernel_evaluate(m):
    import torch

    x = torch.from_numpy(kernel_samples(m))
    i, j = np.triu_indices(m, k=1)
    i, j = torch.from_numpy(i), torch.from_numpy(j)

    def run():
        p = simulated_zero_probability(torch, x[i], x[j], torch.complex128).clamp(0, 1)
        counts = torch.binomial(torch.full_like(p, 1024.0), p)
        values = torch.where(counts == 0, torch.tensor(0.0001, dtype=p.dtype), counts / 1024)
        kernel = torch.ones((m, m), dtype=p.dtype)
        kernel[i, j] = values
        kernel[j, i] = values
        d, u = torch.linalg.eigh(kernel)
        return u @ torch.diag(torch.clamp(d, min=0)) @ u.T

    checked_kernel(run().numpy(), m)
    return run


def kernel_gate_list(x, y):
    """The kernel circuit of the pair (x, y) as ("H", q), ("U1", q, angle) and ("CNOT",) items, in
    the order ``simulated_zero_probability`` applies them (CNOT: control 0, target 1)."""
    n, pi = len(x), np.pi
    x_pair, y_pair = 2.0 * (pi - x[0]) * (pi - x[1]), -2.0 * (pi - y[0]) * (pi - y[1])
    gates = []
    for layer in range(2):
        for q in range(n):
            gates += [("H", q), ("U1", q, 2.0 * x[q])]
        gates += [("CNOT",), ("U1", 1, x_pair)] + ([("CNOT",)] if layer == 0 else [])
    gates += [("U1", 1, y_pair), ("CNOT",)]
    for layer in range(2):
        for q in range(n):
            gates += [("U1", q, -2.0 * y[q]), ("H", q)]
        if layer == 0:
            gates += [("CNOT",), ("U1", 1, y_pair), ("CNOT",)]
    return gates


def sampled_kernel_from(share_of_zeros, x):
    """The kernel matrix as ``evaluate`` assembles it: the sampled share of every pair above the
    diagonal (0.0001 for none), mirrored, ones on the diagonal, then the positive semi-definite step."""
    m = len(x)
    kernel = np.eye(m)
    for i, j in zip(*np.triu_indices(m, k=1)):
        value = share_of_zeros(x[i], x[j])
        kernel[i, j] = kernel[j, i] = 0.0001 if value == 0 else value
    d, u = np.linalg.eigh(kernel)
    return u @ np.diag(np.maximum(d, 0)) @ u.T


def lightning_kernel_per_pair(m):
    import pennylane as qml

    x = kernel_samples(m)
    dev = qml.device("lightning.qubit", wires=KERNEL_QUBITS)

    @qml.set_shots(1024)
    @qml.qnode(dev)
    def circuit(a, b):
        for gate in kernel_gate_list(a, b):
            if gate[0] == "H":
                qml.Hadamard(gate[1])
            elif gate[0] == "U1":
                qml.PhaseShift(gate[2], wires=gate[1])
            else:
                qml.CNOT(wires=[0, 1])
        return qml.probs(wires=range(KERNEL_QUBITS))

    def run():
        return sampled_kernel_from(lambda a, b: float(circuit(a, b)[0]), x)

    checked_kernel(run(), m)
    return run


def ours_kernel_sdk_road(m):
    from pytorvane.qnn.svm.qkernel_svm import QuantumKernel_Torvane

    class PerPair(QuantumKernel_Torvane):  # a run_circuit of its own: every pair is one SDK run
        def run_circuit(self, n_qbits, weights_x, weights_y):
            return super().run_circuit(n_qbits, weights_x, weights_y)

    x = kernel_samples(m)
    kernel = PerPair(n_qbits=KERNEL_QUBITS)
    checked_kernel(kernel.evaluate(x), m)
    return lambda: kernel.evaluate(x)


def qiskit_kernel_fidelity(m):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit_machine_learning.kernels import FidelityStatevectorKernel

    x = kernel_samples(m)
    f = ParameterVector("x", KERNEL_QUBITS)
    feature_map = QuantumCircuit(KERNEL_QUBITS)
    for _ in range(2):
        for q in range(KERNEL_QUBITS):
            feature_map.h(q)
            feature_map.p(2 * f[q], q)
        feature_map.cx(0, 1)
        feature_map.p(2 * (np.pi - f[0]) * (np.pi - f[1]), 1)
        feature_map.cx(0, 1)
    kernel = FidelityStatevectorKernel(feature_map=feature_map)
    i, j = np.triu_indices(m, k=1)
    exact = simulated_zero_probability(np, x[i], x[j], np.complex128)
    np.testing.assert_allclose(kernel.evaluate(x)[i, j], exact, atol=1e-9)  # exact fidelities: no shots
    return lambda: kernel.evaluate(x)


# ---- one training of the variational SVM ----------------------------------------------------------

VQC_SEED = 21
VQC_ROWS = 40
VQC_ITERATIONS = 40  # vqc_qsvm's default: 81 cost evaluations with the final one


def vqc_data():
    """40 two-feature rows in [0, 2 pi), label 1 then label 0, as the dataset generator orders them."""
    x = np.random.default_rng(5).uniform(0, 2 * np.pi, (VQC_ROWS, 2))
    return x, np.repeat([1, 0], VQC_ROWS // 2)


def vqc_probabilities(xp, x, theta, complex_dtype):
    """[rows, 4] outcome probabilities (index bit q is qubit q) of the classifier's circuit: two
    passes of H, U1(2 x_i) on each qubit and CNOT, U1(2 (pi - x0)(pi - x1)) on qubit 1, CNOT;
    then three repetitions of RY, RZ on each qubit and CZ. ``xp`` is numpy or torch."""
    rows = x.shape[0]
    state = xp.zeros((rows, 2, 2), dtype=complex_dtype)  # axis 1: qubit 1, axis 2: qubit 0
    state[:, 0, 0] = 1

    def mat(m):
        return xp.asarray(np.asarray(m, dtype=np.complex128), dtype=complex_dtype)

    def one(s, m, q):  # a block shared by every row
        return s @ m.T if q == 0 else m @ s

    def phase(s, q, angle):  # U1 on qubit q, one angle per row
        factor = xp.exp(1j * angle)
        if q == 0:
            s[:, :, 1] *= factor[:, None]
        else:
            s[:, 1, :] *= factor[:, None]
        return s

    def cnot(s):  # control qubit 0, target qubit 1
        s[:, :, 1] = s[:, [1, 0], 1]
        return s

    h = mat(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
    entangle = 2 * (np.pi - x[:, 0]) * (np.pi - x[:, 1])
    for _ in range(2):
        state = phase(one(state, h, 0), 0, 2 * x[:, 0])
        state = phase(one(state, h, 1), 1, 2 * x[:, 1])
        state = cnot(phase(cnot(state), 1, entangle))
    p = 0
    for _ in range(3):
        for q in range(2):
            c, s = np.cos(theta[p] / 2), np.sin(theta[p] / 2)
            state = one(state, mat([[c, -s], [s, c]]), q)
            p += 1
        for q in range(2):
            e = np.exp(-0.5j * theta[p])
            state = one(state, mat([[e, 0], [0, np.conj(e)]]), q)
            p += 1
        state[:, 1, 1] *= -1
    amps = state.reshape(rows, 4)  # flat index q0 + 2 q1
    return amps.real ** 2 + amps.imag ** 2


def vqc_training(probabilities, loss):
    """vqc_qsvm().train's SPSA on one batch of every row, the draws from numpy's generator in
    the same order (initial parameters, then per iteration the direction and, per cost, one
    1024-shot multinomial per row): [final cost, theta]."""
    _, y = vqc_data()
    target = np.eye(2)[y]
    c0, c1, c2, c3, c4 = 4.0, 0.2, 0.602, 0.101, VQC_ITERATIONS * 0.1

    def cost(theta):
        p = probabilities(theta)
        counts = np.array([np.random.multinomial(1024, row / row.sum()) for row in p])
        probs = np.stack([counts[:, 0] + counts[:, 3], counts[:, 1] + counts[:, 2]], axis=1) / 1024
        return loss(target, probs)

    np.random.seed(VQC_SEED)
    theta = np.random.normal(size=[12])
    for k in range(VQC_ITERATIONS):
        a, c = c0 / np.power(k + 1 + c4, c2), c1 / np.power(k + 1, c3)
        delta = 2 * np.random.randint(2, size=12) - 1
        fp, fm = cost(theta + c * delta), cost(theta - c * delta)
        theta = theta - a * ((fp - fm) * delta / (2.0 * c))
    return [cost(theta), theta]


def numpy_bce(target, probs):
    logs = np.maximum(np.log(probs), -100), np.maximum(np.log(1 - probs), -100)
    return float(np.mean(-(target * logs[0] + (1 - target) * logs[1])))


def vqc_reference():
    x, _ = vqc_data()
    return vqc_training(lambda theta: vqc_probabilities(np, x, theta, np.complex128), numpy_bce)


def checked_training(got):
    want = vqc_reference()
    assert abs(float(np.asarray(got[0]).reshape(-1)[0]) - want[0]) <= 1e-9, (got[0], want[0])
    np.testing.assert_allclose(got[1], want[1], rtol=0, atol=1e-9)


def ours_vqc_train():
    from pytorvane.qnn.svm.qkernel_svm import vqc_qsvm

    x, y = vqc_data()

    def run():
        np.random.seed(VQC_SEED)
        model = vqc_qsvm()
        theta = model.train(x, y)
        return [model.ret["cost_opt"], theta]

    checked_training(run())
    return run


def torch_vqc_train():
    import torch

    x, _ = vqc_data()
    xt = torch.from_numpy(x)

    def loss(target, probs):
        return torch.nn.functional.binary_cross_entropy(torch.from_numpy(probs), torch.from_numpy(target)).item()

    def run():
        return vqc_training(lambda theta: vqc_probabilities(torch, xt, theta, torch.complex128).numpy(), loss)

    checked_training(run())
    return run


def cases():
    big, small = (40, 12) if QUICK else (100, 30)  # a quick pass: about a sixth of the pairs
    return [
        Case(f"kernel q {big}x32 ({big * big} swap tests)", pytorvane=(ours_batched, big), torch=(torch_batched, big)),
        Case(f"kernel q {big}x32 vs qiskit fidelity", pytorvane=(ours_batched, big), qiskit=(qiskit_fidelity, big)),
        Case(f"kernel q {small}x32 vs lightning per pair", pytorvane=(ours_batched, small),
             lightning=(lightning_per_pair, small)),
        Case(f"kernel q {small}x32 vs our SDK road", pytorvane=(ours_batched, small),
             sdk_road=(ours_sdk_road, small)),
        Case("SPSA.optimize 1000 iterations", pytorvane=(ours_spsa, 1000), numpy=(numpy_spsa, 1000)),
        Case(f"sampled kernel {big}x10 ({big * (big - 1) // 2} circuits)", pytorvane=(ours_kernel_evaluate, big),
             torch=(torch_kernel_evaluate, big)),
        Case(f"sampled kernel {big}x10 vs qiskit exact fidelity", pytorvane=(ours_kernel_evaluate, big),
             qiskit=(qiskit_kernel_fidelity, big)),
        Case(f"sampled kernel {small}x10 ({small * (small - 1) // 2} circuits) vs lightning per pair",
             pytorvane=(ours_kernel_evaluate, small), lightning=(lightning_kernel_per_pair, small)),
        Case(f"sampled kernel {small}x10 vs our per-pair SDK road", pytorvane=(ours_kernel_evaluate, small),
             sdk_road=(ours_kernel_sdk_road, small)),
        Case("vqc_qsvm.train defaults (40 rows, 81 evaluations)", pytorvane=ours_vqc_train, torch=torch_vqc_train),
    ]


if __name__ == "__main__":
    main(cases)
