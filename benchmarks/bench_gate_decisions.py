"""Decisions the core's gate call takes per gate call: a count read from the
core (``_core.torvane.gate_call_decisions()``), not a timing.

    python benchmarks/bench_gate_decisions.py

Each row calls a fresh gate twice on a 4-qubit QEngine (B = 1, after
reset_states) and counts the decisions of the first call (its route compiled
then) and of the repeated one, on the native machine and the torch flavour.
The decomposed rows call the gate on a machine with decomposition on: one
decision for the gate and one for each of its parts (the parts column), all
taken before any part acts; "per part" is (first - 1) / parts.
"""

import os
import sys

from _harness import count_main

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N = 4
# label -> (gate class name, wires, constructor keywords, call angles or None)
GATES = {
    "H": ("Hadamard", [0], {}, None),
    "RX (own angle)": ("RX", [1], {"has_params": True, "trainable": True}, None),
    "RZ (call angle)": ("RZ", [2], {}, [[0.3]]),
    "CNOT": ("CNOT", [0, 3], {}, None),
    "U3 (own angles)": ("U3", [1], {"has_params": True}, None),
    "MultiRZ (call angle)": ("MultiRZ", [0, 1, 2], {}, [[0.2]]),
    "MultiControlledX": ("MultiControlledX", [0, 1, 2, 3], {}, None),
}
DECOMPOSED = {"U3 decomposed": ("U3", [1], {"has_params": True}, None),
              "CRX decomposed": ("CRX", [0, 2], {"has_params": True}, None)}


def count(flavour, label):
    sys.path.insert(0, ROOT)
    from pytorvane import _core
    from pytorvane.backends import set_backend

    if flavour == "torch":
        set_backend("torch")
        from pytorvane.qnn.vqc.sv import torch as gates
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        import pytorvane.qnn.vqc as gates
        from pytorvane.qnn.vqc import QEngine
    name, wires, kwargs, angles = {**GATES, **DECOMPOSED}[label]
    qm = QEngine(N)
    qm.reset_states(1)
    if label in DECOMPOSED:
        qm.set_enable_decompose(True)
    gate = getattr(gates, name)(wires=wires, **kwargs)
    parts = len(gate._get_decomp_ops()) if label in DECOMPOSED else 0
    if angles is not None:
        import numpy as np

        angles = np.array(angles)
    counts = []
    for _ in range(2):
        before = _core.torvane.gate_call_decisions()
        gate(params=angles, q_machine=qm)
        counts.append(_core.torvane.gate_call_decisions() - before)
    print(counts[0], counts[1], parts, f"{(counts[0] - 1) / parts:.2f}" if parts else "-")


if __name__ == "__main__":
    rows = {f"{flavour} {label}": [flavour, label] for flavour in ("native", "torch")
            for label in {**GATES, **DECOMPOSED}}
    sys.exit(count_main("gate call", [("first", 6), ("again", 6), ("parts", 6), ("per part", 9)], rows, count))
