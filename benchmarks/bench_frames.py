"""Python frames entered by one call, after a warm-up call: a count of the
'call' events of ``sys.setprofile``, not a timing (the interpreter's own work
per call, steady on a busy machine).

    python benchmarks/bench_frames.py

Rows, each counted in a process of its own (the backend is process-wide):
  * a native gate: a trainable RX and a CNOT called on a 4-qubit QEngine,
    B = 1, after reset_states;
  * a torch-flavour gate: the same gates of pytorvane.qnn.vqc.sv.torch on its
    QEngine under set_backend("torch");
  * an adjoint training step: the layered circuit of bench_adjoint.py
    (4 qubits, L = 2: 24 rotations and 8 CNOTs) on a QEngine with
    grad_switch="adjoint" through QnLayerAdjoint, forward + backward.
"""

import os
import sys

from _harness import count_main

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N = 4
ROWS = {
    "native RX (trainable)": ("native", "RX"),
    "native CNOT": ("native", "CNOT"),
    "torch-flavour RX (trainable)": ("torch", "RX"),
    "torch-flavour CNOT": ("torch", "CNOT"),
    "adjoint step 4 qubits L=2 fwd+bwd": ("adjoint", None),
}


def frames(fn):
    """'call' events during fn(), after one call outside the count."""
    fn()
    count = [0]

    def profile(frame, event, arg):
        if event == "call":
            count[0] += 1

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return count[0]


def gate_call(flavour, name):
    if flavour == "torch":
        from pytorvane.backends import set_backend

        set_backend("torch")
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        import pytorvane.qnn.vqc as gates
        from pytorvane.qnn.vqc import QEngine
    qm = QEngine(N)
    gate = gates.RX(has_params=True, trainable=True, wires=0) if name == "RX" else gates.CNOT(wires=[0, 1])
    qm.reset_states(1)
    return lambda: gate(q_machine=qm)


def adjoint_step():
    from bench_adjoint import ours

    return ours(N, 2, True)


def count_row(label):
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    kind, name = ROWS[label]
    fn = adjoint_step() if kind == "adjoint" else gate_call(kind, name)
    print(frames(fn))


if __name__ == "__main__":
    sys.exit(count_main("call", [("frames", 7)], {label: [label] for label in ROWS}, count_row))
