"""What sharing one process costs: a pytorvane parallel kernel and a torch op
called in turn (each one right after the other), against each alone.

    python benchmarks/bench_mixed.py [--quick] [--filter TEXT] [--threads 8]

For every pair, three processes at the core count (default): pytorvane alone,
torch alone, and both libraries imported with the two calls alternating. The
ratio is the alternating time over the sum of the two alone (goal <= 1.1), of
the medians and of the minima (the minima are steadier on a busy machine).
"""

import argparse
import os

from _harness import Case, array, run_child

N_ELEM = 1 << 22
MAT = 256
QUBITS = 20


def core_op(kind):
    from pytorvane import _core

    ad = _core.torvane.autograd
    if kind == "add":
        a, b = _core.Tensor(array((N_ELEM,), seed=1)), _core.Tensor(array((N_ELEM,), seed=2))
        return lambda: a + b
    if kind == "matmul":
        a, b = _core.Tensor(array((MAT, MAT), seed=1)), _core.Tensor(array((MAT, MAT), seed=2))
        return lambda: ad.matmul(a, b)
    import numpy as np

    s = _core.Tensor(array((1, 2**QUBITS), "complex128", seed=3))
    u = _core.Tensor(np.array([[0.6, 0.8j], [0.8j, 0.6]]))
    return lambda: ad.apply_1q_gate_forward(s, u, QUBITS - 1, [])


def torch_op(kind):
    import torch

    if kind == "add":
        a, b = torch.from_numpy(array((N_ELEM,), seed=4)), torch.from_numpy(array((N_ELEM,), seed=5))
        return lambda: a + b
    if kind == "matmul":
        a, b = torch.from_numpy(array((MAT, MAT), seed=4)), torch.from_numpy(array((MAT, MAT), seed=5))
        return lambda: a @ b
    x = torch.from_numpy(array((256, 4096), seed=6))
    return lambda: torch.softmax(x, -1)


def mixed(ours, theirs):
    """Both libraries in this process; each call follows one of the other."""
    import torch  # noqa: F401  (loaded first, as a user script would)

    f, g = core_op(ours), torch_op(theirs)

    def both():
        f()
        g()

    return both


PAIRS = [("add", "add", f"add {N_ELEM >> 20}M float32"), ("matmul", "matmul", f"matmul {MAT} float32"),
         ("gate", "softmax", f"1q gate {QUBITS} qubits / softmax [256,4096]")]


def cases():
    return [Case(f"{label}", pytorvane=(core_op, ours), torch=(torch_op, theirs), mixed=(mixed, ours, theirs))
            for ours, theirs, label in PAIRS]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--filter", default="")
    parser.add_argument("--threads", default="")
    args = parser.parse_args()
    ncores = len(os.sched_getaffinity(0))
    counts = [int(t) for t in args.threads.split(",")] if args.threads else [ncores]
    script = os.path.abspath(__file__)
    all_cases = cases()
    indices = [i for i, c in enumerate(all_cases) if args.filter in c.name]
    print(f"bench_mixed.py: pytorvane and torch alone (own processes) and alternating in one process; "
          f"load average {os.getloadavg()[0]:.1f}")
    width = max(len(all_cases[i].name) for i in indices)
    print(f"{'pair':{width}s} {'threads':>7s} {'pytorvane':>10s} {'torch':>10s} {'sum':>10s} {'mixed':>10s} "
          f"{'ratio':>6s} {'ratio(min)':>10s}")
    for n in counts:
        res = {lib: run_child(script, lib, n, indices, args.quick)[0] for lib in ("pytorvane", "torch", "mixed")}
        for i in indices:
            rows = [res[lib].get(i, {}) for lib in ("pytorvane", "torch", "mixed")]
            if any("median" not in r for r in rows):
                print(f"{all_cases[i].name:{width}s} {n:7d} error: " + "; ".join(r.get("error", "") for r in rows))
                continue
            p, t, m = (r["median"] * 1e6 for r in rows)
            pm, tm, mm = (r["min"] for r in rows)
            print(f"{all_cases[i].name:{width}s} {n:7d} {p:8.1f}us {t:8.1f}us {p + t:8.1f}us {m:8.1f}us "
                  f"{m / (p + t):6.2f} {mm / (pm + tm):10.2f}", flush=True)


if __name__ == "__main__":
    main()
