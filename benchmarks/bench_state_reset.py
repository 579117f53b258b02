"""A machine's state reset: its time and the peak memory of a large state.

    python benchmarks/bench_state_reset.py [--quick] [--threads 1,8]
    python benchmarks/bench_state_reset.py --memory [--qubits 28]

Timing (see _harness.py): ``reset_states(1)`` of a 26-qubit complex64
machine against numpy writing the same basis state into an array allocated
once (the memory floor); target <= 1.2.

``--memory`` builds a machine of ``--qubits`` qubits in a fresh process,
resets it twice and applies a few gates, and reports the peak resident
memory above the process's baseline against one state; target: one state
+ 64 MB (the old state is released before a reset makes the new one).
"""

import argparse
import resource
import subprocess
import sys

import numpy as np

from _harness import Case, main

QUBITS = 26


def pv_reset(n):
    from pytorvane.dtype import kcomplex64
    from pytorvane.qnn.vqc import QEngine

    machine = QEngine(n, dtype=kcomplex64)
    return lambda: machine.reset_states(1)


def numpy_basis_state(n):
    buffer = np.empty(2**n, np.complex64)

    def write():
        buffer.fill(0)
        buffer[0] = 1

    return write


def cases():
    return [Case(f"reset_states(1), {QUBITS} qubits complex64", pytorvane=(pv_reset, QUBITS),
                 numpy=(numpy_basis_state, QUBITS))]


_MEMORY_CHILD = """
import resource, sys
import numpy as np
from pytorvane.dtype import kcomplex64
from pytorvane.qnn.vqc import CNOT, QEngine, RZ, Hadamard
n = int(sys.argv[1])
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
machine = QEngine(n, dtype=kcomplex64)
machine.reset_states(1)
machine.reset_states(1)
for gate in (Hadamard(wires=0), RZ(wires=1, init_params=np.array([[0.3]], np.float32)), CNOT(wires=[0, 1])):
    gate(q_machine=machine)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((peak - base) * 1024)
"""


def memory(qubits):
    state = 2**qubits * 8
    out = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, str(qubits)], capture_output=True, text=True,
                         check=True)
    above = int(out.stdout.split()[-1])
    print(f"{qubits} qubits complex64: state {state / 2**20:.0f} MB, peak above baseline {above / 2**20:.0f} MB "
          f"({above / state:.2f} states; target <= 1 state + 64 MB: {'met' if above <= state + 2**26 else 'MISSED'})")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--qubits", type=int, default=28)
    known, rest = ap.parse_known_args()
    if known.memory:
        memory(known.qubits)
    else:
        main(cases, rest)
