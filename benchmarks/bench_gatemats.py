"""Gate matrices built from a batch of angles, at user level on both sides.

    python benchmarks/bench_gatemats.py [--quick] [--filter TEXT] [--threads 1,8]

For 256 trainable float32 angles (complex64 matrices) each row times the
gate-matrix library's builder against torch building the same matrices from
cos/sin of the half angles joined by torch.stack (target <= 1). Each library
runs in a process of its own at 1 thread and at the core count (see
_harness.py); the ratio is pytorvane's time over torch's better one.
"""

import numpy as np

from _harness import Case, main

BATCH = 256


def angles(k):
    return np.random.default_rng(0).uniform(-np.pi, np.pi, size=(BATCH, k)).astype(np.float32)


def ours(name, k):
    import pytorvane.qnn.vqc.common.gatemats as gm
    from pytorvane.tensor import QTensor

    build = getattr(gm, name)
    t = QTensor(angles(k), requires_grad=True)
    return lambda: build(t)


def theirs(name, k):
    import torch

    build = {"rx_matrix": torch_rx, "crz_matrix": torch_crz, "isingxx_matrix": torch_isingxx,
             "rot_matrix": torch_rot}[name]
    t = torch.tensor(angles(k), requires_grad=True)
    return lambda: build(t)


def torch_rx(t):
    import torch

    half = t / 2
    c, s = torch.cos(half).to(torch.complex64), torch.sin(half).to(torch.complex64)
    js = -1j * s
    return torch.stack([c, js, js, c], -1).reshape(-1, 2, 2)


def torch_crz(t):
    import torch

    half = t / 2
    c, s = torch.cos(half), torch.sin(half)
    e_minus, e_plus = torch.complex(c, -s), torch.complex(c, s)
    one, zero = torch.ones_like(e_minus), torch.zeros_like(e_minus)
    entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, e_minus, zero, zero, zero, zero, e_plus]
    return torch.stack(entries, -1).reshape(-1, 4, 4)


def torch_isingxx(t):
    import torch

    half = t / 2
    c, s = torch.cos(half).to(torch.complex64), torch.sin(half).to(torch.complex64)
    zero, js = torch.zeros_like(c), -1j * s
    entries = [c, zero, zero, js, zero, c, js, zero, zero, js, c, zero, js, zero, zero, c]
    return torch.stack(entries, -1).reshape(-1, 4, 4)


def torch_rot(t):
    import torch

    phi, theta, omega = t[:, 0], t[:, 1], t[:, 2]
    c, s = torch.cos(theta / 2), torch.sin(theta / 2)
    a, b = (phi + omega) / 2, (phi - omega) / 2
    e_a = torch.complex(torch.cos(a), torch.sin(a))
    e_b = torch.complex(torch.cos(b), torch.sin(b))
    return torch.stack([e_a.conj() * c, -e_b * s, e_b.conj() * s, e_a * c], -1).reshape(-1, 2, 2)


def cases():
    return [Case(f"{label} matrices ({BATCH} angles, complex64)", pytorvane=(ours, name, k), torch=(theirs, name, k))
            for label, name, k in [("RX", "rx_matrix", 1), ("CRZ", "crz_matrix", 1), ("IsingXX", "isingxx_matrix", 1),
                                   ("Rot", "rot_matrix", 3)]]


if __name__ == "__main__":
    main(cases)
