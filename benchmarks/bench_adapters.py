"""The adapters' own cost around the user's circuit runs.

One training step (forward, backward, Adam) of ``QiskitAdapter`` on the
docstring's circuit: batch B = 32 (8 with --quick), N = 4 features, P = 24 weights, <Z0>. The
user's object runs its circuit on ``AerSimulator`` (statevector method, exact
expectation saved in the circuit), or with ``Statevector``. Peers:

- loop: the floor, the same B + 2·B·(P + N) ``run`` calls with the same
  arguments made in a plain Python loop. Goal: ours/loop <= 1.05.
- aer: the all-Qiskit road of a user, the same step with the same
  parameter-shift gradient written against Aer, the 1 + 2(P + N) bound
  circuits of a sample in one ``AerSimulator.run`` call, Adam in numpy. It
  shows what the one-run-per-shift contract of the adapter costs.
- qml: ``EstimatorQNN`` + ``TorchConnector`` of qiskit-machine-learning on the
  same circuit, torch's Adam (benchmarks/requirements.txt). No goal.

The same floor line for ``CirqAdapter`` on ``cirq.Simulator`` (B + 2·B·P calls;
the input gets no gradient).

Before timing, every builder checks its step's output and gradients against
an exact reference (Statevector evaluations of the shift rule).
"""

import os
import sys

import numpy as np

from _harness import QUICK, Case, main

# The circuits are the adapter tests' own: one definition for both.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.qnn._interop_circuits import N_QISKIT as N, P_QISKIT as P, QiskitExact, qiskit_circuit  # noqa: E402

B = 8 if QUICK else 32  # a quick pass: a quarter of the runs
LR = 0.01


def inputs():
    rng = np.random.default_rng(3)
    return rng.uniform(0, np.pi, (B, N)), rng.uniform(0, 2 * np.pi, P), rng.uniform(0, 1, (B, 1))


# ---- the circuits -------------------------------------------------------------------------------


class AerObject(QiskitExact):
    """The user's object: exact <Z0> from Aer's statevector method."""

    def __init__(self):
        from qiskit_aer import AerSimulator

        super().__init__()
        self.circuit.save_expectation_value(self.observable, range(4))
        self.simulator = AerSimulator(method="statevector")

    def run(self, **kwargs):
        result = self.simulator.run(self.bound(kwargs["x"], kwargs["w"])).result()
        return float(np.real(result.data(0)["expectation_value"]))


class CirqObject:
    """The same circuit in Cirq, symbols x0..x3 and w0..w23."""

    def __init__(self):
        import cirq
        import sympy

        q = cirq.LineQubit.range(4)
        x, w = sympy.symbols("x0:4"), sympy.symbols("w0:24")
        ops = [cirq.ry(x[i])(q[i]) for i in range(4)]
        for layer in range(2):
            for i in range(4):
                ops += [cirq.rx(w[12 * layer + 3 * i])(q[i]), cirq.ry(w[12 * layer + 3 * i + 1])(q[i]),
                        cirq.rz(w[12 * layer + 3 * i + 2])(q[i])]
            ops += [cirq.CNOT(q[i], q[(i + 1) % 4]) for i in range(4)]
        self._circuit, self.qubits = cirq.Circuit(ops), q
        self.simulator = cirq.Simulator(dtype=np.complex128)

    def run(self, resolver, x):
        state = self.simulator.simulate(self._circuit, param_resolver=resolver, qubit_order=self.qubits)
        probs = np.abs(state.final_state_vector.reshape([2] * 4)) ** 2
        return float(probs[0].sum() - probs[1].sum())


# ---- the exact reference ------------------------------------------------------------------------


def shift_rule(f, x, w, g, with_x=True):
    """Output [B, 1] and the shift-rule gradients of sum(g * f) for the
    weights [P] and the input [B, N] (f(x_row, w) is a scalar)."""
    y = np.array([[f(r, w)] for r in x])
    gw, gx = np.zeros(P), np.zeros((B, N))
    for b, r in enumerate(x):
        for j in range(P):
            gw[j] += g[b, 0] * (f(r, _shift(w, j, 1)) - f(r, _shift(w, j, -1))) / 2
        for j in range(N if with_x else 0):
            gx[b, j] = g[b, 0] * (f(_shift(r, j, 1), w) - f(_shift(r, j, -1), w)) / 2
    return y, gw, gx


def _shift(values, j, sign):
    out = values.copy()
    out[j] += sign * np.pi / 2
    return out


_REFERENCE = {}


def reference(with_x=True):
    if with_x not in _REFERENCE:
        x, w, g = inputs()
        sv = QiskitExact()
        _REFERENCE[with_x] = shift_rule(lambda r, v: sv.run(x=r, w=v), x, w, g, with_x)
    return _REFERENCE[with_x]


def check(y, gw, gx=None, with_x=True, atol=1e-8):
    ry, rgw, rgx = reference(with_x)
    np.testing.assert_allclose(y, ry, atol=atol)
    np.testing.assert_allclose(gw, rgw, atol=atol)
    if gx is not None:
        np.testing.assert_allclose(gx, rgx, atol=atol)


# ---- ours ---------------------------------------------------------------------------------------


def ours(kind):
    from pytorvane.dtype import kfloat64
    from pytorvane.optim import Adam
    from pytorvane.tensor import QTensor

    x, w, g = inputs()
    if kind == "cirq":
        from pytorvane.qnn.utils.cirqadapter import CirqAdapter

        layer = CirqAdapter(CirqObject(), P)
    else:
        from pytorvane.qnn.utils.qiskitadapter import QiskitAdapter

        layer = QiskitAdapter(AerObject() if kind == "aer" else QiskitExact(), P)
    layer.m_para.init_from_tensor(QTensor(w, dtype=kfloat64))
    xt = QTensor(x, dtype=kfloat64, requires_grad=kind != "cirq")
    gt = QTensor(g, dtype=kfloat64)
    optimizer = Adam(layer.parameters(), lr=LR)

    def step():
        optimizer.zero_grad()
        (layer(xt) * gt).sum().backward()
        optimizer.step()

    y = layer(xt)
    (y * gt).sum().backward()
    check(y.to_numpy(), layer.m_para.grad.to_numpy(), None if kind == "cirq" else xt.grad.to_numpy(),
          with_x=kind != "cirq")
    return step


# ---- peers --------------------------------------------------------------------------------------


def loop(kind):
    """The adapter's run calls, by hand."""
    x, w, g = inputs()
    if kind == "cirq":
        import cirq
        import sympy

        obj = CirqObject()
        ws, xs = sympy.symbols("w0:24"), sympy.symbols("x0:4")

        def f(r, v):
            return obj.run(cirq.ParamResolver({**dict(zip(ws, v)), **dict(zip(xs, r))}), r)

        with_x = False
    else:
        obj = AerObject() if kind == "aer" else QiskitExact()

        def f(r, v):
            return obj.run(x=r, w=v)

        with_x = True
    y, gw, gx = shift_rule(f, x, w, g, with_x)
    check(y, gw, gx if with_x else None, with_x)
    return lambda: shift_rule(f, x, w, g, with_x)


class NumpyAdam:
    def __init__(self, w):
        self.w, self.m, self.v, self.t = w, np.zeros_like(w), np.zeros_like(w), 0

    def step(self, grad, beta1=0.9, beta2=0.999, eps=1e-8):
        self.t += 1
        self.m = beta1 * self.m + (1 - beta1) * grad
        self.v = beta2 * self.v + (1 - beta2) * grad * grad
        m_hat, v_hat = self.m / (1 - beta1 ** self.t), self.v / (1 - beta2 ** self.t)
        self.w -= LR * m_hat / (np.sqrt(v_hat) + eps)


def aer_batched():
    """The user's all-Qiskit road: every circuit of a sample in one Aer run."""
    x, w, g = inputs()
    obj = AerObject()

    def evaluate(w):
        y, gw, gx = np.zeros((B, 1)), np.zeros(P), np.zeros((B, N))
        for b, r in enumerate(x):
            circuits = [obj.bound(r, w)]
            circuits += [obj.bound(r, _shift(w, j, s)) for j in range(P) for s in (1, -1)]
            circuits += [obj.bound(_shift(r, j, s), w) for j in range(N) for s in (1, -1)]
            result = obj.simulator.run(circuits).result()
            e = np.array([np.real(result.data(i)["expectation_value"]) for i in range(len(circuits))])
            y[b, 0] = e[0]
            shifts = (e[1::2] - e[2::2]) / 2
            gw += g[b, 0] * shifts[:P]
            gx[b] = g[b, 0] * shifts[P:]
        return y, gw, gx

    y, gw, gx = evaluate(w)
    check(y, gw, gx)
    adam = NumpyAdam(w.copy())

    def step():
        _, gw, _ = evaluate(adam.w)
        adam.step(gw)

    return step


def qml_torch():
    import torch
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_machine_learning.connectors import TorchConnector
    from qiskit_machine_learning.neural_networks import EstimatorQNN

    x, w, g = inputs()
    circuit, px, pw = qiskit_circuit()
    qnn = EstimatorQNN(circuit=circuit, observables=SparsePauliOp("IIIZ"), input_params=list(px),
                       weight_params=list(pw), input_gradients=True)
    model = TorchConnector(qnn, initial_weights=torch.tensor(w))
    xt = torch.tensor(x, requires_grad=True)
    gt = torch.tensor(g)
    y = model(xt)
    (y * gt).sum().backward()
    # TorchConnector hands its outputs and gradients back in single precision.
    check(y.detach().numpy(), model.weight.grad.numpy(), xt.grad.numpy(), atol=1e-5)
    optimizer = torch.optim.Adam(model.parameters(), lr=LR)

    def step():
        optimizer.zero_grad()
        (model(xt) * gt).sum().backward()
        optimizer.step()

    return step


def cases():
    return [
        Case("qiskit Aer step vs run loop", pytorvane=(ours, "aer"), loop=(loop, "aer")),
        Case("qiskit Statevector step vs run loop", pytorvane=(ours, "statevector"), loop=(loop, "statevector")),
        Case("qiskit Aer step vs batched Aer", pytorvane=(ours, "aer"), aer=aer_batched),
        Case("qiskit step vs EstimatorQNN+Torch", pytorvane=(ours, "aer"), qml=qml_torch),
        Case("cirq step vs run loop", pytorvane=(ours, "cirq"), loop=(loop, "cirq")),
    ]


if __name__ == "__main__":
    main(cases)
