"""Gate matrices built from a batch of angles, at user level on both sides.

    python benchmarks/bench_gatemats.py [--quick]

For 256 trainable float32 angles (complex64 matrices) each row times the
gate-matrix library's builder against torch building the same matrices from
cos/sin of the half angles joined by torch.stack, and prints the ratio
library/torch (target <= 1). torch is timed at 1 thread and at the core count
and the better of the two is the reference.
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pytorvane.qnn.vqc.common.gatemats as gm  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from run import best_time, core_threads  # noqa: E402

BATCH = 256


def torch_rx(t):
    half = t / 2
    c, s = torch.cos(half).to(torch.complex64), torch.sin(half).to(torch.complex64)
    js = -1j * s
    return torch.stack([c, js, js, c], -1).reshape(-1, 2, 2)


def torch_crz(t):
    half = t / 2
    c, s = torch.cos(half), torch.sin(half)
    e_minus, e_plus = torch.complex(c, -s), torch.complex(c, s)
    one, zero = torch.ones_like(e_minus), torch.zeros_like(e_minus)
    entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, e_minus, zero, zero, zero, zero, e_plus]
    return torch.stack(entries, -1).reshape(-1, 4, 4)


def torch_isingxx(t):
    half = t / 2
    c, s = torch.cos(half).to(torch.complex64), torch.sin(half).to(torch.complex64)
    zero, js = torch.zeros_like(c), -1j * s
    entries = [c, zero, zero, js, zero, c, js, zero, zero, js, c, zero, js, zero, zero, c]
    return torch.stack(entries, -1).reshape(-1, 4, 4)


def torch_rot(t):
    phi, theta, omega = t[:, 0], t[:, 1], t[:, 2]
    c, s = torch.cos(theta / 2), torch.sin(theta / 2)
    a, b = (phi + omega) / 2, (phi - omega) / 2
    e_a = torch.complex(torch.cos(a), torch.sin(a))
    e_b = torch.complex(torch.cos(b), torch.sin(b))
    return torch.stack([e_a.conj() * c, -e_b * s, e_b.conj() * s, e_a * c], -1).reshape(-1, 2, 2)


CASES = [
    ("RX", gm.rx_matrix, torch_rx, 1),
    ("CRZ", gm.crz_matrix, torch_crz, 1),
    ("IsingXX", gm.isingxx_matrix, torch_isingxx, 1),
    ("Rot", gm.rot_matrix, torch_rot, 3),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    timing = (0.02, 3) if args.quick else (0.05, 7)
    rng = np.random.default_rng(0)
    print(f"{'case (' + str(BATCH) + ' angles, complex64)':<40} {'library':>10} {'torch':>10} {'ratio':>7}")
    for name, build, torch_build, k in CASES:
        values = rng.uniform(-np.pi, np.pi, size=(BATCH, k)).astype(np.float32)
        ours = QTensor(values, requires_grad=True)
        theirs = torch.tensor(values, requires_grad=True)
        np.testing.assert_allclose(build(ours).to_numpy(), torch_build(theirs).detach().numpy(), atol=1e-6)
        t_ours = best_time(lambda: build(ours), *timing)
        t_torch = []
        for threads in sorted({1, core_threads()}):
            torch.set_num_threads(threads)
            t_torch.append(best_time(lambda: torch_build(theirs), *timing))
        t_ref = min(t_torch)
        print(f"{name + ' matrices':<40} {t_ours * 1e6:8.1f}us {t_ref * 1e6:8.1f}us {t_ours / t_ref:7.2f}  (<= 1.0)")


if __name__ == "__main__":
    main()
