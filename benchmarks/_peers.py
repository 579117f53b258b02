"""Builders for the state-vector simulators of the ``bench`` extra, as their
users call them: PennyLane Lightning's state-vector class directly and
through PennyLane's device, and qulacs' ``update_quantum_state``.

Each builder imports its library itself (the harness times every library in
a process of its own) and checks the first result against a dense numpy
reference before handing back the callable to time, so every row times the
same operation on every side.

Wires are numbered as ours and Lightning's: wire 0 is the most significant
bit of an amplitude's index. qulacs numbers qubits from the least
significant bit, so wire w is its qubit n - 1 - w.
"""

import numpy as np

ONE_GATE_NAMES = ("h", "rx", "rz", "cnot")
ANGLE = 0.3


def gate_wires(n, name, target):
    """The wires of a benchmark gate; a CNOT's control is the mirror of its target."""
    return [n - 1 - target, target] if name == "cnot" else [target]


def gate_matrix(name):
    c, s = np.cos(ANGLE / 2), np.sin(ANGLE / 2)
    return {"h": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
            "rx": np.array([[c, -1j * s], [-1j * s, c]]),
            "rz": np.diag([c - 1j * s, c + 1j * s]),
            "cnot": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])}[name].astype(np.complex128)


def reference_gate(flat, n, name, target):
    """The benchmark gate applied to a flat state by numpy (the oracle)."""
    wires = gate_wires(n, name, target)
    k = len(wires)
    psi = flat.reshape((2,) * n)
    out = np.tensordot(gate_matrix(name).reshape((2,) * (2 * k)), psi, axes=(list(range(k, 2 * k)), wires))
    return np.moveaxis(out, list(range(k)), wires).reshape(-1)


def check_equal(got, want, what, atol=1e-10):
    err = float(np.max(np.abs(np.asarray(got) - np.asarray(want))))
    if not err <= atol:
        raise AssertionError(f"{what}: differs from the numpy reference by {err:.3g}")


def random_state(n, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(2**n) + 1j * rng.standard_normal(2**n)
    return a / np.linalg.norm(a)


# ---- one gate on a state ---------------------------------------------------------------------


def _lightning_apply(sv, name, wires, inverse=False, params=()):
    method = {"h": "Hadamard", "rx": "RX", "rz": "RZ", "cnot": "CNOT"}.get(name, name)
    getattr(sv, method)(wires, inverse, list(params))


def lightning_gate(n, name, target):
    """One gate on Lightning's StateVectorC128, called from Python directly."""
    from pennylane_lightning.lightning_qubit_ops import StateVectorC128

    start = random_state(n)
    sv = StateVectorC128(n)
    sv.setStateVector(start, list(range(n)))
    wires, params = gate_wires(n, name, target), [ANGLE] if name in ("rx", "rz") else []
    _lightning_apply(sv, name, wires, params=params)
    got = np.empty_like(start)
    sv.getState(got)
    check_equal(got, reference_gate(start, n, name, target), f"lightning {name} on wire {target}")
    return lambda: _lightning_apply(sv, name, wires, params=params)


def qulacs_gate(n, name, target):
    """One gate object of qulacs applied by ``update_quantum_state``."""
    import qulacs
    from qulacs import gate as qg

    state = qulacs.QuantumState(n)
    state.set_Haar_random_state(1)
    start = state.get_vector()
    q = n - 1 - target
    # qulacs' rotations turn the other way round: R(-theta) is ours R(theta).
    g = {"h": lambda: qg.H(q), "rx": lambda: qg.RX(q, -ANGLE), "rz": lambda: qg.RZ(q, -ANGLE),
         "cnot": lambda: qg.CNOT(n - 1 - gate_wires(n, name, target)[0], q)}[name]()
    g.update_quantum_state(state)
    check_equal(state.get_vector(), reference_gate(start, n, name, target), f"qulacs {name} on wire {target}")
    return lambda: g.update_quantum_state(state)


# ---- a quantum-kernel Gram matrix, one circuit at a time ---------------------------------------


def gram_reference(first, second):
    """<0|U(x')^dagger U(x)|0> with U(x) = prod_w RZ(x_w) H: prod_w cos((x_w - x'_w) / 2)."""
    return np.prod(np.cos((first - second) / 2), axis=1)


def lightning_gram(first, second):
    """Lightning's per-circuit loop: one StateVectorC128 reset and run for each pair."""
    from pennylane_lightning.lightning_qubit_ops import StateVectorC128

    rows, n = first.shape
    sv = StateVectorC128(n)
    out = np.empty(2**n, np.complex128)
    firsts, seconds = first.tolist(), (-second).tolist()

    def run():
        amplitudes = np.empty(rows, np.complex128)
        for r in range(rows):
            sv.resetStateVector()
            a, b = firsts[r], seconds[r]
            for w in range(n):
                ws = [w]
                sv.Hadamard(ws, False, [])
                sv.RZ(ws, False, [a[w]])
                sv.RZ(ws, False, [b[w]])
                sv.Hadamard(ws, False, [])
            sv.getState(out)
            amplitudes[r] = out[0]
        return amplitudes

    check_equal(run(), gram_reference(first, second), "lightning Gram matrix")
    return run


# ---- a layered circuit and its adjoint gradient ----------------------------------------------
#
# L layers of RX, RY, RZ on every wire and a CNOT ring, then <Z0> (the
# circuit of bench_adjoint.py), angles[layer, k, wire].


def layered_ops(angles):
    layers, _, n = angles.shape
    ops = []
    for layer in range(layers):
        for k, name in enumerate(("RX", "RY", "RZ")):
            ops += [(name, [w], [float(angles[layer, k, w])]) for w in range(n)]
        ops += [("CNOT", [w, (w + 1) % n], []) for w in range(n)]
    return ops


def lightning_adjoint(angles, gradient):
    """The forward pass on StateVectorC128 and, for the gradient, Lightning's
    AdjointJacobianC128 over every angle, called from Python directly."""
    from pennylane_lightning.lightning_qubit_ops import StateVectorC128, algorithms, observables

    n = angles.shape[2]
    ops = layered_ops(angles)
    structure = algorithms.create_ops_listC128(
        [o[0] for o in ops], [o[2] for o in ops], [o[1] for o in ops], [False] * len(ops),
        [np.zeros(0, np.complex128)] * len(ops), [[] for _ in ops], [[] for _ in ops])
    z0 = observables.NamedObsC128("PauliZ", [0])
    jacobian = algorithms.AdjointJacobianC128()
    trainable = list(range(angles.size))
    sv = StateVectorC128(n)

    def forward():
        sv.resetStateVector()
        for name, wires, params in ops:
            getattr(sv, name)(wires, False, params)

    def step():
        forward()
        return jacobian(sv, [z0], structure, trainable)

    return step if gradient else forward


def _pennylane_circuit(qml, shape, **interface):
    """The layered circuit of angles of ``shape`` [layers, 3, n] as a QNode on the
    ``lightning.qubit`` device, differentiated with ``diff_method="adjoint"``."""
    layers, _, n = shape
    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, diff_method="adjoint", **interface)
    def circuit(t):
        for layer in range(layers):
            for k, gate in enumerate((qml.RX, qml.RY, qml.RZ)):
                for w in range(n):
                    gate(t[layer, k, w], wires=w)
            for w in range(n):
                qml.CNOT(wires=[w, (w + 1) % n])
        return qml.expval(qml.PauliZ(0))

    return circuit


def pennylane_adjoint(angles, gradient):
    """The same circuit as a QNode on the ``lightning.qubit`` device,
    differentiated with ``diff_method="adjoint"`` (PennyLane's Python path)."""
    import pennylane as qml
    from pennylane import numpy as pnp

    circuit = _pennylane_circuit(qml, angles.shape)
    t = pnp.array(angles, requires_grad=gradient)
    if not gradient:
        return lambda: circuit(t)
    grad = qml.grad(circuit)
    # The device path and the direct class must agree before either is timed.
    check_equal(np.ravel(grad(t)), np.ravel(lightning_adjoint(angles, True)()), "PennyLane adjoint gradient", 1e-9)
    return lambda: grad(t)


def pennylane_torch_adjoint(angles, batch):
    """The same circuit as a QNode of PennyLane's torch interface on the
    ``lightning.qubit`` device with ``diff_method="adjoint"``, one training
    step of ``batch`` rows: one execution per row, their sum differentiated
    into the torch angle tensor."""
    import pennylane as qml
    import torch

    circuit = _pennylane_circuit(qml, angles.shape, interface="torch")
    t = torch.tensor(angles, dtype=torch.float64, requires_grad=True)

    def step():
        t.grad = None
        sum(circuit(t) for _ in range(batch)).backward()
        return t.grad

    # The torch interface and the direct class must agree before either is timed (this interface's
    # gradient differs from the direct class's by about 4e-8 of its largest entry, as its
    # parameter-shift gradient does).
    check_equal(step().numpy().ravel(), batch * np.ravel(lightning_adjoint(angles, True)()),
                "PennyLane torch-interface adjoint gradient", 1e-6)
    return step
