"""State-vector kernels and optimizer steps, timed in one process.

    python benchmarks/bench_statevec.py [--quick]

Ratios printed (below the target is good):
  * a 1-qubit gate on 20/24-qubit complex128 states (lowest and highest wire)
    against numpy copying an array of the same size (target <= 2);
  * a batched 4/10-qubit circuit (batch 256, 8 layers RX/RY/RZ + CNOT ring)
    forward+backward against the same circuit in torch reshape+matmul
    (target <= 0.5), with microseconds per gate;
  * expval_pauli of a 3-term Pauli sum on 20 qubits against one state copy
    (target <= 2);
  * each optimizer step on 10M float32 against torch's foreach step (target <= 1).
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pytorvane import _core  # noqa: E402
from run import best_time, core_threads  # noqa: E402

ad = _core.torvane.autograd
tc = _core.torvane


def timed(fn, quick):
    return best_time(fn, *((0.02, 3) if quick else (0.05, 7)))


def row(name, t_core, t_ref, target, extra=""):
    print(f"{name:<52} {t_core * 1e3:9.3f} ms {t_ref * 1e3:9.3f} ms {t_core / t_ref:7.2f}  (<= {target}) {extra}")


def gate_cases(quick):
    rng = np.random.default_rng(0)
    U = _core.Tensor(np.array([[0.6, 0.8j], [0.8j, 0.6]]))
    for n in (20, 24):
        a = (rng.standard_normal(2**n) + 1j * rng.standard_normal(2**n)).reshape(1, -1)
        s = _core.Tensor(a)
        t_copy = timed(lambda: a.copy(), quick)
        for wire in (n - 1, 0):
            t = timed(lambda: ad.apply_1q_gate_forward(s, U, wire, []), quick)
            row(f"1q gate {n} qubits wire {wire} vs numpy copy", t, t_copy, 2)
        th = _core.Tensor(np.array([0.3], np.float32))
        t = timed(lambda: ad.bs_1p_rz_forward(s, th, n - 1, []), quick)
        row(f"rz (diagonal) {n} qubits vs numpy copy", t, t_copy, 2)
        t = timed(lambda: ad.cnot_forward(s, 0, [n - 1]), quick)
        row(f"cnot {n} qubits vs numpy copy", t, t_copy, 2)
    n = 20
    a = (rng.standard_normal(2**n) + 1j * rng.standard_normal(2**n)).reshape(1, -1)
    s = _core.Tensor(a)
    t_copy = timed(lambda: a.copy(), quick)
    terms = [(["X", "Z"], [0, 19]), (["Y", "Y"], [3, 12]), (["Z"], [7])]

    def expval():
        for letters, wires in terms:
            ad.expval_pauli(s, letters, wires, 0.5)

    row("expval_pauli 3 terms 20 qubits vs one copy", timed(expval, quick), t_copy, 2)


def torch_rot(axis, t):
    c, s = torch.cos(t / 2).to(torch.complex128), torch.sin(t / 2).to(torch.complex128)
    z, j = torch.zeros_like(c), torch.tensor(1j, dtype=torch.complex128)
    rows = {"x": [[c, -j * s], [-j * s, c]], "y": [[c, -s], [s, c]], "z": [[c - j * s, z], [z, c + j * s]]}[axis]
    return torch.stack([torch.stack(r) for r in rows])


def torch_apply(state, U, wire, n):
    """state [B, 2, ..., 2]: U on `wire` through permute + reshape + matmul."""
    x = state.movedim(wire + 1, -1)
    shp = x.shape
    x = (x.reshape(-1, 2) @ U.transpose(0, 1)).reshape(shp)
    return x.movedim(-1, wire + 1)


def torch_cnot(state, c, t):
    x = state.movedim((c + 1, t + 1), (1, 2))
    x = torch.cat([x[:, :1], x[:, 1:].flip(2)], dim=1)
    return x.movedim((1, 2), (c + 1, t + 1))


def circuit_cases(quick):
    rng = np.random.default_rng(1)
    B, L = 256, 8
    for n in (4, 10):
        a = (rng.standard_normal((B, 2**n)) + 1j * rng.standard_normal((B, 2**n))).astype(np.complex128)
        a /= np.linalg.norm(a, axis=1, keepdims=True)
        angles = rng.standard_normal((L, 3, n))
        ring = ([(w + 1) % n for w in range(n)], list(range(n)))
        ngates = L * (3 * n + n)
        rots = (ad.bs_1p_rx_forward, ad.bs_1p_ry_forward, ad.bs_1p_rz_forward)

        thetas = [[[_core.Tensor(np.array([angles[layer, r, w]], np.float32)) for w in range(n)] for r in range(3)]
                  for layer in range(L)]

        for layer in thetas:
            for r in layer:
                for t in r:
                    t.requires_grad = True

        def core_run():
            s = _core.Tensor(a.reshape((B,) + (2,) * n))
            for layer in range(L):
                for r in range(3):
                    for w in range(n):
                        s = rots[r](s, thetas[layer][r][w], w, [])
                s = ad.bs_fused_cnot_forward(s, ring[0], ring[1])
            e = ad.expval_pauli(s, ["Z"], [0], 1.0)
            ad.backward([ad.sum(e)], [_core.Tensor(np.array(1.0))], False, False, [])

        tth = torch.tensor(angles, requires_grad=True)
        ts0 = torch.tensor(a.reshape((B,) + (2,) * n))

        def torch_run():
            s = ts0
            for layer in range(L):
                for r, axis in enumerate("xyz"):
                    for w in range(n):
                        s = torch_apply(s, torch_rot(axis, tth[layer, r, w]), w, n)
                for t, c in zip(*ring):
                    s = torch_cnot(s, c, t)
            z = s.reshape(B, 2, -1)
            e = (z[:, 0].abs() ** 2).sum() - (z[:, 1].abs() ** 2).sum()
            e.backward()

        tcore, tref = timed(core_run, quick), timed(torch_run, quick)
        row(f"circuit {n} qubits B=256 fwd+bwd vs torch", tcore, tref, 0.5,
            f"[{tcore / ngates * 1e6:.1f} vs {tref / ngates * 1e6:.1f} us/gate]")


def optim_cases(quick):
    N = 10_000_000
    rng = np.random.default_rng(2)
    p0, g0 = rng.standard_normal(N).astype(np.float32), rng.standard_normal(N).astype(np.float32)
    cp, cg = _core.Tensor(p0.copy()), _core.Tensor(g0)
    st = [_core.Tensor(np.zeros(N, np.float32)) for _ in range(3)]
    tp = torch.tensor(p0, requires_grad=True)
    tp.grad = torch.tensor(g0)
    cases = [
        ("Adam", lambda: tc.Adamstep(cp, cg, 1e-3, 0.9, 0.999, 1e-8, 1, st[0], st[1], None, False),
         torch.optim.Adam([tp], foreach=True)),
        ("AdamW", lambda: tc.AdamWstep(cp, cg, 1e-3, 0.9, 0.999, 1e-8, 0.01, 1, st[0], st[1], None, False),
         torch.optim.AdamW([tp], foreach=True)),
        ("Adamax", lambda: tc.AdamMaxStep(cp, cg, 1e-3, 0.9, 0.999, 1e-8, 1, st[0], st[1]),
         torch.optim.Adamax([tp], foreach=True)),
        ("RMSprop", lambda: tc.RmsPropStep(cp, cg, 1e-2, 0.99, 1e-8, st[0]), torch.optim.RMSprop([tp], foreach=True)),
        ("Adadelta", lambda: tc.AdamDeltaStep(cp, cg, 1.0, 0.9, 1e-6, st[0], st[1]),
         torch.optim.Adadelta([tp], foreach=True)),
        ("Adagrad", lambda: tc.AdamGradStep(cp, cg, 1e-2, 1e-10, st[0]), torch.optim.Adagrad([tp], foreach=True)),
        ("SGD momentum", lambda: tc.SGDstep(cp, cg, 1e-3, st[0], 0.9, False),
         torch.optim.SGD([tp], lr=1e-3, momentum=0.9, foreach=True)),
    ]
    for name, fn, opt in cases:
        opt.step()
        row(f"{name} step 10M float32 vs torch foreach", timed(fn, quick), timed(opt.step, quick), 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(core_threads())
    print(f"threads: {core_threads()}")
    print(f"{'case':<52} {'core':>12} {'reference':>12} {'ratio':>7}")
    gate_cases(args.quick)
    circuit_cases(args.quick)
    optim_cases(args.quick)


if __name__ == "__main__":
    main()
