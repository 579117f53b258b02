"""State-vector kernels and optimizer steps.

    python benchmarks/bench_statevec.py [--quick] [--filter TEXT] [--threads 1,8]
    python benchmarks/bench_statevec.py --frames
    python benchmarks/bench_statevec.py --share
    python benchmarks/bench_statevec.py --decomposed

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over the peer's better one.
Cases and targets (ratio):
  * a 1-qubit gate, a diagonal rotation and a CNOT on 20/24-qubit complex128
    states against numpy copying an array of the same size into a buffer
    allocated once (the floor of a state-sized operation; <= 2);
  * expval_pauli of a 3-term Pauli sum on 20 qubits against one copy (<= 2);
  * H, RX, RZ and CNOT called on a 22/24-qubit complex128 machine, target bit
    low and high, against the copy (<= 0.85 dense, <= 0.5 CNOT: in place)
    and at 24 qubits against Lightning's StateVectorC128 and qulacs'
    update_quantum_state (<= 1.0 the faster); the same calls at 10 qubits,
    B = 1, against the two simulators (<= 0.8 qulacs on every gate and
    target: the cost of a call; on a busy machine run them with --cpu-clock
    and several times, the 1-thread rows then count CPU time only);
  * the same kernels on 10-qubit states (B = 1 and 16, in the caches) against
    a copy of the same size: the arithmetic, compared between instruction sets;
  * a training step on the machine (10 qubits, batch 256, 8 layers, <Z_i>,
    MSE, backward, Adam) against the same step hand-written in torch for
    speed (benchmarks/_torch_vqc.py; <= 0.5), <Z_i> and gradients compared;
  * a batched 4/10-qubit circuit (batch 256, 8 layers RX/RY/RZ + CNOT ring)
    forward+backward against the same circuit hand-written in torch for speed
    (benchmarks/_torch_vqc.py; <= 0.5);
  * each optimizer step on 10M float32 against torch's foreach step (<= 1);
  * gate calls as a user writes them (20 gate objects called on a recording
    4/10-qubit complex64 machine, B = 1, after reset_states) against the
    same 20 gates in a hand-written torch simulator that records a list of
    dicts (<= 1);
  * the matrices of RX, CRZ, IsingXX and Rot for 256 trainable float32
    angles from the gate-matrix library against torch building the same
    complex64 matrices from cos/sin joined by torch.stack (<= 1);
  * the Gram matrix of a quantum kernel (100 x 100 at 10 qubits, complex128; 40 x 40 with --quick)
    as eager gate calls under no_grad and through the whole-circuit executor,
    against batched torch (<= 0.1) and Lightning's per-circuit loop (<= 0.5);
  * the strongly entangling template (16 qubits, 14 with --quick, 4 layers, B = 64, complex64)
    forward + backward, as the template on the torch machine and as the same
    layout of native gates on the native machine, against the same circuit
    hand-written in torch (<= 0.5).
"""

import numpy as np

from _harness import QUICK, Case, main
from _peers import (ANGLE, ONE_GATE_NAMES, check_equal, gate_wires, gram_reference, lightning_gate, lightning_gram,
                    qulacs_gate, random_state, reference_gate)


def state(n, batch=1, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def numpy_copy(n, batch=1):
    """The floor of a state-sized operation: a copy into a buffer allocated once."""
    a = state(n, batch)
    out = np.empty_like(a)
    return lambda: np.copyto(out, a)


PAULI_TERMS = [(["X", "Z"], [0, 19]), (["Y", "Y"], [3, 12]), (["Z"], [7])]


def core_gate(n, kind, wire, batch=1):
    from pytorvane import _core

    ad = _core.torvane.autograd
    s = _core.Tensor(state(n, batch))
    if kind == "1q":
        u = _core.Tensor(np.array([[0.6, 0.8j], [0.8j, 0.6]]))
        return lambda: ad.apply_1q_gate_forward(s, u, wire, [])
    if kind == "rz":
        th = _core.Tensor(np.array([0.3], np.float32))
        return lambda: ad.bs_1p_rz_forward(s, th, wire, [])
    if kind == "cnot":
        return lambda: ad.cnot_forward(s, 0, [wire])

    def expval():
        for letters, wires in PAULI_TERMS:
            ad.expval_pauli(s, letters, wires, 0.5)

    return expval


def gate_cases():
    out = []
    for n in (20, 24):
        for kind, wire, label in (("1q", n - 1, f"1q gate wire {n - 1}"), ("1q", 0, "1q gate wire 0"),
                                  ("rz", n - 1, "rz (diagonal)"), ("cnot", n - 1, "cnot")):
            out.append(Case(f"{label} {n} qubits vs copy", pytorvane=(core_gate, n, kind, wire),
                            numpy=(numpy_copy, n)))
    out.append(Case("expval_pauli 3 terms 20 qubits vs copy", pytorvane=(core_gate, 20, "expval", 0),
                    numpy=(numpy_copy, 20)))
    # Small states stay in the caches: these time the arithmetic of the kernels.
    for batch in (1, 16):
        for kind, wire, label in (("1q", 9, "1q gate wire 9"), ("1q", 0, "1q gate wire 0"), ("rz", 9, "rz"),
                                  ("cnot", 9, "cnot")):
            out.append(Case(f"kernel {label} 10 qubits B={batch} vs copy", pytorvane=(core_gate, 10, kind, wire, batch),
                            numpy=(numpy_copy, 10, batch)))
    return out


B, L = 256, 8


def circuit_inputs(n):
    rng = np.random.default_rng(1)
    return state(n, B, seed=1), rng.standard_normal((L, 3, n))


def core_circuit(n):
    from pytorvane import _core

    ad = _core.torvane.autograd
    a, angles = circuit_inputs(n)
    ring = ([(w + 1) % n for w in range(n)], list(range(n)))
    rots = (ad.bs_1p_rx_forward, ad.bs_1p_ry_forward, ad.bs_1p_rz_forward)
    thetas = [[[_core.Tensor(np.array([angles[layer, r, w]], np.float32)) for w in range(n)] for r in range(3)]
              for layer in range(L)]
    for t in (t for layer in thetas for r in layer for t in r):
        t.requires_grad = True
    one = _core.Tensor(np.array(1.0))

    def run():
        s = _core.Tensor(a.reshape((B,) + (2,) * n))
        for layer in range(L):
            for r in range(3):
                for w in range(n):
                    s = rots[r](s, thetas[layer][r][w], w, [])
            s = ad.bs_fused_cnot_forward(s, ring[0], ring[1])
        e = ad.expval_pauli(s, ["Z"], [0], 1.0)
        ad.backward([ad.sum(e)], [one], False, False, [])

    return run


def torch_circuit(n):
    """The same circuit hand-written in torch for speed (benchmarks/_torch_vqc.py)."""
    import torch

    from _torch_vqc import layered_circuit

    a, angles = circuit_inputs(n)
    th = torch.tensor(angles, requires_grad=True)
    s0 = torch.tensor(a)
    circuit, _ = layered_circuit(n, torch.complex128)

    def run():
        s = circuit(th, s0).view(B, 2, -1)
        p = s.real ** 2 + s.imag ** 2
        th.grad = None
        (p[:, 0].sum() - p[:, 1].sum()).backward()

    return run


N_OPT = 10_000_000
OPTIMIZERS = ("Adam", "AdamW", "Adamax", "RMSprop", "Adadelta", "Adagrad", "SGD momentum")


def opt_arrays():
    rng = np.random.default_rng(2)
    return rng.standard_normal(N_OPT).astype(np.float32), rng.standard_normal(N_OPT).astype(np.float32)


def core_opt(name):
    from pytorvane import _core

    tc = _core.torvane
    p0, g0 = opt_arrays()
    p, g = _core.Tensor(p0), _core.Tensor(g0)
    s0, s1 = [_core.Tensor(np.zeros(N_OPT, np.float32)) for _ in range(2)]
    return {
        "Adam": lambda: tc.Adamstep(p, g, 1e-3, 0.9, 0.999, 1e-8, 1, s0, s1, None, False),
        "AdamW": lambda: tc.AdamWstep(p, g, 1e-3, 0.9, 0.999, 1e-8, 0.01, 1, s0, s1, None, False),
        "Adamax": lambda: tc.AdamMaxStep(p, g, 1e-3, 0.9, 0.999, 1e-8, 1, s0, s1),
        "RMSprop": lambda: tc.RmsPropStep(p, g, 1e-2, 0.99, 1e-8, s0),
        "Adadelta": lambda: tc.AdamDeltaStep(p, g, 1.0, 0.9, 1e-6, s0, s1),
        "Adagrad": lambda: tc.AdamGradStep(p, g, 1e-2, 1e-10, s0),
        "SGD momentum": lambda: tc.SGDstep(p, g, 1e-3, s0, 0.9, False),
    }[name]


def torch_opt(name):
    import torch

    p0, g0 = opt_arrays()
    p = torch.tensor(p0, requires_grad=True)
    p.grad = torch.tensor(g0)
    make = {
        "Adam": lambda: torch.optim.Adam([p], foreach=True),
        "AdamW": lambda: torch.optim.AdamW([p], foreach=True),
        "Adamax": lambda: torch.optim.Adamax([p], foreach=True),
        "RMSprop": lambda: torch.optim.RMSprop([p], foreach=True),
        "Adadelta": lambda: torch.optim.Adadelta([p], foreach=True),
        "Adagrad": lambda: torch.optim.Adagrad([p], foreach=True),
        "SGD momentum": lambda: torch.optim.SGD([p], lr=1e-3, momentum=0.9, foreach=True),
    }[name]
    opt = make()
    opt.step()  # creates the state
    return opt.step


# ---- gate matrices of a batch of angles ---------------------------------------------------------

GATE_MATRIX_BATCH = 256
GATE_MATRIX_ANGLES = {"RX": 1, "CRZ": 1, "IsingXX": 1, "Rot": 3}


def gate_matrix_angles(name):
    rng = np.random.default_rng(0)
    return rng.uniform(-np.pi, np.pi, size=(GATE_MATRIX_BATCH, GATE_MATRIX_ANGLES[name])).astype(np.float32)


def pv_gate_matrix(name):
    import pytorvane.qnn.vqc.common.gatemats as gm
    from pytorvane.tensor import QTensor

    params = QTensor(gate_matrix_angles(name), requires_grad=True)
    build = {"RX": gm.rx_matrix, "CRZ": gm.crz_matrix, "IsingXX": gm.isingxx_matrix, "Rot": gm.rot_matrix}[name]
    return lambda: build(params)


def torch_gate_matrix(name):
    import torch

    def half_cos_sin(t):
        return torch.cos(t / 2), torch.sin(t / 2)

    def rx(t):
        c, s = half_cos_sin(t)
        c, js = c.to(torch.complex64), -1j * s.to(torch.complex64)
        return torch.stack([c, js, js, c], -1).reshape(-1, 2, 2)

    def crz(t):
        c, s = half_cos_sin(t)
        e_minus, e_plus = torch.complex(c, -s), torch.complex(c, s)
        one, zero = torch.ones_like(e_minus), torch.zeros_like(e_minus)
        entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, e_minus, zero, zero, zero, zero, e_plus]
        return torch.stack(entries, -1).reshape(-1, 4, 4)

    def isingxx(t):
        c, s = half_cos_sin(t)
        c, js = c.to(torch.complex64), -1j * s.to(torch.complex64)
        zero = torch.zeros_like(c)
        entries = [c, zero, zero, js, zero, c, js, zero, zero, js, c, zero, js, zero, zero, c]
        return torch.stack(entries, -1).reshape(-1, 4, 4)

    def rot(t):
        phi, theta, omega = t[:, 0], t[:, 1], t[:, 2]
        c, s = half_cos_sin(theta)
        a, b = (phi + omega) / 2, (phi - omega) / 2
        e_a = torch.complex(torch.cos(a), torch.sin(a))
        e_b = torch.complex(torch.cos(b), torch.sin(b))
        return torch.stack([e_a.conj() * c, -e_b * s, e_b.conj() * s, e_a * c], -1).reshape(-1, 2, 2)

    params = torch.tensor(gate_matrix_angles(name), requires_grad=True)
    build = {"RX": rx, "CRZ": crz, "IsingXX": isingxx, "Rot": rot}[name]
    return lambda: build(params)


def machine_gate(n, name, target):
    """One gate called on a complex128 machine, as a user writes it (the
    gates and wires of benchmarks/_peers.py); nothing requires a gradient,
    so no graph is recorded."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.tensor import QTensor

    start = random_state(n)
    qm = vqc.QEngine(n, dtype=kcomplex128)
    qm.states = QTensor(start.reshape((1,) + (2,) * n))
    wires = gate_wires(n, name, target)
    gate = {"h": lambda: vqc.Hadamard(wires=wires), "rx": lambda: vqc.RX(init_params=ANGLE, wires=wires),
            "rz": lambda: vqc.RZ(init_params=ANGLE, wires=wires), "cnot": lambda: vqc.CNOT(wires=wires)}[name]()

    def run():
        gate(q_machine=qm)

    run()
    # The gate's angle is a float32 parameter: equal to its rounding.
    check_equal(qm.states.to_numpy().reshape(-1), reference_gate(start, n, name, target), f"{name} on wire {target}",
                atol=1e-6)
    return run


def machine_gate_cases():
    """One gate on a 22/24-qubit machine against the copy floor and, at 24
    qubits, against Lightning and qulacs; the same gates at 10 qubits (in the
    caches: the cost of a call) against the simulators."""
    out = []
    for n in (10, 22, 24):
        for name in ONE_GATE_NAMES:
            for target in (0, n - 1):
                peers = {} if n == 10 else {"numpy": (numpy_copy, n)}
                if n != 22:
                    peers.update(qulacs=(qulacs_gate, n, name, target), lightning=(lightning_gate, n, name, target))
                out.append(Case(f"machine {name} target {target} {n} qubits c128 B=1",
                                pytorvane=(machine_gate, n, name, target), **peers))
    return out


def machine_training_parts(n):
    """The machine's side of the training step: (loss, params) where loss()
    runs the circuit (8 layers of RX, RY, RZ on every wire and a CNOT ring
    from the batch of start states) and returns (MSE of <Z_i> on every wire,
    <Z_i>); params in (layer, kind, wire) order."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane import backends
    from pytorvane.dtype import kcomplex128
    from pytorvane.tensor import QTensor, cat

    backends.set_backend("pytorvane")  # another case of this process may have picked torch
    global_backend = backends.global_backend
    a, angles = circuit_inputs(n)
    gates = []
    for layer in range(L):
        for r, cls in enumerate((vqc.RX, vqc.RY, vqc.RZ)):
            gates += [cls(init_params=float(angles[layer, r, w]), trainable=True, wires=w, dtype=kcomplex128)
                      for w in range(n)]
        gates.append(vqc.RING_CNOT(wires=list(range(n))))
    params = [p for g in gates for p in g.parameters()]
    target = QTensor(training_target(n))
    start = QTensor(a.reshape((B,) + (2,) * n))
    qm = vqc.QEngine(n, dtype=kcomplex128)

    def loss():
        qm.states = start
        for g in gates:
            g(q_machine=qm)
        flat = qm.states.reshape([B, 2**n])
        z = cat([global_backend.exp_pauli(flat, {"observables": ["Z"], "wires": [w], "coefficient": [1.0]})
                 for w in range(n)], 1)
        return ((z - target) * (z - target)).mean(), z

    return loss, params


def training_target(n):
    return np.random.default_rng(3).uniform(-1, 1, (B, n))


def machine_training_step(n):
    """A training step on the machine: the circuit, <Z_i> on every wire, MSE,
    backward, one Adam step."""
    from pytorvane.optim import Adam

    loss, params = machine_training_parts(n)
    opt = Adam(params, lr=0.01)

    def run():
        value = loss()[0]
        opt.zero_grad()
        value.backward()
        opt.step()

    return run


def torch_training_parts(n):
    """The same circuit hand-written in torch for speed (benchmarks/_torch_vqc.py:
    the RX and RY matrices of all layers from one cos/sin, each RZ layer one
    diagonal, the CNOT ring one gather), complex128: (loss, theta)."""
    import torch

    from _torch_vqc import expectations, layered_circuit

    a, angles = circuit_inputs(n)
    th = torch.tensor(angles, requires_grad=True)
    target = torch.tensor(training_target(n))
    s0 = torch.tensor(a)
    circuit, signs = layered_circuit(n, torch.complex128)

    def loss():
        z = expectations(circuit(th, s0), signs)
        return ((z - target) ** 2).mean(), z

    return loss, th


def torch_training_step(n):
    """The hand-written training step, with torch's Adam."""
    import torch

    loss, th = torch_training_parts(n)
    opt = torch.optim.Adam([th], lr=0.01)

    def run():
        value = loss()[0]
        opt.zero_grad()
        value.backward()
        opt.step()

    return run


def training_check(n):
    """The largest relative difference of <Z_i> and of the angles' gradients
    of the loss between the machine and the hand-written torch step."""
    from _harness import max_rel_diff

    loss, params = machine_training_parts(n)
    value, z = loss()
    value.backward()
    grads = np.array([p.grad.to_numpy().reshape(()) for p in params]).reshape(L, 3, n)
    peer_loss, th = torch_training_parts(n)
    peer_value, peer_z = peer_loss()
    peer_value.backward()
    return max_rel_diff([z, grads], [peer_z, th.grad])


GATE_CALLS = 20


def machine_gate_calls(n, name):
    """``GATE_CALLS`` gate objects called on a fresh recording run of the machine."""
    import pytorvane.qnn.vqc as vqc

    qm = vqc.QEngine(n)
    qm.set_save_op_history_flag(True)
    make = {"RX": lambda w: vqc.RX(has_params=True, trainable=True, wires=w),
            "H": lambda w: vqc.Hadamard(wires=w), "CNOT": lambda w: vqc.CNOT(wires=[w, (w + 1) % n])}[name]
    gates = [make(i % n) for i in range(GATE_CALLS)]

    def run():
        qm.reset_states(1)
        for g in gates:
            g(q_machine=qm)

    return run


def torch_gate_calls(n, name):
    """The same calls in a hand-written torch simulator: matrix, tensordot on
    the target axes, one record per gate."""
    import math

    import torch

    angles = [torch.tensor([0.1 * i], requires_grad=True) for i in range(GATE_CALLS)]
    h = torch.tensor([[1, 1], [1, -1]], dtype=torch.complex64) / math.sqrt(2)
    cnot = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=torch.complex64).reshape(2, 2, 2, 2)
    j = torch.tensor(1j, dtype=torch.complex64)

    def rx(t):
        c, s = torch.cos(t / 2).to(torch.complex64), torch.sin(t / 2).to(torch.complex64)
        return torch.stack([torch.cat([c, -j * s]), torch.cat([-j * s, c])])

    def apply(state, mat, wires):
        k = len(wires)
        out = torch.tensordot(mat, state, dims=(list(range(k, 2 * k)), [w + 1 for w in wires]))
        return torch.movedim(out, list(range(k)), [w + 1 for w in wires])

    def run():
        state = torch.zeros([1] + [2] * n, dtype=torch.complex64)
        state.view(-1)[0] = 1
        history = []
        for i in range(GATE_CALLS):
            w = i % n
            if name == "RX":
                state = apply(state, rx(angles[i]), [w])
                history.append({"name": "rx", "wires": [w], "params": angles[i].detach()})
            elif name == "H":
                state = apply(state, h, [w])
                history.append({"name": "hadamard", "wires": [w], "params": None})
            else:
                state = apply(state, cnot, [w, (w + 1) % n])
                history.append({"name": "cnot", "wires": [w, (w + 1) % n], "params": None})
        return state

    return run


def gate_call_cases():
    return [Case(f"gate call {GATE_CALLS}x {name} {n} qubits B=1 recording", pytorvane=(machine_gate_calls, n, name),
                 torch=(torch_gate_calls, n, name)) for n in (4, 10) for name in ("RX", "H", "CNOT")]


# ---- one trainable gate per call, as a user writes it ----------------------------------------------
#
# ``GATE_CALLS`` calls of one gate object on a recording machine after
# reset_states(1); the time per call is the row's time / GATE_CALLS. The peer
# builds the gate's matrix from a trainable torch angle and applies it by
# tensordot, recording one dict per gate.

SINGLE_GATES = {"RX": (1, 1), "RY": (1, 1), "RZ": (1, 1), "H": (1, 0), "CNOT": (2, 0), "RZZ": (2, 1),
                "CRY": (2, 1), "U3": (1, 3), "Rot": (1, 3)}


def single_gate(vqc, name):
    """A gate of SINGLE_GATES on wires 0 (and 1), trainable when it has angles."""
    wires, k = SINGLE_GATES[name]
    cls = {"H": vqc.Hadamard}.get(name) or getattr(vqc, name)
    return cls(has_params=True, trainable=True, wires=[0, 1][:wires]) if k else cls(wires=[0, 1][:wires])


def machine_single_gate(n, name):
    import pytorvane.qnn.vqc as vqc

    qm = vqc.QEngine(n)
    qm.set_save_op_history_flag(True)
    gate = single_gate(vqc, name)

    def run():
        qm.reset_states(1)
        for _ in range(GATE_CALLS):
            gate(q_machine=qm)

    return run


def torch_gate_matrix_of(name, t):
    """The matrix of ``name`` for the angles ``t`` (a 1-D torch tensor) in complex64."""
    import torch

    def cs(x):
        return torch.cos(x / 2).to(torch.complex64), torch.sin(x / 2).to(torch.complex64)

    j = torch.tensor(1j, dtype=torch.complex64)
    if name in ("RX", "RY", "RZ"):
        c, s = cs(t[0])
        z = torch.zeros_like(c)
        rows = {"RX": [[c, -j * s], [-j * s, c]], "RY": [[c, -s], [s, c]], "RZ": [[c - j * s, z], [z, c + j * s]]}[name]
        return torch.stack([torch.stack(r) for r in rows])
    if name == "RZZ":
        c, s = cs(t[0])
        return torch.diag(torch.stack([c - j * s, c + j * s, c + j * s, c - j * s]))
    if name == "CRY":
        c, s = cs(t[0])
        one, z = torch.ones_like(c), torch.zeros_like(c)
        return torch.stack([torch.stack(r) for r in
                            [[one, z, z, z], [z, one, z, z], [z, z, c, -s], [z, z, s, c]]])
    phi, theta, omega = t[0], t[1], t[2]
    c, s = cs(theta)
    if name == "U3":
        e = lambda a: torch.exp(j * a.to(torch.complex64))
        return torch.stack([torch.stack([c, -e(omega) * s]), torch.stack([e(phi) * s, e(phi + omega) * c])])
    a, b = (phi + omega) / 2, (phi - omega) / 2
    e = lambda x: torch.exp(j * x.to(torch.complex64))
    return torch.stack([torch.stack([e(-a) * c, -e(b) * s]), torch.stack([e(-b) * s, e(a) * c])])


def torch_single_gate(n, name):
    import math

    import torch

    wires, k = SINGLE_GATES[name]
    angles = torch.tensor([0.3, 0.5, 0.7][:k], requires_grad=True)
    fixed = {"H": torch.tensor([[1, 1], [1, -1]], dtype=torch.complex64) / math.sqrt(2),
             "CNOT": torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=torch.complex64)}

    def run():
        state = torch.zeros([1] + [2] * n, dtype=torch.complex64)
        state.view(-1)[0] = 1
        history = []
        for _ in range(GATE_CALLS):
            mat = torch_gate_matrix_of(name, angles) if k else fixed[name]
            mat = mat.reshape([2] * (2 * wires))
            out = torch.tensordot(mat, state, dims=(list(range(wires, 2 * wires)), [w + 1 for w in range(wires)]))
            state = torch.movedim(out, list(range(wires)), [w + 1 for w in range(wires)])
            history.append({"name": name, "wires": list(range(wires)), "params": angles.detach() if k else None})
        return state

    return run


def single_gate_cases():
    return [Case(f"{GATE_CALLS}x trainable {name} {n} qubits B=1 recording", pytorvane=(machine_single_gate, n, name),
                 torch=(torch_single_gate, n, name)) for n in (4, 10) for name in SINGLE_GATES]


# ---- a recorded circuit replayed without gradient --------------------------------------------------
#
# 40 gates at 10 qubits, B = 1 (RY and RZ on every wire, a CNOT ring, RX on
# every wire), recorded once on a just-defined machine; each run replays
# them from the machine's tape without gradient (as MeasureAll, sampling and
# the kernel methods do) into a new state. The peer applies the same gates
# by tensordot, their matrices built from the angles each run.

TAPE_N = 10
TAPE_LAYOUT = [("RY", w) for w in range(TAPE_N)] + [("RZ", w) for w in range(TAPE_N)] + \
    [("CNOT", w) for w in range(TAPE_N)] + [("RX", w) for w in range(TAPE_N)]


def tape_angles():
    return np.random.default_rng(8).uniform(0, 2 * np.pi, len(TAPE_LAYOUT)).astype(np.float32)


def machine_tape_replay():
    import pytorvane.qnn.vqc as vqc
    from pytorvane.tensor import QTensor, no_grad

    n, angles = TAPE_N, tape_angles()
    qm = vqc.QEngine(n)
    qm.set_just_defined(True)
    qm.reset_states(1)
    for (name, w), t in zip(TAPE_LAYOUT, angles):
        if name == "CNOT":
            vqc.CNOT(wires=[w, (w + 1) % n])(q_machine=qm)
        else:
            getattr(vqc, name)(wires=w)(params=QTensor(np.array([[t]], np.float32)), q_machine=qm)
    start = qm.states.data

    def run():
        with no_grad():
            return qm.tape.replay(start)

    return run


def torch_tape_replay():
    import torch

    n, angles = TAPE_N, torch.from_numpy(tape_angles())
    cnot = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=torch.complex64).reshape(2, 2, 2, 2)

    def apply(state, mat, wires):
        k = len(wires)
        out = torch.tensordot(mat, state, dims=(list(range(k, 2 * k)), [w + 1 for w in wires]))
        return torch.movedim(out, list(range(k)), [w + 1 for w in wires])

    def run():
        with torch.no_grad():
            state = torch.zeros([1] + [2] * n, dtype=torch.complex64)
            state.view(-1)[0] = 1
            for i, (name, w) in enumerate(TAPE_LAYOUT):
                if name == "CNOT":
                    state = apply(state, cnot, [w, (w + 1) % n])
                else:
                    state = apply(state, torch_gate_matrix_of(name, angles[i:i + 1]), [w])
            return state

    return run


# ---- a quantum-kernel Gram matrix ----------------------------------------------------------------
#
# 100 x 100 kernel entries |<0| U(x')^dagger U(x) |0>|^2 at 10 qubits, with
# U(x) = RZ(x_w) H on every wire: H, RZ(x), RZ(-x'), H per wire for each of
# the 10^4 pairs, complex128, run as one batch of rows, without gradients.

GRAM_N, GRAM_POINTS = 10, 40 if QUICK else 100  # a quick pass: 1600 circuits


def gram_angles():
    rng = np.random.default_rng(6)
    x = rng.uniform(0, np.pi, (GRAM_POINTS, GRAM_N))
    first = np.repeat(x, GRAM_POINTS, axis=0)
    second = np.tile(x, (GRAM_POINTS, 1))
    return first, second


def machine_gram():
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.tensor import QTensor, no_grad

    first, second = gram_angles()
    rows = GRAM_POINTS**2
    qm = vqc.QEngine(GRAM_N, dtype=kcomplex128)
    h = [vqc.Hadamard(wires=w) for w in range(GRAM_N)]
    rz = [vqc.RZ(wires=w) for w in range(GRAM_N)]
    angles = [(QTensor(first[:, w:w + 1].copy()), QTensor(-second[:, w:w + 1].copy())) for w in range(GRAM_N)]

    def run():
        with no_grad():
            qm.reset_states(rows)
            for w in range(GRAM_N):
                h[w](q_machine=qm)
                rz[w](params=angles[w][0], q_machine=qm)
                rz[w](params=angles[w][1], q_machine=qm)
                h[w](q_machine=qm)
            return qm.states.reshape([rows, -1])[:, 0]

    return checked_gram(run)


def machine_gram_whole():
    """The same circuits as one gate list, built once, run by the whole-circuit
    executor on the machine's fresh state (each wire's four gates fuse into
    one per-row 2x2)."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.common.utils import circuit_steps, run_circuit_steps
    from pytorvane.tensor import QTensor, no_grad

    first, second = gram_angles()
    rows = GRAM_POINTS**2
    qm = vqc.QEngine(GRAM_N, dtype=kcomplex128)
    qm.reset_states(rows)
    gates = []
    for w in range(GRAM_N):
        h, rz = vqc.Hadamard(wires=w), vqc.RZ(wires=w)
        gates += [(h, None), (rz, QTensor(first[:, w:w + 1].copy())), (rz, QTensor(-second[:, w:w + 1].copy())),
                  (h, None)]
    with no_grad():
        steps = circuit_steps(gates, qm.states)

    def run():
        qm.reset_states(rows)
        run_circuit_steps(qm.states, steps)
        return qm.states.reshape([rows, -1])[:, 0]

    return checked_gram(run)


def checked_gram(run):
    """run, once checked against the closed form of the kernel entries."""
    amplitudes = run()
    amplitudes = amplitudes.to_numpy() if hasattr(amplitudes, "to_numpy") else amplitudes.numpy()
    check_equal(amplitudes.reshape(-1), gram_reference(*gram_angles()), "Gram matrix")
    return run


def peer_gram():
    return lightning_gram(*gram_angles())


def torch_gram():
    """The circuits in torch as a user who wants speed writes them: a wire's
    four gates, H RZ(x) RZ(-x') H, are RX(x - x') of each row, applied to the
    batch of states by its two halves."""
    import torch

    first, second = gram_angles()
    rows, n = GRAM_POINTS**2, GRAM_N
    half = torch.tensor(first - second) / 2
    cos, sin = torch.cos(half).to(torch.complex128), -1j * torch.sin(half).to(torch.complex128)

    def run():
        with torch.no_grad():
            state = torch.zeros(rows, 2**n, dtype=torch.complex128)
            state[:, 0] = 1
            for w in range(n):
                x = state.view(rows, 2**w, 2, -1)
                a0, a1, c, s = x[:, :, 0], x[:, :, 1], cos[:, w, None, None], sin[:, w, None, None]
                state = torch.stack([c * a0 + s * a1, s * a0 + c * a1], 2).view(rows, -1)
            return state[:, 0]

    return checked_gram(run)


# ---- a small circuit with its measurement ---------------------------------------------------------
#
# reset_states(1), 24 trainable gates on 4 qubits (2 layers of RY, RZ on every
# wire and a CNOT ring) and MeasureAll over Z0..Z3 (4 columns), forward only.

SMALL_N, SMALL_LAYERS = 4, 2


def machine_small_circuit():
    import pytorvane.qnn.vqc as vqc

    n = SMALL_N
    rng = np.random.default_rng(5)
    gates = []
    for _ in range(SMALL_LAYERS):
        for cls in (vqc.RY, vqc.RZ):
            gates += [cls(init_params=float(rng.uniform(0, 6)), trainable=True, wires=w) for w in range(n)]
        gates += [vqc.CNOT(wires=[w, (w + 1) % n]) for w in range(n)]
    measure = vqc.MeasureAll([{f"Z{w}": 1.0} for w in range(n)])
    qm = vqc.QEngine(n)

    def run():
        qm.reset_states(1)
        for g in gates:
            g(q_machine=qm)
        return measure(q_machine=qm)

    return run


def torch_small_circuit():
    import torch

    n = SMALL_N
    rng = np.random.default_rng(5)
    angles = torch.tensor(rng.uniform(0, 6, (SMALL_LAYERS, 2, n)), dtype=torch.float32, requires_grad=True)
    cnot = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=torch.complex64).reshape(2, 2, 2, 2)
    signs = torch.tensor([[1.0 - 2 * ((x >> (n - 1 - w)) & 1) for w in range(n)] for x in range(2**n)])

    def apply(state, mat, wires):
        k = len(wires)
        out = torch.tensordot(mat, state, dims=(list(range(k, 2 * k)), [w + 1 for w in wires]))
        return torch.movedim(out, list(range(k)), [w + 1 for w in wires])

    def run():
        state = torch.zeros([1] + [2] * n, dtype=torch.complex64)
        state.view(-1)[0] = 1
        for layer in range(SMALL_LAYERS):
            for r, name in enumerate(("RY", "RZ")):
                for w in range(n):
                    state = apply(state, torch_gate_matrix_of(name, angles[layer, r, w:w + 1]), [w])
            for w in range(n):
                state = apply(state, cnot, [w, (w + 1) % n])
        return (state.reshape(1, -1).abs() ** 2) @ signs

    return run


# ---- strongly entangling template --------------------------------------------------------------
#
# 16 qubits, 4 layers of RZ, RY, RZ on every wire and CNOTs at ranges 1, 2, 3, 4,
# batch 64, from |0...0>, <Z_0> summed over the batch, forward + backward.

# A quick pass: 14 qubits (the torch machine's fwd+bwd holds every state of the template, ~7 GB at 16).
TEMPLATE_QUBITS, TEMPLATE_LAYERS, TEMPLATE_BATCH = 14 if QUICK else 16, 4, 64


def template_angles(n, layers):
    return np.random.default_rng(4).uniform(0, 2 * np.pi, (layers, n, 3))


def template_ranges(n, layers):
    return [layer % (n - 1) + 1 for layer in range(layers)]


def torch_z0(states, batch):
    """<Z_0> summed over the batch, from a [batch, 2, ...] torch state."""
    half = states.reshape(batch, 2, -1)
    return (half[:, 0].abs() ** 2).sum() - (half[:, 1].abs() ** 2).sum()


def torch_machine_template(n, layers):
    """The strongly entangling template on the torch machine, as a user runs it."""
    import torch

    from pytorvane.backends import set_backend

    set_backend("torch")
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.sv.torch.qweave import VQC_StronglyEntanglingTemplate

    template = VQC_StronglyEntanglingTemplate(layers, n)
    with torch.no_grad():
        for p, value in zip(template.parameters(), template_angles(n, layers).reshape(-1)):
            p.fill_(float(value))
    qm = QEngine(n)

    def run():
        qm.reset_states(TEMPLATE_BATCH)
        template(q_machine=qm)
        states = qm.states if isinstance(qm.states, torch.Tensor) else qm.states.data
        torch_z0(states, TEMPLATE_BATCH).backward()

    return run


def native_machine_template(n, layers):
    """The same layout built from native gates on the native machine."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane import backends

    backends.set_backend("pytorvane")  # an earlier case of this process may have picked torch
    angles = template_angles(n, layers)
    gates = []
    for layer, r in enumerate(template_ranges(n, layers)):
        for w in range(n):
            gates += [cls(init_params=float(angles[layer, w, k]), trainable=True, wires=w)
                      for k, cls in enumerate((vqc.RZ, vqc.RY, vqc.RZ))]
        gates += [vqc.CNOT(wires=[w, (w + r) % n]) for w in range(n)]
    qm = vqc.QEngine(n)
    z0 = {"observables": ["Z"], "wires": [0], "coefficient": [1.0]}

    def run():
        qm.reset_states(TEMPLATE_BATCH)
        for g in gates:
            g(q_machine=qm)
        backends.global_backend.exp_pauli(qm.states.reshape([TEMPLATE_BATCH, 2 ** n]), z0).sum().backward()

    return run


def torch_template(n, layers):
    """The same circuit hand-written in torch (complex64): a 2x2 matmul on the
    moved axis per rotation, a flip of the target half per CNOT."""
    import torch

    th = torch.tensor(template_angles(n, layers), dtype=torch.float32, requires_grad=True)
    j = torch.tensor(1j, dtype=torch.complex64)

    def mat(axis, t):
        c, s = torch.cos(t / 2).to(torch.complex64), torch.sin(t / 2).to(torch.complex64)
        z = torch.zeros_like(c)
        rows = {"y": [[c, -s], [s, c]], "z": [[c - j * s, z], [z, c + j * s]]}[axis]
        return torch.stack([torch.stack(r) for r in rows])

    def apply(st, u, wire):
        x = st.movedim(wire + 1, -1)
        return (x @ u.transpose(0, 1)).movedim(-1, wire + 1)

    def cnot(st, c, t):
        x = st.movedim((c + 1, t + 1), (1, 2))
        x = torch.cat([x[:, :1], x[:, 1:].flip(2)], dim=1)
        return x.movedim((1, 2), (c + 1, t + 1))

    def run():
        s = torch.zeros((TEMPLATE_BATCH,) + (2,) * n, dtype=torch.complex64)
        s.view(TEMPLATE_BATCH, -1)[:, 0] = 1
        for layer, r in enumerate(template_ranges(n, layers)):
            for w in range(n):
                for k, axis in enumerate("zyz"):
                    s = apply(s, mat(axis, th[layer, w, k]), w)
            for w in range(n):
                s = cnot(s, w, (w + r) % n)
        torch_z0(s, TEMPLATE_BATCH).backward()

    return run


def template_cases():
    n, layers = TEMPLATE_QUBITS, TEMPLATE_LAYERS
    label = f"strongly entangling {n} qubits {layers} layers B={TEMPLATE_BATCH} fwd+bwd"
    return [Case(f"{label} (template, torch machine)", pytorvane=(torch_machine_template, n, layers),
                 torch=(torch_template, n, layers)),
            Case(f"{label} (native gates, native machine)", pytorvane=(native_machine_template, n, layers),
                 torch=(torch_template, n, layers))]


def cases():
    return gate_cases() + machine_gate_cases() + [
        Case(f"training step {n} qubits B=256 (machine)", check=lambda n=n: training_check(n),
             pytorvane=(machine_training_step, n), torch=(torch_training_step, n)) for n in (10,)
    ] + [
        Case(f"circuit {n} qubits B=256 fwd+bwd", pytorvane=(core_circuit, n), torch=(torch_circuit, n)) for n in (4, 10)
    ] + gate_call_cases() + single_gate_cases() + [
        Case("24-gate circuit 4 qubits + MeasureAll 4 Z", pytorvane=(machine_small_circuit,), torch=(torch_small_circuit,)),
        Case(f"40-gate tape replay {TAPE_N} qubits B=1 no gradient", pytorvane=(machine_tape_replay,),
             torch=(torch_tape_replay,)),
        Case(f"Gram matrix {GRAM_POINTS}x{GRAM_POINTS} {GRAM_N} qubits c128 ({GRAM_POINTS ** 2} circuits)",
             pytorvane=(machine_gram,), torch=(torch_gram,), lightning=(peer_gram,)),
        Case(f"Gram matrix {GRAM_POINTS}x{GRAM_POINTS} {GRAM_N} qubits c128 ({GRAM_POINTS ** 2} circuits, machine, "
             "whole circuit)",
             pytorvane=(machine_gram_whole,), torch=(torch_gram,), lightning=(peer_gram,)),
    ] + [Case(f"{name} step 10M float32", pytorvane=(core_opt, name), torch=(torch_opt, name)) for name in OPTIMIZERS] + [
        Case(f"{name} matrices of {GATE_MATRIX_BATCH} angles", pytorvane=(pv_gate_matrix, name),
             torch=(torch_gate_matrix, name)) for name in GATE_MATRIX_ANGLES
    ] + template_cases()


def frames_per_call():
    """Python frames entered by one recorded gate call (4 qubits, B = 1,
    trainable, after reset_states and a first call): a count, not a timing."""
    import os
    import sys

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import pytorvane.qnn.vqc as vqc

    for name in SINGLE_GATES:
        gate = single_gate(vqc, name)
        qm = vqc.QEngine(SMALL_N)
        qm.set_save_op_history_flag(True)
        qm.reset_states(1)
        gate(q_machine=qm)
        count = [0]

        def profile(frame, event, arg):
            if event == "call":
                count[0] += 1

        sys.setprofile(profile)
        gate(q_machine=qm)
        sys.setprofile(None)
        print(f"{name:5s} {count[0]} frames per recorded call")


SHARE_N, SHARE_GATES = 10, ("RX", "H", "CNOT")


def kernel_share():
    """Per gate (10 qubits, B = 1, trainable, recording, 1 thread): the time of
    one recorded call, the time of the core kernel entry that call ends in
    (the gate's compiled tape gate called on a same-shape state with the same
    in-place flag) and the kernel's share of the call. "in place": the
    benchmark's steady state (a state only the machine holds); "new state":
    the state handed out before each call. Each block of GATE_CALLS calls
    starts from a fresh state; the cost of that start (and of handing the
    state out) is timed alone and taken off."""
    import os
    import sys

    from _harness import idlest_cpus, time_callable

    os.sched_setaffinity(0, idlest_cpus(1))  # before the core's thread pool starts
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import pytorvane.qnn.vqc as vqc
    from pytorvane import _core

    def per_call(block, base):
        return (time_callable(block, False)[0] - time_callable(base, False)[0]) / GATE_CALLS

    print(f"{'gate':5s} {'mode':9s} {'call':>8s} {'kernel':>8s} {'share':>6s}")
    for name in SHARE_GATES:
        gate = single_gate(vqc, name)
        qm = vqc.QEngine(SHARE_N)
        qm.set_save_op_history_flag(True)
        qm.reset_states(1)
        gate(q_machine=qm)
        tape_gate = gate.__dict__["_compiled_route"].compiled.tape_gate
        params = None if gate.params is None else gate.params.data
        registry = qm.__dict__["_buffers"]
        fresh = lambda: _core.Tensor(np.eye(1, 2**SHARE_N, dtype=np.complex64).reshape([1] + [2] * SHARE_N))
        for mode in ("in place", "new state"):
            in_place = mode == "in place"

            def calls():
                qm.reset_states(1)
                for _ in range(GATE_CALLS):
                    if not in_place:
                        registry.private = None  # as if the user had read qm.states
                    gate(q_machine=qm)

            def resets():
                qm.reset_states(1)
                for _ in range(GATE_CALLS):
                    if not in_place:
                        registry.private = None

            def kernels():
                s = fresh()
                for _ in range(GATE_CALLS):
                    out = tape_gate(s, params, in_place)
                    s = s if out is None else out

            def starts():
                s = fresh()
                for _ in range(GATE_CALLS):
                    pass

            call, kernel = per_call(calls, resets), per_call(kernels, starts)
            print(f"{name:5s} {mode:9s} {call * 1e6:6.2f}us {kernel * 1e6:6.2f}us {kernel / call:6.0%}", flush=True)


DECOMPOSED_N, DECOMPOSED_GATES = 10, {"CRX": 2, "RZZ": 2}


def decomposed_calls():
    """A gate called with decomposition on (10 qubits, B = 1, trainable,
    recording, 1 thread, pinned) next to the same gate called whole: the
    time per call with the state held by the machine alone ("in place") and
    with the state read by the user before each call ("handed out"). Each
    block of GATE_CALLS calls starts from a fresh state; that start is timed
    alone and taken off."""
    import os
    import sys

    from _harness import idlest_cpus, time_callable

    os.sched_setaffinity(0, idlest_cpus(1))  # before the core's thread pool starts
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import pytorvane.qnn.vqc as vqc

    print(f"{'gate':5s} {'mode':11s} {'decomposed':>11s} {'whole':>9s}")
    for name, n_wires in DECOMPOSED_GATES.items():
        for mode in ("in place", "handed out"):
            times = []
            for decompose in (True, False):
                qm = vqc.QEngine(DECOMPOSED_N)
                qm.set_save_op_history_flag(True)
                qm.set_enable_decompose(decompose)
                gate = getattr(vqc, name)(has_params=True, trainable=True, wires=list(range(n_wires)))
                registry = qm.__dict__["_buffers"]
                hand_out = mode == "handed out"

                def calls():
                    qm.reset_states(1)
                    for _ in range(GATE_CALLS):
                        if hand_out:
                            registry.private = None  # as if the user had read qm.states
                        gate(q_machine=qm)

                def resets():
                    qm.reset_states(1)
                    for _ in range(GATE_CALLS):
                        if hand_out:
                            registry.private = None

                calls()
                times.append((time_callable(calls, False)[0] - time_callable(resets, False)[0]) / GATE_CALLS)
            print(f"{name:5s} {mode:11s} {times[0] * 1e6:9.2f}us {times[1] * 1e6:7.2f}us", flush=True)


if __name__ == "__main__":
    import sys

    if "--frames" in sys.argv:
        frames_per_call()
    elif "--share" in sys.argv:
        kernel_share()
    elif "--decomposed" in sys.argv:
        decomposed_calls()
    else:
        main(cases)
