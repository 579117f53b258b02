"""Times pytorvane's native core against torch in one process, with the same
thread count, and prints the ratio core/torch per case (below 1: core faster).

    python benchmarks/run.py [--quick] [--filter TEXT]

Each case is timed as the minimum over repeats of the mean of a batch of
calls (timeit style), torch and core alternating per repeat.
"""

import argparse
import os
import sys
import timeit

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pytorvane import _core  # noqa: E402

ad = _core.torvane.autograd
Dt = _core.QTensorDtype


def core_threads():
    """OpenMP threads the core uses (its default: one per core unless OMP_NUM_THREADS says otherwise)."""
    env = os.environ.get("OMP_NUM_THREADS")
    return int(env) if env else len(os.sched_getaffinity(0))


def best_time(fn, target=0.05, repeat=7):
    """Minimum over `repeat` of the per-call time of a batch lasting about `target` seconds."""
    fn()
    t = timeit.Timer(fn)
    number, elapsed = 1, 0.0
    while True:
        elapsed = t.timeit(number)
        if elapsed >= target / 5 or number >= 1 << 20:
            break
        number *= 4
    number = max(1, int(number * (target / max(elapsed, 1e-9)) / 5))
    return min(t.repeat(repeat=repeat, number=number)) / number


def measure(core_fn, torch_fn, quick):
    target, repeat = (0.02, 3) if quick else (0.05, 7)
    tc, tt_ = [], []
    for _ in range(repeat):  # alternate so that both see the same machine state
        tc.append(best_time(core_fn, target, 1))
        tt_.append(best_time(torch_fn, target, 1))
    return min(tc), min(tt_)


def pair(shape, dtype=np.float32, requires_grad=False, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape).astype(np.float32)
    if np.dtype(dtype).kind == "c":
        a = (a + 1j * rng.standard_normal(shape).astype(np.float32)).astype(dtype)
    else:
        a = a.astype(dtype)
    c = _core.Tensor(a)
    t = torch.from_numpy(a.copy())
    if requires_grad:
        c.requires_grad = True
        t.requires_grad_(True)
    return c, t


def cases():
    out = []
    for shape in ([1], [100], [16, 16]):
        for rg in (False, True):
            (ca, ta), (cb, tb) = pair(shape, requires_grad=rg, seed=1), pair(shape, requires_grad=rg, seed=2)
            tag = f"{shape} grad={rg}"
            out.append((f"a + b {tag}", lambda ca=ca, cb=cb: ca + cb, lambda ta=ta, tb=tb: ta + tb))
            out.append((f"a * b {tag}", lambda ca=ca, cb=cb: ca * cb, lambda ta=ta, tb=tb: ta * tb))
    for n, label in ((1 << 20, "1M"), (1 << 24, "16M")):
        (ca, ta), (cb, tb) = pair([n], seed=1), pair([n], seed=2)
        out.append((f"add {label} float32", lambda ca=ca, cb=cb: ca + cb, lambda ta=ta, tb=tb: ta + tb))
        out.append((f"sum {label} float32", lambda ca=ca: ad.sum(ca), lambda ta=ta: ta.sum()))
    for n in (64, 256, 1024):
        for dtype in (np.float32, np.complex64):
            (ca, ta), (cb, tb) = pair([n, n], dtype, seed=1), pair([n, n], dtype, seed=2)
            out.append((f"matmul {n} {np.dtype(dtype).name}", lambda ca=ca, cb=cb: ad.matmul(ca, cb),
                        lambda ta=ta, tb=tb: torch.matmul(ta, tb)))
    out.append(("MLP 64-128-10 b32 fwd+bwd",) + mlp())
    return out


def mlp():
    """Two linear layers with a square activation, mean-square loss, forward and backward."""
    rng = np.random.default_rng(0)
    arrays = [rng.standard_normal(s).astype(np.float32) * 0.1 for s in [(32, 64), (64, 128), (128,), (128, 10), (10,)]]
    cx, *cp = [_core.Tensor(a) for a in arrays]
    tx, *tp = [torch.from_numpy(a.copy()) for a in arrays]
    for c, t in zip(cp, tp):
        c.requires_grad = True
        t.requires_grad_(True)
    seed = _core.Tensor(np.array(1.0, np.float32))

    def core_step():
        w1, b1, w2, b2 = cp
        h = ad.matmul(cx, w1) + b1
        h = h * h
        y = ad.matmul(h, w2) + b2
        loss = ad.mean(y * y)
        ad.backward([loss], [seed], False, False, [])
        for p in cp:
            p.zero_grad()

    def torch_step():
        w1, b1, w2, b2 = tp
        h = tx @ w1 + b1
        h = h * h
        y = h @ w2 + b2
        loss = (y * y).mean()
        loss.backward()
        for p in tp:
            p.grad = None

    return core_step, torch_step


def main(case_list=None, width=44):
    """Runs `case_list()` (default: this file's cases) and prints one row per case."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timing (noisier)")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this text")
    args = parser.parse_args()
    threads = core_threads()
    torch.set_num_threads(threads)
    load = os.getloadavg()[0]
    print(f"threads: {threads} (core OpenMP and torch)   torch {torch.__version__}   load average {load:.1f}")
    if load > 0.5 * os.cpu_count():
        print("warning: the machine is busy; multithreaded timings wait for descheduled threads")
    print(f"{'case':{width}s} {'core':>11s} {'torch':>11s} {'core/torch':>10s}")
    for name, cfn, tfn in (case_list or cases)():
        if args.filter not in name:
            continue
        tc, tt_ = measure(cfn, tfn, args.quick)
        print(f"{name:{width}s} {tc * 1e6:9.2f}us {tt_ * 1e6:9.2f}us {tc / tt_:10.2f}", flush=True)


if __name__ == "__main__":
    main()
