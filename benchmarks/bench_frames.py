"""Python frames entered by one call, after a warm-up call: a count of the
'call' events of ``sys.setprofile``, not a timing (the interpreter's own work
per call, steady on a busy machine).

    python benchmarks/bench_frames.py

Rows, each counted in a process of its own (the backend is process-wide):
  * a native gate: a trainable RX and a CNOT called on a 4-qubit QEngine,
    B = 1, after reset_states;
  * a torch-flavour gate: the same gates of pytorvane.qnn.vqc.sv.torch on its
    QEngine under set_backend("torch");
  * a recorded gate: the trainable RX on a machine saving its op history
    (applied and recorded), and on an adjoint machine in just-defined mode
    (recorded only), on either flavour (target: at most 2 frames);
  * a decomposed U3 recorded on an adjoint machine (decomposition on,
    just-defined), on either flavour, after its first call (target: at most
    20 frames), and a torch-flavour CRX and CRot (on wires 0 and 1) recorded
    the same way, whose kept parts the core runs (1 frame: the call's own
    lambda);
  * gates of angles beyond the fused rotations (U3, PhaseShift) applied at
    their call on a machine that does not defer its gates (as under
    PYTORVANE_EAGER=1; target on the torch flavour: at most 5 frames), and a
    U3 applied and recorded on an adjoint machine saving its op history
    (its parts run; target on the torch flavour: at most 20 frames), and a U3
    applied at its call as its kept parts on such a machine decomposing its
    gates (target on the torch flavour: at most 20 frames);
  * an adjoint training step: the layered circuit of bench_adjoint.py
    (4 qubits, L = 2: 24 rotations and 8 CNOTs, complex128) on a QEngine
    with grad_switch="adjoint" through QnLayerAdjoint, forward + backward,
    one batch row on the native flavour and two rows on either flavour
    (target: the torch flavour's at most 1.3x the native flavour's).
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
    "native RX recorded (applied)": ("native", "RX", "saved"),
    "torch-flavour RX recorded (applied)": ("torch", "RX", "saved"),
    "native RX recorded (adjoint, defined)": ("native", "RX", "adjoint"),
    "torch-flavour RX recorded (adjoint, defined)": ("torch", "RX", "adjoint"),
    "native U3 decomposed (adjoint, defined)": ("native", "U3", "adjoint"),
    "torch-flavour U3 decomposed (adjoint, defined)": ("torch", "U3", "adjoint"),
    "torch-flavour CRX recorded (adjoint, decomposition on)": ("torch", "CRX", "adjoint"),
    "torch-flavour CRot recorded (adjoint, decomposition on)": ("torch", "CRot", "adjoint"),
    "native U3 eager": ("native", "U3", "eager"),
    "torch-flavour U3 eager": ("torch", "U3", "eager"),
    "native PhaseShift eager": ("native", "PhaseShift", "eager"),
    "torch-flavour PhaseShift eager": ("torch", "PhaseShift", "eager"),
    "native U3 recorded (adjoint, applied)": ("native", "U3", "adjoint applied"),
    "torch-flavour U3 recorded (adjoint, applied)": ("torch", "U3", "adjoint applied"),
    "native U3 decomposed eager": ("native", "U3", "decomposed eager"),
    "torch-flavour U3 decomposed eager": ("torch", "U3", "decomposed eager"),
    "adjoint step 4 qubits L=2 fwd+bwd": ("adjoint", "native", "1"),
    "adjoint step 4 qubits L=2 B=2 native": ("adjoint", "native", "2"),
    "adjoint step 4 qubits L=2 B=2 torch-flavour": ("adjoint", "torch", "2"),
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


def gate_call(flavour, name, recording=""):
    """One call of ``name`` on a QEngine of ``flavour``; ``recording``: "saved"
    (the machine saves its op history), "adjoint" (an adjoint machine that
    only records, decomposing the gates that decompose), "adjoint applied"
    (an adjoint machine saving its op history) or "eager" (a machine that
    does not defer its gates, recording nothing), "decomposed eager" the same
    decomposing the gates that decompose."""
    if flavour == "torch":
        from pytorvane.backends import set_backend

        set_backend("torch")
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        import pytorvane.qnn.vqc as gates
        from pytorvane.qnn.vqc import QEngine
    qm = QEngine(N, grad_switch="adjoint" if recording.startswith("adjoint") else "")
    if recording in ("eager", "decomposed eager"):
        qm.set_defer_gates(False)
        qm.set_enable_decompose(recording == "decomposed eager")
        recording = ""
    if name == "CNOT":
        gate = gates.CNOT(wires=[0, 1])
    else:
        gate = getattr(gates, name)(has_params=True, trainable=True, wires=[0, 1] if name in ("CRX", "CRot") else 0)
    qm.reset_states(1)
    if recording:
        qm.set_save_op_history_flag(True)
    if recording == "adjoint":
        qm.set_just_defined(True)
        qm.set_enable_decompose(True)
    return lambda: gate(q_machine=qm)


def adjoint_step(flavour, batch):
    from bench_adjoint import ours

    return ours(N, 2, True, flavour, batch)


def count_row(label):
    sys.path.insert(0, ROOT)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    kind, *rest = ROWS[label]
    fn = adjoint_step(rest[0], int(rest[1])) if kind == "adjoint" else gate_call(kind, *rest)
    print(frames(fn))


if __name__ == "__main__":
    sys.exit(count_main("call", [("frames", 7)], {label: [label] for label in ROWS}, count_row))
