"""Threaded calls on a machine whose cores other processes keep busy.

    python benchmarks/bench_load.py [--quick] [--filter TEXT] [--threads K] [--ours-env KEY=VALUE,...]

Every row runs twice: on K idle CPUs (default: every CPU of the script's
affinity, the idlest K when fewer) and with one busy process (a Python spin
loop) pinned to each of those CPUs, started before the row's processes and
stopped after them. Each library runs in a process of its own (see
_harness.py), pinned to the first CPU of the set at 1 thread and to all K at
K threads, so its CPUs are shared exactly as the busy loops share them.

A core shared with one busy process gives a thread half its time, so a call
should take about twice its idle time beside the loops. What a threaded call
must not do is collapse: its threads then wait for one another for a
scheduler slice at a time. Columns: the four times (idle and busy, at 1 and
K threads), busy/idle at K threads and busy K/busy 1 (above 1: the threads
cost more than they bring on the loaded cores).

The rows are cases of the other scripts, each with one peer: the adjoint
step (bench_adjoint, n = 16, L = 4: forward and gradient), the native
machine's training step (bench_statevec, 10 qubits, B = 256), one gate on a
24-qubit state (22 under --quick), the LSTM step (bench_blas) and layer norm
(bench_nn).
"""

import argparse
import os
import subprocess
import sys

from _harness import Case, fmt_time, idlest_cpus, run_check, run_child

QUICK = "--quick" in sys.argv
GATE_QUBITS = 22 if QUICK else 24

# (script, case name, peer)
ROWS = [
    ("bench_adjoint", "forward n=16 L=4", "lightning"),
    ("bench_adjoint", "gradient n=16 L=4", "lightning"),
    ("bench_statevec", "training step 10 qubits B=256 (machine)", "torch"),
    ("bench_statevec", f"machine h target 0 {GATE_QUBITS} qubits c128 B=1", "qulacs" if GATE_QUBITS == 24 else "numpy"),
    ("bench_blas", "LSTM T64 B32 in128 H256 fwd+bwd", "torch"),
    ("bench_nn", "layer norm [64, 512] fwd+bwd", "torch"),
]


def cases():
    import importlib

    out = []
    for script, name, peer in ROWS:
        by_name = {c.name: c for c in importlib.import_module(script).cases()}
        if name not in by_name:
            raise SystemExit(f"{script}: no case named {name!r}")
        case = by_name[name]
        out.append(Case(name, check=case.check, pytorvane=case.builders["pytorvane"], **{peer: case.builders[peer]}))
    return out


BUSY = "import os\nos.sched_setaffinity(0, [{cpu}])\nwhile True:\n    pass\n"


class BusyLoops:
    """One spinning process pinned to each CPU of `cpus` while the block runs."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", BUSY.format(cpu=c)]) for c in self.cpus]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timing, a 22-qubit gate")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this text")
    parser.add_argument("--threads", type=int, default=0, help="K: the CPUs (and threads) of a row (default: all)")
    parser.add_argument("--ours-env", default="", metavar="KEY=VALUE,...", help="environment of pytorvane's processes")
    args = parser.parse_args()
    ours_env = dict(kv.split("=", 1) for kv in args.ours_env.split(",") if kv)
    script = os.path.abspath(__file__)
    all_cases = cases()
    indices = [i for i, c in enumerate(all_cases) if args.filter in c.name]
    k = args.threads or len(os.sched_getaffinity(0))
    cpus = idlest_cpus(k)
    print(f"bench_load.py: CPUs {cpus}, threads 1 and {k}, load average {os.getloadavg()[0]:.1f}"
          + (f", pytorvane with {args.ours_env}" if ours_env else ""))
    sys.path.insert(0, os.path.dirname(os.path.dirname(script)))
    checks = {i: run_check(all_cases[i]) for i in indices}
    results = {}
    for load in ("idle", "busy"):
        for lib in ["pytorvane"] + sorted({all_cases[i].peer for i in indices}):
            mine = [i for i in indices if lib in all_cases[i].builders]
            if not mine:
                continue
            for n in (1, k):
                if load == "busy":
                    with BusyLoops(cpus):
                        rows, _ = run_child(script, lib, n, mine, args.quick, ours_env, cpus=cpus[:n])
                else:
                    rows, _ = run_child(script, lib, n, mine, args.quick, ours_env, cpus=cpus[:n])
                for i, row in rows.items():
                    results[i, lib, load, n] = row
    width = max([len(all_cases[i].name) for i in indices] + [4])
    print(f"{'case':{width}s} {'library':>9s} {'idle@1':>9s} {'idle@' + str(k):>9s} {'busy@1':>9s} "
          f"{'busy@' + str(k):>9s} {'busy/idle':>9s} {'busyK/1':>8s} {'rel.err':>8s}")
    for i in indices:
        case = all_cases[i]
        for lib in ["pytorvane", case.peer]:
            got = [results.get((i, lib, load, n)) for load in ("idle", "busy") for n in (1, k)]
            line = f"{case.name:{width}s} {lib:>9s}" + "".join(f" {fmt_time(r):>9s}" for r in got)
            t = [r["median"] if r and "error" not in r else None for r in got]
            line += f" {t[3] / t[1]:9.2f}" if t[3] and t[1] else f" {'-':>9s}"
            line += f" {t[3] / t[2]:8.2f}" if t[3] and t[2] else f" {'-':>8s}"
            print(line + f" {checks[i]:>8s}", flush=True)
            for r in got:
                if r and "error" in r:
                    print(f"    {r['error']}")
                    break


if __name__ == "__main__":
    main()
