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
import subprocess
import sys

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
    print(counts[0], counts[1], parts)


def main():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    width = max(len(label) for label in {**GATES, **DECOMPOSED}) + 8
    print(f"{'gate call':{width}s} {'first':>6s} {'again':>6s} {'parts':>6s} {'per part':>9s}")
    failed = False
    for flavour in ("native", "torch"):
        for label in {**GATES, **DECOMPOSED}:
            row = f"{flavour} {label}"
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--row", flavour, label],
                                  capture_output=True, text=True, env=env)
            if proc.returncode == 0:
                first, again, parts = proc.stdout.split()[-3:]
                per_part = f"{(int(first) - 1) / int(parts):.2f}" if int(parts) else "-"
                print(f"{row:{width}s} {first:>6s} {again:>6s} {parts:>6s} {per_part:>9s}", flush=True)
            else:
                failed = True
                tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
                print(f"{row:{width}s} error  {tail}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    if "--row" in sys.argv:
        i = sys.argv.index("--row")
        count(sys.argv[i + 1], sys.argv[i + 2])
    else:
        sys.exit(main())
