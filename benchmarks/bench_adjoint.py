"""Adjoint differentiation of a layered circuit.

    python benchmarks/bench_adjoint.py [--quick] [--filter TEXT] [--threads 1,8]
    python benchmarks/bench_adjoint.py --memory
    python benchmarks/bench_adjoint.py --frames
    python benchmarks/bench_adjoint.py --axes [N B]
    python benchmarks/bench_adjoint.py --torch-ring

The circuit: L layers of RX, RY, RZ on every wire and a ring of CNOTs, then
<Z0>; n = 12, 16, 20 qubits, L = 2, 4, complex128, one batch row. Each
library runs in a process of its own at 1 thread and at the core count (see
_harness.py). Rows:
  * "forward": the circuit through QnLayerAdjoint without gradients, against
    the same circuit hand-written in torch for speed (benchmarks/_torch_vqc.py:
    batched rotation matrices, RZ layers as one diagonal, the CNOT ring as one
    gather);
  * "gradient": forward with gradients (which runs the adjoint sweep) and
    backward through QnLayerAdjoint, against torch's backprop through the
    hand-written circuit.
At n = 20 backprop would hold gigabytes, so the peer there is numpy copying
one state into a buffer allocated once (the ratio counts state copies).
Every row also has PennyLane Lightning's peers (benchmarks/_peers.py): its
StateVectorC128 and AdjointJacobianC128 called directly ("lightning") and a
QNode on the lightning.qubit device with diff_method="adjoint" ("pennylane").
Targets: gradient time / forward time of ours <= 2, and at n = 16, L = 4 our
gradient <= 0.2x Lightning's adjoint at one thread and <= 0.1x at the core count.

The torch-flavour row times one training step (forward and backward) of the
circuit at n = 4, L = 2 with two batch rows on the torch QEngine (gates of
pytorvane.qnn.vqc.sv.torch, under the torch backend) through QnLayerAdjoint,
against the same step on the native flavour ("native-flavour"; target: the
torch flavour's <= 3x) and through PennyLane's torch interface with
lightning.qubit's adjoint, one execution per row ("pennylane-torch"; target:
<= 0.1x). Its gradient is checked against Lightning's adjoint first.

``--axes`` times the core sweep of one differentiated RY (a run of one gate)
on each target bit, at 2^N amplitudes x B rows (default 16 x 1), one thread
unless the environment says otherwise: every axis should cost about the
same (the lowest bits once cost up to 8x the high ones).

``--memory`` runs each gradient once in a fresh process and reports the peak
resident memory during it above the resident size before it, in states of
2^n complex128 amplitudes (target for ours: <= 4 states; backprop keeps one
per gate). At n = 16 a state is 1 MB, so the per-gate objects of the run
(rebuilt gates, matrices) weigh in too.

``--torch-ring`` runs, each in a fresh process, one gradient of RX on every
wire, a ring of CNOTs on all k wires and RY on every wire (complex64) on the
torch machine, through QnLayerAdjoint and by torch's autograd, and reports
the peak resident memory during it above the resident size before it, in MB
(k = 10, 12, 15): the adjoint's should not grow with the ring's width.
"""

import os
import subprocess
import sys

import numpy as np

from _harness import Case, main
from _peers import lightning_adjoint, pennylane_adjoint, pennylane_torch_adjoint

SIZES = [(4, 2), (12, 2), (12, 4), (16, 2), (16, 4), (20, 2), (20, 4)]


def angles(n, layers, seed=0):
    return np.random.default_rng(seed).uniform(0, 2 * np.pi, size=(layers, 3, n))


def ours(n, layers, gradient, flavour="native", batch=1):
    """The circuit's forward (or forward and backward) on the machine of
    ``flavour`` ("native", or "torch": the torch QEngine under the torch
    backend, its gates torch modules) with ``batch`` rows."""
    if flavour == "torch":
        from torch import no_grad
    else:
        from pytorvane.tensor import no_grad

    model, x, _ = ours_model(n, layers, flavour, batch)
    if not gradient:
        def forward():
            with no_grad():
                model(x)
        return forward

    def step():
        model(x).sum().backward()
    return step


def ours_model(n, layers, flavour="native", batch=1):
    """(model, input, rotations): the layered circuit through QnLayerAdjoint,
    its rotations in (layer, kind, wire) order, on the machine of ``flavour``
    (see ``ours``), the input of ``batch`` rows."""
    import pytorvane.qnn.vqc as vqc
    from pytorvane.dtype import kcomplex128

    values = angles(n, layers)
    if flavour == "torch":
        import torch

        from pytorvane import backends

        backends.set_backend("torch")
        from pytorvane.nn.torch import TorchModule as Base
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

        x = torch.zeros(batch, 1, dtype=torch.float64)
    else:
        from pytorvane.qnn.vqc import QModule as Base, QEngine
        from pytorvane.tensor import QTensor

        gates, x = vqc, QTensor(np.zeros((batch, 1)))

    class Layered(Base):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(n, dtype=kcomplex128, grad_switch="adjoint")
            self.rotations = []
            for layer in range(layers):
                for k, gate in enumerate((gates.RX, gates.RY, gates.RZ)):
                    for w in range(n):
                        g = gate(has_params=True, trainable=True, init_params=values[layer, k, w], wires=w,
                                 dtype=kcomplex128)
                        setattr(self, f"r{layer}_{k}_{w}", g)
                        self.rotations.append((layer, g))
            self.ring = [gates.CNOT(wires=[w, (w + 1) % n], dtype=kcomplex128) for w in range(n)]
            self.measure = vqc.MeasureAll({"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for layer in range(layers):
                for _, g in self.rotations[layer * 3 * n:(layer + 1) * 3 * n]:
                    g(q_machine=self.qm)
                for c in self.ring:
                    c(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    circuit = Layered()
    return vqc.QnLayerAdjoint(circuit), x, [g for _, g in circuit.rotations]


def torch_circuit(n, layers, gradient):
    """The circuit hand-written in torch for speed (benchmarks/_torch_vqc.py)."""
    import torch

    from _torch_vqc import layered_circuit

    thetas = torch.tensor(angles(n, layers), dtype=torch.float64, requires_grad=gradient)
    circuit, _ = layered_circuit(n, torch.complex128)
    start = torch.zeros(1, 2**n, dtype=torch.complex128)
    start[0, 0] = 1

    def run():
        psi = circuit(thetas, start).view(2, -1)
        p = psi.real ** 2 + psi.imag ** 2
        return p[0].sum() - p[1].sum()

    if not gradient:
        def forward():
            with torch.no_grad():
                run()
        return forward

    def step():
        thetas.grad = None
        run().backward()
    return step


def gradient_check(n, layers):
    """The largest relative difference between our adjoint gradient and
    Lightning's AdjointJacobianC128 over every angle."""
    from _harness import max_rel_diff

    model, x, rotations = ours_model(n, layers)
    model(x).sum().backward()
    got = np.array([g.params.grad.to_numpy().reshape(()) for g in rotations])
    return max_rel_diff(got, np.ravel(lightning(n, layers, True)()))


def torch_flavour_check(n, layers, batch):
    """The largest relative difference between the torch flavour's adjoint
    gradient of ``batch`` rows and Lightning's AdjointJacobianC128 (times the
    rows); the backend is put back afterwards (the driver runs every check)."""
    from _harness import max_rel_diff
    from pytorvane import backends

    previous = backends.get_backend_name()
    try:
        model, x, rotations = ours_model(n, layers, "torch", batch)
        model(x).sum().backward()
        got = np.array([float(g.params.grad.reshape(())) for g in rotations])
    finally:
        backends.set_backend(previous)
    return max_rel_diff(got, batch * np.ravel(lightning(n, layers, True)()))


def pennylane_torch(n, layers, batch):
    return pennylane_torch_adjoint(angles(n, layers), batch)


def numpy_copy(n):
    """The floor: one state copied into a buffer allocated once."""
    state = np.zeros(2**n, dtype=np.complex128)
    out = np.empty_like(state)
    return lambda: np.copyto(out, state)


def lightning(n, layers, gradient):
    return lightning_adjoint(angles(n, layers), gradient)


def pennylane(n, layers, gradient):
    return pennylane_adjoint(angles(n, layers), gradient)


# Backprop through the torch circuit keeps a few states per gate: beyond this
# size it would take gigabytes, so the peer there is one copy of the state.
TORCH_MAX_WIRES = 16


def cases():
    out = []
    for n, layers in SIZES:
        for gradient in (False, True):
            name = f"{'gradient' if gradient else 'forward'} n={n} L={layers}"
            if n <= TORCH_MAX_WIRES:
                peer = dict(torch=(torch_circuit, n, layers, gradient))
            else:
                peer = dict(numpy=(numpy_copy, n))
            peer.update(lightning=(lightning, n, layers, gradient), pennylane=(pennylane, n, layers, gradient))
            check = (lambda n=n, layers=layers: gradient_check(n, layers)) if gradient else None
            out.append(Case(name, check=check, pytorvane=(ours, n, layers, gradient), **peer))
    n, layers, batch = 4, 2, 2
    out.append(Case(f"torch-flavour gradient n={n} L={layers} B={batch}",
                    check=lambda: torch_flavour_check(n, layers, batch),
                    pytorvane=(ours, n, layers, True, "torch", batch),
                    **{"native-flavour": (ours, n, layers, True, "native", batch),
                       "pennylane-torch": (pennylane_torch, n, layers, batch)}))
    return out


# ---- peak memory -----------------------------------------------------------------------------


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _peak_child(lib, n, layers):
    step = (ours if lib == "pytorvane" else torch_circuit)(n, layers, True)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak (VmHWM) from the current resident size
    base = _status_kb("VmRSS")
    step()
    print((_status_kb("VmHWM") - base) * 1024 / (16 * 2**n))


def memory_report():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    print(f"{'case':14s} {'ours':>8s} {'backprop':>9s}   (peak RSS above baseline, in states)")
    for n, layers in SIZES:
        if n < 16:
            continue  # smaller states vanish in the allocator's noise
        row = []
        for lib in ("pytorvane", "torch"):
            if lib == "torch" and n > TORCH_MAX_WIRES:
                row.append(float("nan"))
                continue
            cmd = [sys.executable, os.path.abspath(__file__), "--peak", lib, str(n), str(layers)]
            proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
            row.append(float(proc.stdout.split()[-1]) if proc.returncode == 0 else float("nan"))
        print(f"n={n} L={layers:<6d} {row[0]:8.1f} {row[1]:9.1f}")


def _torch_ring_step(k, adjoint):
    import torch

    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.dtype import kcomplex64
    from pytorvane.nn.torch import TorchModule, TorchModuleList
    from pytorvane.qnn.vqc import MeasureAll, QnLayerAdjoint
    from pytorvane.qnn.vqc.sv.torch import RING_CNOT, RX, RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    class Ring(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(k, dtype=kcomplex64, grad_switch="adjoint" if adjoint else "")
            self.before = TorchModuleList([RX(has_params=True, trainable=True, wires=w) for w in range(k)])
            self.ring = RING_CNOT(wires=list(range(k)))
            self.after = TorchModuleList([RY(has_params=True, trainable=True, wires=w) for w in range(k)])
            self.measure = MeasureAll({"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for gate in [*self.before, self.ring, *self.after]:
                gate(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    model, x = (QnLayerAdjoint(Ring()) if adjoint else Ring()), torch.zeros(2, 1)
    return lambda: model(x).sum().backward()


def _torch_ring_peak_child(k, adjoint):
    step = _torch_ring_step(k, adjoint)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak (VmHWM) from the current resident size
    base = _status_kb("VmRSS")
    step()
    print((_status_kb("VmHWM") - base) / 1024)


def torch_ring_report():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    print(f"{'wires':6s} {'adjoint':>8s} {'autograd':>9s}   (torch machine, peak RSS above baseline, MB)")
    for k in (10, 12, 15):
        row = []
        for adjoint in ("1", "0"):
            cmd = [sys.executable, os.path.abspath(__file__), "--torch-ring-peak", str(k), adjoint]
            proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
            row.append(float(proc.stdout.split()[-1]) if proc.returncode == 0 else float("nan"))
        print(f"k={k:<4d} {row[0]:8.1f} {row[1]:9.1f}")


def frames_report():
    """Python frames entered by one adjoint forward + backward of the layered
    circuit (4 qubits; L = 2 and 4, so 32 and 64 gates): the total, and per
    gate added. A count, not a timing (the circuit's own forward reads its
    machine once per gate, one frame of the layer base)."""
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    totals = {}
    for layers in (2, 4):
        step = ours(4, layers, True)
        step()  # routes compiled, caches warm
        count = [0]

        def profile(frame, event, arg):
            if event == "call":
                count[0] += 1

        sys.setprofile(profile)
        step()
        sys.setprofile(None)
        totals[layers] = count[0]
        print(f"L={layers} ({layers * 16} gates): {count[0]} frames, {count[0] / (layers * 16):.1f} per gate")
    print(f"per gate added: {(totals[4] - totals[2]) / 32:.1f} frames")


def axes_report(n, rows):
    """Milliseconds of the core's adjoint sweep for one differentiated RY on
    each target bit (bit b = wire n - 1 - b), one bra, best of 5."""
    import time

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from pytorvane import _core
    from pytorvane.tensor import QTensor

    rng = np.random.default_rng(0)

    def crandn(*shape):
        return rng.normal(size=shape) + 1j * rng.normal(size=shape)

    ket, bras = QTensor(crandn(rows, 2**n)).data, QTensor(crandn(rows, 1, 2**n)).data
    jac = QTensor(np.zeros((rows, 1, 1))).data
    c, s = np.cos(0.15), np.sin(0.15)
    ry = QTensor(np.array([[c, -s], [s, c]], dtype=complex)).data
    dry = QTensor(0.5 * np.array([[-s, -c], [c, -s]], dtype=complex)).data
    reps = max(1, 2**22 // (rows * 2**n))
    line = []
    for bit in range(n):
        run = [([ry], [dry], [n - 1 - bit], 0, [0])]
        _core.torvane.adjoint_runs(ket, bras, run, jac)
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(reps):
                _core.torvane.adjoint_runs(ket, bras, run, jac)
            best = min(best, (time.perf_counter() - t0) / reps)
        line.append(f"b{bit} {best * 1e3:.2f}")
    print(f"RY swept alone, 2^{n} x {rows}, ms by target bit: " + ", ".join(line))


if __name__ == "__main__":
    if "--peak" in sys.argv:
        i = sys.argv.index("--peak")
        _peak_child(sys.argv[i + 1], int(sys.argv[i + 2]), int(sys.argv[i + 3]))
    elif "--torch-ring-peak" in sys.argv:
        i = sys.argv.index("--torch-ring-peak")
        _torch_ring_peak_child(int(sys.argv[i + 1]), sys.argv[i + 2] == "1")
    elif "--torch-ring" in sys.argv:
        torch_ring_report()
    elif "--memory" in sys.argv:
        memory_report()
    elif "--frames" in sys.argv:
        frames_report()
    elif "--axes" in sys.argv:
        rest = sys.argv[sys.argv.index("--axes") + 1:]
        axes_report(int(rest[0]) if rest else 16, int(rest[1]) if len(rest) > 1 else 1)
    else:
        main(cases)
