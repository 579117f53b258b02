"""One optimizer step of pytorvane against torch.optim, float32.

    python benchmarks/bench_optim.py [--quick] [--filter TEXT]

Shapes: (a) 100 parameters of 10K elements, (b) 4 parameters of 4M elements.
The peer is torch's optimizer of the same name with foreach=True, and with
fused=True where torch has a fused CPU form; the better of the two counts.
Each library runs in its own process, at 1 thread and at the core count,
in alternating rounds (the best of the rounds counts, as the machine may be
shared);
the ratio compares pytorvane with the peer at the same thread count (below 1:
pytorvane faster), and the last column compares the best of each over both
thread counts. "call" is the part of a step of (a) spent outside the update
arithmetic, measured as a step over the same number of one-element parameters.

Goals: ratio <= 1.0 for (b), <= 1.5 for (a).
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SHAPES = {"a 100x10K": (100, 10_000), "b 4x4M": (4, 4_000_000)}
# name -> (pytorvane class and keywords, torch class and keywords)
ALGORITHMS = {
    "Adam": (("Adam", {"lr": 1e-3}), ("Adam", {"lr": 1e-3})),
    "AdamW": (("AdamW", {"lr": 1e-3}), ("AdamW", {"lr": 1e-3})),
    "Adamax": (("Adamax", {"lr": 1e-3}), ("Adamax", {"lr": 1e-3})),
    "RMSProp": (("RMSProp", {"lr": 1e-3}), ("RMSprop", {"lr": 1e-3})),
    "Adadelta": (("Adadelta", {"lr": 1.0, "beta": 0.9, "epsilon": 1e-6}),
                 ("Adadelta", {"lr": 1.0, "rho": 0.9, "eps": 1e-6})),
    "Adagrad": (("Adagrad", {"lr": 1e-2}), ("Adagrad", {"lr": 1e-2})),
    "SGD momentum": (("SGD", {"lr": 1e-2, "momentum": 0.9}), ("SGD", {"lr": 1e-2, "momentum": 0.9})),
}
PEERS = ("foreach", "fused")


def best_step_time(step, quick):
    """Minimum over repeats of the mean time of a few steps."""
    repeat, number = (3, 2) if quick else (7, 3)
    step()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            step()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def arrays(count, size):
    rng = np.random.default_rng(0)
    return [rng.standard_normal(size).astype(np.float32) for _ in range(count)]


def run_pytorvane(names, quick):
    import pytorvane.optim as optim
    from pytorvane.tensor import QTensor

    def optimizer(name, count, size):
        cls, kwargs = ALGORITHMS[name][0]
        params = []
        for a in arrays(count, size):
            p = QTensor(a, requires_grad=True)
            p.grad = QTensor(a * 0.01)
            params.append(p)
        return getattr(optim, cls)(params, **kwargs)

    out = {}
    for name in names:
        for shape, (count, size) in SHAPES.items():
            out[f"{name}|{shape}"] = best_step_time(optimizer(name, count, size).step, quick)
        count = SHAPES["a 100x10K"][0]
        out[f"{name}|call"] = best_step_time(optimizer(name, count, 1).step, quick)
    return out


def run_torch(names, quick, peer):
    import torch

    out = {}
    for name in names:
        cls, kwargs = ALGORITHMS[name][1]
        for shape, (count, size) in SHAPES.items():
            params = []
            for a in arrays(count, size):
                p = torch.tensor(a, requires_grad=True)
                p.grad = torch.tensor(a * 0.01)
                params.append(p)
            try:
                opt = getattr(torch.optim, cls)(params, **kwargs, **{peer: True})
                out[f"{name}|{shape}"] = best_step_time(opt.step, quick)
            except (RuntimeError, TypeError, ValueError):  # no such form on the CPU
                out[f"{name}|{shape}"] = None
    return out


def worker(args):
    names = [n for n in ALGORITHMS if args.filter.lower() in n.lower()]
    if args.worker == "pytorvane":
        result = run_pytorvane(names, args.quick)
    else:
        import torch

        torch.set_num_threads(args.threads)
        result = run_torch(names, args.quick, args.worker)
    print(json.dumps(result))


def measure(library, threads, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="PASSIVE")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    command = [sys.executable, os.path.abspath(__file__), "--worker", library, "--threads", str(threads),
               "--filter", args.filter] + (["--quick"] if args.quick else [])
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def keep_best(best, times):
    for key, t in times.items():
        best[key] = better(best.get(key), t)


def better(*times):
    known = [t for t in times if t is not None]
    return min(known) if known else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--filter", default="")
    parser.add_argument("--worker", choices=("pytorvane",) + PEERS)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=None, help="alternating runs per library (default 2, quick 1)")
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    counts = sorted({1, len(os.sched_getaffinity(0))})
    rounds = args.rounds or (1 if args.quick else 2)
    ours = {n: {} for n in counts}
    peer = {n: {p: {} for p in PEERS} for n in counts}
    for _ in range(rounds):
        for n in counts:
            keep_best(ours[n], measure("pytorvane", n, args))
            for p in PEERS:
                keep_best(peer[n][p], measure(p, n, args))
    ms = lambda t: "n/a" if t is None else f"{t * 1e3:8.2f}"  # noqa: E731
    head = f"{'optimizer':14s} {'shape':10s}"
    for n in counts:
        head += f" | {'ours ' + str(n) + 't ms':>12s} {'torch ' + str(n) + 't ms':>12s} {'(peer)':>8s} {'ratio':>6s}"
    print(head + " | best ratio | call")
    for key in ours[counts[0]]:
        name, shape = key.split("|")
        if shape == "call":
            continue
        line = f"{name:14s} {shape:10s}"
        bests = []
        for n in counts:
            forms = {p: peer[n][p].get(key) for p in PEERS}
            theirs = better(*forms.values())
            form = min((p for p in PEERS if forms[p] is not None), key=lambda p: forms[p])
            bests.append((ours[n][key], theirs))
            line += f" | {ms(ours[n][key]):>12s} {ms(theirs):>12s} {form:>8s} {ours[n][key] / theirs:6.2f}"
        overall = min(o for o, _ in bests) / min(t for _, t in bests)
        line += f" | {overall:10.2f}"
        if shape.startswith("a"):
            call = min(ours[n][f"{name}|call"] / ours[n][key] for n in counts)
            line += f" | {call:4.0%}"
        print(line)


if __name__ == "__main__":
    main()
