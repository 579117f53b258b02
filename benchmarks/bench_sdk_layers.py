"""Batched SDK layers against the same evaluations hand-written on Qiskit Aer.

``QnLayerV3`` forward + backward: batch 16, 4 qubits, 2 input features, 8
weights (the last feeds a controlled RY, so its column takes the four-term
rule), observable {"Z0": 1.0, "Z1 Z2": 0.5}, 1000 shots. The peer runs the
same forward and shifted circuits (one measured circuit per Pauli term) in a
single ``AerSimulator.run`` of 1000 shots and folds the counts with numpy.

``QDense(6, 2)`` forward + backward: batch 16, exact expectations of Z0 and
Z1; the backward pass evaluates the batch once more and every row with one
feature shifted (16 + 96 programs). The peer evaluates the same circuit with
Aer's estimator (exact expectations), all parameter bindings of a pass in one
call, and contracts the finite differences with numpy.
"""

import numpy as np

from _harness import Case, main

BATCH, N_X, N_W = 16, 2, 8
OBS = {"Z0": 1.0, "Z1 Z2": 0.5}
TERMS = [((0,), 1.0), ((1, 2), 0.5)]


def inputs():
    rng = np.random.default_rng(7)
    return rng.uniform(-np.pi, np.pi, (BATCH, N_X)), rng.uniform(-np.pi, np.pi, N_W)


def pv_layer():
    import pybelmora as pb

    from pytorvane.qnn.qnlayer import QnLayerV3
    from pytorvane.tensor import QTensor

    def circuit(x, w, machine, q, c):
        prog = pb.QProg()
        prog << pb.RY(q[0], x[0]) << pb.RY(q[1], x[1])
        for i in range(4):
            prog << pb.RY(q[i], w[i])
        for i in range(3):
            prog << pb.CNOT(q[i], q[i + 1])
        for i in range(3):
            prog << pb.RX(q[i], w[4 + i])
        prog << pb.RY(q[3], w[7]).control([q[0]])
        return prog

    x, w = inputs()
    layer = QnLayerV3(circuit, N_W, 4, 4, OBS, initializer=lambda shape, dtype=None: w.astype(np.float32))
    xt = QTensor(x.astype(np.float32), requires_grad=True)

    def step():
        layer(xt).backward()

    return step


def aer_layer():
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit_aer import AerSimulator

    x, w = inputs()
    px, pw = ParameterVector("x", N_X), ParameterVector("w", N_W)
    body = QuantumCircuit(4)
    body.ry(px[0], 0)
    body.ry(px[1], 1)
    for i in range(4):
        body.ry(pw[i], i)
    for i in range(3):
        body.cx(i, i + 1)
    for i in range(3):
        body.rx(pw[4 + i], i)
    body.cry(pw[7], 0, 3)
    measured = []
    for qubits, _ in TERMS:
        qc = QuantumCircuit(4, len(qubits))
        qc.compose(body, inplace=True)
        qc.measure(list(qubits), list(range(len(qubits))))
        measured.append(qc)
    params = list(px) + list(pw)
    sim = AerSimulator()
    n_cols = N_X + N_W
    shifts = [(c, s) for c in range(n_cols) for s in (np.pi / 2, -np.pi / 2)] + [(9, 1.5 * np.pi),
                                                                                  (9, -1.5 * np.pi)]
    c_plus = (np.sqrt(2) + 1) / (4 * np.sqrt(2))
    c_minus = (np.sqrt(2) - 1) / (4 * np.sqrt(2))

    def expectations(counts):
        out = []
        for found in counts:
            total = sum(found.values())
            out.append(sum(v * (1 - 2 * (bin(int(k, 2)).count("1") % 2)) for k, v in found.items()) / total)
        return np.array(out)

    def step():
        rows = np.concatenate([x, np.tile(w, (BATCH, 1))], axis=1)
        sets = [rows]
        for c, s in shifts:
            shifted = rows.copy()
            shifted[:, c] += s
            sets.append(shifted)
        allrows = np.concatenate(sets)
        circuits = [qc.assign_parameters(dict(zip(params, r))) for r in allrows for qc in measured]
        counts = sim.run(circuits, shots=1000).result().get_counts()
        e = expectations(counts).reshape(len(allrows), len(TERMS)) @ np.array([c for _, c in TERMS])
        e = e.reshape(len(sets), BATCH)
        plus, minus = e[1:1 + 2 * n_cols:2], e[2:2 + 2 * n_cols:2]
        jac = (plus - minus) / 2
        far = e[-2] - e[-1]
        jac[9] = c_plus * (plus[9] - minus[9]) - c_minus * far
        return jac.T  # [batch, columns]: one output, so the jacobian rows

    return step


QDENSE_IN, QDENSE_OUT, QDENSE_DELTA = 6, 2, 1e-4


def qdense_inputs():
    return np.random.default_rng(11).uniform(-np.pi, np.pi, (BATCH, QDENSE_IN))


def pv_qdense():
    from pytorvane.qnn.qdense import QDense
    from pytorvane.tensor import QTensor

    layer = QDense(QDENSE_IN, QDENSE_OUT)
    xt = QTensor(qdense_inputs(), requires_grad=True)

    def step():
        layer(xt).backward()

    return step


def aer_qdense():
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_aer.primitives import EstimatorV2

    x = qdense_inputs()
    px = ParameterVector("x", QDENSE_IN)
    qc = QuantumCircuit(QDENSE_IN)
    qc.x(range(QDENSE_IN))
    qc.h(range(QDENSE_IN))
    for j in range(QDENSE_IN):
        qc.ry(px[j], j)
        qc.cx(j, (j + QDENSE_OUT) % QDENSE_IN)
    obs = [[SparsePauliOp("I" * (QDENSE_IN - 1 - k) + "Z" + "I" * k)] for k in range(QDENSE_OUT)]
    estimator = EstimatorV2(options={"default_precision": 0.0})
    shifted = np.repeat(x, QDENSE_IN, axis=0)
    shifted[np.arange(BATCH * QDENSE_IN), np.tile(np.arange(QDENSE_IN), BATCH)] += QDENSE_DELTA
    g = np.ones((BATCH, QDENSE_OUT))

    def evaluate(rows):
        return estimator.run([(qc, obs, rows)]).result()[0].data.evs.T  # [rows, outputs]

    def step():
        evaluate(x)  # forward
        e = evaluate(np.concatenate([x, shifted]))  # backward: the batch again, then every shifted row
        base, up = e[:BATCH], e[BATCH:].reshape(BATCH, QDENSE_IN, QDENSE_OUT)
        return np.einsum("bk,bik->bi", g, (up - base[:, None, :]) / QDENSE_DELTA)

    return step


# ---- PQCLayer ---------------------------------------------------------------------------------------
# Defaults (4 qubits, rep 3, 16 weights, terms Z0 and Z1), forward + backward on
# a batch of 16: 32 exact expectations forward, 2 * 16 * 16 * 2 = 1024 for the
# weights' shift rule. The peer evaluates the same circuit's bindings of a pass
# (forward and every shifted weight vector) in one exact EstimatorV2 call.

PQC_N, PQC_REP, PQC_FEATURES = 4, 3, 7
PQC_W = PQC_N * (PQC_REP + 1)


def pqc_inputs():
    rng = np.random.default_rng(11)
    return rng.uniform(-np.pi, np.pi, (BATCH, PQC_FEATURES)), rng.uniform(-np.pi, np.pi, PQC_W)


def pv_pqc():
    from pytorvane.nn import Parameter
    from pytorvane.qnn.pqc.pqc import PQCLayer
    from pytorvane.tensor import QTensor

    x, w = pqc_inputs()
    layer = PQCLayer("cpu", PQC_N, PQC_REP, "Z0 Z1")
    layer.weights = Parameter([PQC_W], lambda shape, dtype=None: w.astype(np.float32))
    xt = QTensor(x.astype(np.float32))

    def step():
        layer(xt).backward()

    return step


def aer_pqc():
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_aer.primitives import EstimatorV2

    x, w = pqc_inputs()
    # Bindings go in the parameters' name order: inputs, then weights.
    px, pw = ParameterVector("input", PQC_FEATURES), ParameterVector("weight", PQC_W)
    qc = QuantumCircuit(PQC_N)
    for q in range(4):
        qc.h(q)
    for q in range(4):
        qc.rz(px[q], q)
    for a, f in ((0, 4), (1, 5), (2, 6)):
        qc.cx(a, a + 1)
        qc.rz(px[f], a + 1)
        qc.cx(a, a + 1)
    for j in range(PQC_N):
        qc.rx(pw[j], j)
    for r in range(PQC_REP):
        for j in range(PQC_N - 1):
            qc.cx(j, j + 1)
        for j in range(PQC_N):
            qc.rz(pw[(r + 1) * PQC_N + j], j)
    observables = [[SparsePauliOp("I" * (PQC_N - 1 - q) + "Z" + "I" * q)] for q in (0, 1)]
    estimator = EstimatorV2(options={"default_precision": 0.0})  # exact expectations
    g = np.ones((BATCH, 2))

    def step():
        base = np.concatenate([x, np.tile(w, (BATCH, 1))], axis=1)
        sets = [base]
        for k in range(PQC_W):
            for s in (np.pi / 2, -np.pi / 2):
                shifted = base.copy()
                shifted[:, PQC_FEATURES + k] += s
                sets.append(shifted)
        evs = estimator.run([(qc, observables, np.concatenate(sets))]).result()[0].data.evs  # [terms, bindings]
        e = evs.T.reshape(len(sets), BATCH, 2)
        return e[0], ((e[1::2] - e[2::2]) / 2 * g).sum(axis=(1, 2))

    return step


# ---- TorchBelmora3AdjointQnLayer ------------------------------------------------------------------
# Five qubits: RX per input, a CNOT chain and RX, RZ, RY per qubit on 15
# weights; three observables; forward + backward on a batch of 16 (the
# stand-in's adjoint method, one run per row). The peer gets the same
# derivatives by the shift rule on every input and weight: all bindings of the
# pass in one exact EstimatorV2 call.

ADJ_N = 5
ADJ_W = 3 * ADJ_N
ADJ_OBS = [{"X0 X1 X2 X3 X4": 1.0}, {"Z0": 1.0}, {"Z1 Z2": 0.5, "Y3": -0.25}]


def adjoint_inputs():
    rng = np.random.default_rng(13)
    return rng.uniform(-np.pi, np.pi, (BATCH, ADJ_N)), rng.uniform(-np.pi, np.pi, ADJ_W)


def pv_adjoint():
    import torch

    from pytorvane import backends
    from pytorvane.dtype import kfloat64
    from pytorvane.qnn.bm3.torch.belmora3_layer import TorchBelmora3AdjointQnLayer

    def circuit(x, param):
        from pybelmora3.vqweave import CNOT, RX, RY, RZ, VQWeave

        vqc = VQWeave()
        vqc.set_Param(len(x) + len(param))
        for i in range(ADJ_N):
            vqc << RX(i, vqc.Param([i]))
        for i in range(ADJ_N - 1):
            vqc << CNOT(i, i + 1)
        for i in range(ADJ_N):
            vqc << RX(i, vqc.Param([ADJ_N + i])) << RZ(i, vqc.Param([2 * ADJ_N + i]))
            vqc << RY(i, vqc.Param([3 * ADJ_N + i]))
        return vqc

    backends.set_backend("torch")
    x, w = adjoint_inputs()
    layer = TorchBelmora3AdjointQnLayer(circuit, ADJ_W, ADJ_OBS, dtype=kfloat64)
    with torch.no_grad():
        layer.m_para.copy_(torch.from_numpy(w))
    xt = torch.tensor(x, requires_grad=True)

    def step():
        y = layer(xt)
        (y if isinstance(y, torch.Tensor) else y.data).sum().backward()

    return step


def aer_adjoint():
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_aer.primitives import EstimatorV2

    x, w = adjoint_inputs()
    # Bindings follow the parameters' names: "input" sorts before "weight".
    px, pw = ParameterVector("input", ADJ_N), ParameterVector("weight", ADJ_W)
    qc = QuantumCircuit(ADJ_N)
    for i in range(ADJ_N):
        qc.rx(px[i], i)
    for i in range(ADJ_N - 1):
        qc.cx(i, i + 1)
    for i in range(ADJ_N):
        qc.rx(pw[i], i)
        qc.rz(pw[ADJ_N + i], i)
        qc.ry(pw[2 * ADJ_N + i], i)

    def label(term):
        letters = ["I"] * ADJ_N
        for part in term.split():
            letters[ADJ_N - 1 - int(part[1:])] = part[0]
        return "".join(letters)

    observables = [[SparsePauliOp.from_list([(label(t), c) for t, c in obs.items()])] for obs in ADJ_OBS]
    estimator = EstimatorV2(options={"default_precision": 0.0})
    n_cols = ADJ_N + ADJ_W

    def step():
        base = np.concatenate([x, np.tile(w, (BATCH, 1))], axis=1)
        sets = [base]
        for c in range(n_cols):
            for s in (np.pi / 2, -np.pi / 2):
                shifted = base.copy()
                shifted[:, c] += s
                sets.append(shifted)
        evs = estimator.run([(qc, observables, np.concatenate(sets))]).result()[0].data.evs  # [obs, bindings]
        e = evs.T.reshape(len(sets), BATCH, len(ADJ_OBS))
        jac = (e[1::2] - e[2::2]) / 2  # [columns, batch, obs]
        return e[0], jac.sum(axis=2)

    return step


def cases():
    return [Case("QnLayerV3 fwd+bwd b16 q4 x2 w8 (1 CRY)", pytorvane=pv_layer, qiskit=aer_layer),
            Case("QDense(6, 2) fwd+bwd b16", pytorvane=pv_qdense, qiskit=aer_qdense),
            Case("PQCLayer fwd+bwd b16 q4 rep3 w16 (2 terms)", pytorvane=pv_pqc, qiskit=aer_pqc),
            Case("Belmora3AdjointQnLayer fwd+bwd b16 q5 w15 (3 obs)", pytorvane=pv_adjoint, qiskit=aer_adjoint)]


if __name__ == "__main__":
    main(cases)
