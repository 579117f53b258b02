"""What the OpenMP thread-wait policy does to both kinds of work the core
threads: a circuit run gate by gate (many short parallel regions with Python
in between) and the classic layers (parallel regions back to back in a step).

    python benchmarks/bench_wait_policy.py --policies            # every policy below, one table each
    python benchmarks/bench_wait_policy.py --ours-env GOMP_SPINCOUNT=300000 [--threads 1,4]
    python benchmarks/bench_wait_policy.py --counters [--threads 4]

--counters runs pytorvane alone under every policy (a process each, pinned
to the idlest CPUs) and gives per call: the wall time, the CPU time of all
the process's threads (what spinning burns) and the voluntary context
switches (a worker that fell asleep and had to be woken). The last two
hardly depend on what else the machine runs, unlike the times.

The rows are cases of the other scripts (bench_statevec, bench_torch_backend,
bench_nn, bench_blas), each against its own peer; only pytorvane's process
gets the policy (--ours-env), the peers run with their defaults. The core's
kernels now run on a pool of the core's own (csrc/core/thread_pool.h), whose
waiting these variables do not change: they reach only the OpenMP threads of
torch in the same process. The package leaves the wait to the OpenMP
runtime's default unless the user sets OMP_WAIT_POLICY or GOMP_SPINCOUNT, so
each candidate is given that way:

    spin 10k   GOMP_SPINCOUNT=10000 (the short spin the package once set)
    default    no variable: libgomp's bounded spin (300000 rounds), then sleep
    active     OMP_WAIT_POLICY=active (spin without bound)
    passive    OMP_WAIT_POLICY=passive (sleep at once)
"""

import subprocess
import sys

from _harness import main

POLICIES = {
    "spin 10k": "GOMP_SPINCOUNT=10000",
    "default": "",
    "active": "OMP_WAIT_POLICY=active",
    "passive": "OMP_WAIT_POLICY=passive",
}

# (script, exact case names): the gate-call and VQC rows and the layer rows.
ROWS = [
    ("bench_statevec", ["machine h target 0 22 qubits c128 B=1", "circuit 10 qubits B=256 fwd+bwd"]),
    ("bench_torch_backend", ["VQC step n=10 B=256 L=8 torch QEngine vs torch"]),
    ("bench_nn", ["layer norm [64, 512] fwd+bwd", "group norm [32, 64, 56, 56] fwd+bwd"]),
    ("bench_blas", ["LSTM T64 B32 in128 H256 fwd+bwd", "Conv2D 7x7 s2 [8,3,224,224]->64 fwd+bwd"]),
]


def cases():
    import importlib

    out = []
    for script, names in ROWS:
        by_name = {c.name: c for c in importlib.import_module(script).cases()}
        missing = [n for n in names if n not in by_name]
        if missing:
            raise SystemExit(f"{script}: no case named {missing}")
        out += [by_name[n] for n in names]
    return out


COUNTER_CHILD = """
import json, os, resource, sys, time
sys.path[:0] = [{bench!r}, os.path.dirname({bench!r})]
os.sched_setaffinity(0, {cpus!r})
from _harness import load_script
case = load_script({script!r}).cases()[{index}]
fn = case.build("pytorvane")
for _ in range(2):
    fn()
n, t0 = 0, time.perf_counter()
while time.perf_counter() - t0 < {seconds}:
    fn()
    n += 1
# measured over a second run of n calls, after the first settled the pool
r0, w0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
for _ in range(n):
    fn()
r1, w1 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
print(json.dumps({{"wall": (w1 - w0) / n, "cpu": cpu / n, "sleeps": (r1.ru_nvcsw - r0.ru_nvcsw) / n}}))
"""


def counters(threads, seconds):
    import json
    import os

    from _harness import idlest_cpus

    here = os.path.dirname(os.path.abspath(__file__))
    names = [c.name for c in cases()]
    print(f"per call, pytorvane alone at {threads} threads, load average {os.getloadavg()[0]:.1f}: "
          "wall time / CPU time of all threads / voluntary context switches")
    print(f"{'case':48s}" + "".join(f" {p:>26s}" for p in POLICIES))
    for i, name in enumerate(names):
        line = f"{name:48s}"
        for env in POLICIES.values():
            code = COUNTER_CHILD.format(bench=here, cpus=idlest_cpus(threads), script=os.path.abspath(__file__),
                                        index=i, seconds=seconds)
            proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  env=dict(os.environ, **dict(kv.split("=", 1) for kv in env.split(",") if kv)))
            if proc.returncode:
                line += f" {'error':>26s}"
                continue
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            line += f" {r['wall'] * 1e3:8.2f}/{r['cpu'] * 1e3:8.2f}ms/{r['sleeps']:6.1f}"
        print(line, flush=True)


if __name__ == "__main__":
    if "--counters" in sys.argv:
        threads = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 4
        counters(threads, 1.0)
    elif "--policies" in sys.argv:
        rest = [a for a in sys.argv[1:] if a != "--policies"]
        for name, env in POLICIES.items():
            print(f"== {name}", flush=True)
            subprocess.run([sys.executable, __file__, "--ours-env", env, *rest], check=True)
    else:
        main(cases)
