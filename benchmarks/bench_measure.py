"""Measurements on the machine.

    python benchmarks/bench_measure.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over the peer's better one.
Cases and targets (ratio):
  * MeasureAll of a 10-term Pauli sum (Z-only terms and terms with X and Y
    factors) on a 10-qubit machine with batch 256, complex64 and complex128,
    against the same sum hand-written in torch: |psi|^2 times a +-1 table for
    the Z-only terms, the state rotated into the X/Y eigenbasis (per-wire 2x2
    matrix products) then |.|^2 times the table for the others (<= 1).
"""

import numpy as np

from _harness import Case, main

N_WIRES, BATCH = 10, 256
# Ten terms: Z-only products and products with X and Y factors.
TERMS = {"Z0": 0.5, "Z1 Z2": -1.0, "Z3 Z4 Z5": 0.25, "X0": 1.5, "Y1": -0.75, "X2 X3": 0.3, "Y4 Y5": 0.6,
         "Z6 X7": -0.2, "X8 Y9 Z0": 0.9, "Z9": 1.1}


def state(n, batch, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((batch, 2**n)) + 1j * rng.standard_normal((batch, 2**n))
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def pv_measure_all(dtype_name):
    import pytorvane.qnn.vqc as vqc
    from pytorvane import dtype as dt
    from pytorvane.tensor import QTensor

    dtype = getattr(dt, "k" + dtype_name)
    qm = vqc.QEngine(N_WIRES, dtype=dtype)
    qm.reset_states(BATCH)
    qm.states = QTensor(state(N_WIRES, BATCH).reshape([BATCH] + [2] * N_WIRES), dtype=dtype)
    measure = vqc.MeasureAll(TERMS)
    return lambda: measure(qm)


def torch_measure_all(dtype_name):
    import torch

    dtype = getattr(torch, dtype_name)
    n = N_WIRES
    psi = torch.from_numpy(state(n, BATCH)).to(dtype).reshape([BATCH] + [2] * n)
    h = torch.tensor([[1, 1], [1, -1]], dtype=dtype) / 2**0.5
    # Rotations into the eigenbasis: H for X, H S^dagger for Y.
    rot = {"X": h, "Y": h @ torch.tensor([[1, 0], [0, -1j]], dtype=dtype)}
    index = np.arange(2**n)
    terms = []
    for key, coeff in TERMS.items():
        factors = [(f[0], int(f[1:])) for f in key.split()]
        sign = np.ones(2**n)
        for _, w in factors:
            sign *= 1 - 2 * ((index >> (n - 1 - w)) & 1)
        real = torch.float32 if dtype == torch.complex64 else torch.float64
        table = torch.from_numpy(sign * coeff).to(real)
        terms.append(([(rot[s], w) for s, w in factors if s != "Z"], table))

    def apply(st, u, w):
        moved = st.movedim(w + 1, -1)
        return (moved @ u.T).movedim(-1, w + 1)

    def run():
        z_probs = None
        total = 0
        for rotations, table in terms:
            if rotations:
                st = psi
                for u, w in rotations:
                    st = apply(st, u, w)
                p = (st.real**2 + st.imag**2).reshape(BATCH, -1)
            else:
                if z_probs is None:
                    z_probs = (psi.real**2 + psi.imag**2).reshape(BATCH, -1)
                p = z_probs
            total = total + p @ table
        return total.reshape(BATCH, 1)

    return run


def cases():
    return [Case(f"MeasureAll 10 Pauli terms {N_WIRES} qubits B={BATCH} {name}", pytorvane=(pv_measure_all, name),
                 torch=(torch_measure_all, name)) for name in ("complex64", "complex128")]


if __name__ == "__main__":
    main(cases)
