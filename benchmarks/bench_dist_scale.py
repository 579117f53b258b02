"""One large state on one node: an n-qubit complex64 state sharded over 4
ranks against the single-process machine at the same core count.

    python benchmarks/bench_dist_scale.py [--quick] [--qubits N] [--layers L]

Default n = 30 (an 8 GiB state, 2 GiB shards); ``--quick`` (``make bench
BENCH_ARGS=--quick``) takes n = 24. The circuit: L layers (default 2) of
trainable RY and RZ on every wire and a CNOT ladder, measured by <Z> of the
last wire, which is local where the circuit ends (the bra is then made in one
pass; a term on a global qubit, such as Z0 here, reorders a copy of the shard
there and back: two shards more at the gradient's start). Two phases, each in
fresh processes so that each one's peak resident memory is its own: the
forward (``DistQnLayerAdjoint`` under ``no_grad``) and the gradient (the
layer's forward with gradients: the recorded forward and the distributed
adjoint sweep), each against ``QnLayerAdjoint`` on one process.

The ranks take the threads the package gives them (their share of the
cores, as under any launcher); the single-process machine runs pinned to as
many cores as the ranks use together. Each process first computes the
result, which the driver compares (expectation and Jacobian, relative
tolerance for complex64) before any time is shown, then times repetitions
(a barrier before and after each; the median). The sharded forward also
gives the derivative of the last layer's RY angle on the last wire by the
parameter shift, against which the sharded Jacobian's entry is checked too
(the one oracle where the single-process gradient does not fit). The
exchange share is the time rank 0 spends inside the reorder controller's
transfers (``exchange_in_place``, ``send_recv``, ``all_reduce``: every shard
movement and sum of the sharded machine goes through them) over the wall
time. Goals: time <= 1.2 x the single process, peak <= 1.5 shards per rank.

Memory: per rank, the peak resident size (VmHWM) in shards, and the part
above the size after imports; the shared-memory windows of the pairwise
exchanges count there for both partners (each maps the other's segment), so
their share (RssShmem) is shown too. Before a phase starts, its estimated
need is checked against MemAvailable: a phase that does not fit is skipped
and says so.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

from _harness import QUICK, mpirun

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
GI = 1 << 30
RANKS = 4
# Estimated need in states of the phase's process (shards for a rank, whole states for one process), plus
# PROCESS_BYTES each (interpreter, package, tape), from the peaks at 24-30 qubits: a reset lets the old state go
# before it makes the new one, which the circuit's replay then writes into, so that a forward holds one state;
# the single process's gradient holds the machine's state (the layer leaves it to the caller), the ket and the
# bra (1.03 and 3.05 states at 26 qubits above the size after imports), or, where a third state does not fit,
# sweeps the machine's own state (two states, the least it needs); a sharded rank holds its shard, and in
# the sweep the ket and the bra (a copy of a tile's shard only where a shard is a small part of memory),
# besides the exchanges' windows (1.3 and 2.3 shards at 28 qubits, windows included; 1.07 and 2.07-2.15 at 30,
# where the windows are a smaller part of a shard: 2.5 there asked 22.4 GiB, more than this 23 GB machine has free).
SHARDS = {"forward": 1.5, "gradient": 2.25}
STATES = {"forward": 1.1, "gradient": 2.1}
PROCESS_BYTES = 0.6 * GI


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def _layer(distributed, n, layers, shift=0.0):
    """The circuit in its adjoint layer, on a sharded machine (configured for
    the job's ranks) or on one process's; ``shift`` added to the last layer's
    RY angle on the last wire (Jacobian column ``_shifted_column``)."""
    import numpy as np

    import pytorvane.qnn.vqc as vqc
    from pytorvane.nn import ModuleList

    if distributed:
        from pytorvane.distributed import get_size
        from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint as Layer
        from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine

        machine = DistributedQEngine(n, grad_switch="adjoint")
        machine.set_just_defined(True)
        machine.set_save_op_history_flag(True)
        machine.set_qr_config({"qubit": n, "global_qubit": get_size().bit_length() - 1})
    else:
        Layer = vqc.QnLayerAdjoint
        machine = vqc.QEngine(n, grad_switch="adjoint")
    angles = np.random.default_rng(0).uniform(0, 0.5, size=(layers, 2, n))
    angles[layers - 1, 0, n - 1] += shift

    class Circuit(vqc.QModule):
        def __init__(self):
            super().__init__()
            self.qm = machine
            self.gates = ModuleList([gate(has_params=True, trainable=True, init_params=float(angles[k, j, w]), wires=w)
                                     for k in range(layers) for w in range(n)
                                     for j, gate in enumerate((vqc.RY, vqc.RZ))])
            self.measure = vqc.MeasureAll(obs={f"Z{n - 1}": 1.0})

        def forward(self, x):
            self.qm.reset_states(1)
            for k in range(layers):
                for w in range(n):
                    self.gates[2 * (k * n + w)](q_machine=self.qm)
                    self.gates[2 * (k * n + w) + 1](q_machine=self.qm)
                for w in range(n - 1):
                    vqc.CNOT(wires=[w, w + 1])(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Layer(Circuit())


def _shifted_column(n, layers):
    return 2 * ((layers - 1) * n + n - 1)


def _phase_call(layer, phase):
    """The phase's statement and what it yields to compare: the expectation, and the Jacobian for the gradient."""
    import numpy as np

    from pytorvane.tensor import QTensor, no_grad

    x = QTensor(np.zeros((1, 1), dtype=np.float32))

    def forward():
        with no_grad():
            return {"value": layer(x).to_numpy().ravel().tolist()}

    def gradient():
        y = layer(x)
        return {"value": y.to_numpy().ravel().tolist(), "jac": layer.jac.to_numpy().ravel().tolist()}

    return forward if phase == "forward" else gradient


def _repetitions(first, run, agree=lambda go: go):
    """Times of repetitions after a first call of ``first`` seconds: up to 3,
    while they take under about 25 s together with the first (at least one)."""
    runs, spent = [], first
    while agree(len(runs) < 3 and (not runs or spent < 25)):
        start = time.perf_counter()
        runs.append(run())
        spent += time.perf_counter() - start
    return runs


def _first_run(distributed, args):
    """The phase's layer and call, the call run once: (layer, call, its result,
    its time, the peak resident size before and after it)."""
    base = _status("VmHWM")
    layer = _layer(distributed, args.qubits, args.layers)
    call = _phase_call(layer, args.phase)
    start = time.perf_counter()
    result = call()
    first = time.perf_counter() - start
    return layer, call, result, first, base, _status("VmHWM")


def child(args):
    """One rank of the sharded job: the phase once (result and peak), then its timings and exchange share."""
    from mpi4py import MPI

    world = MPI.COMM_WORLD
    rank, size = world.Get_rank(), world.Get_size()
    import numpy as np

    import pytorvane
    from pytorvane.distributed.qubits_reorder import qubit_swapper

    comm = qubit_swapper.get_global_CommController_for_qr()
    inside = [0.0]

    def counted(transfer):
        def run(*a, **kw):
            start = time.perf_counter()
            try:
                return transfer(*a, **kw)
            finally:
                inside[0] += time.perf_counter() - start
        return run

    for name in ("exchange_in_place", "send_recv", "all_reduce"):
        setattr(comm, name, counted(getattr(comm, name)))
    world.Barrier()
    layer, call, result, first, base, peak = _first_run(True, args)

    def timed():
        world.Barrier()
        inside[0] = 0.0
        start = time.perf_counter()
        call()
        world.Barrier()
        return time.perf_counter() - start, inside[0]

    runs = _repetitions(first, timed, lambda go: world.bcast(go, root=0))
    if args.phase == "forward":
        del layer, call
        gc.collect()  # the machine's shard goes before the shifted circuits' come
        shifted = []
        for shift in (np.pi / 2, -np.pi / 2):
            shifted.append(_phase_call(_layer(True, args.qubits, args.layers, shift), "forward")()["value"][0])
            gc.collect()  # the circuit's class holds its machine in a cycle: the shard goes before the next one's
        result["shift_derivative"] = (shifted[0] - shifted[1]) / 2
    memory = world.gather({"peak": peak, "base": base, "shmem": _status("RssShmem")})
    if rank == 0:
        wall = statistics.median(t for t, _ in runs)
        share = statistics.median(c / t for t, c in runs)
        print(json.dumps(dict(result, threads=pytorvane.get_num_threads(), first=first, time=wall,
                              exchange_share=share, memory=memory)), flush=True)


def single(args):
    """The single-process machine, pinned to ``args.threads`` cores, the phase once and then timed."""
    cpus = sorted(os.sched_getaffinity(0))[:args.threads]
    os.sched_setaffinity(0, cpus)
    import pytorvane

    layer, call, result, first, base, peak = _first_run(False, args)

    def timed():
        start = time.perf_counter()
        call()
        return time.perf_counter() - start

    wall = statistics.median(_repetitions(first, timed))
    print(json.dumps(dict(result, threads=pytorvane.get_num_threads(), first=first, time=wall, peak=peak, base=base)),
          flush=True)


def _run(cmd, env):
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not rows:
        sys.exit(f"{' '.join(cmd)} failed with status {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return rows[0]


def _fits(what, need):
    available = _mem_available()
    if need > available:
        print(f"  {what}: skipped, it needs about {need / GI:.1f} GiB and {available / GI:.1f} GiB are available")
        return False
    return True


def _relative(a, b):
    import numpy as np

    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-30))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--qubits", type=int, default=24 if QUICK else 30)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--single", action="store_true")
    parser.add_argument("--phase", choices=("forward", "gradient"))
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if args.single:
        return single(args)
    launcher = mpirun()
    n = args.qubits
    cores = len(os.sched_getaffinity(0))
    threads = max(1, cores // RANKS)  # the package's share per rank under a launcher
    shard, state = 8 * 2 ** (n - 2), 8 * 2**n
    bindir = os.path.dirname(sys.executable)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [REPO, os.environ.get("PYTHONPATH")])))
    mpi_env = dict(env, PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    common = ["--qubits", str(n), "--layers", str(args.layers)]
    print(f"bench_dist_scale: {n} qubits complex64 ({state / GI:.2f} GiB; shards of {shard / GI:.2f} GiB on {RANKS} "
          f"ranks x {threads} threads), {args.layers} layers of RY, RZ and a CNOT ladder, <Z{n - 1}>; single process "
          f"at {threads * RANKS} threads; load average {os.getloadavg()[0]:.1f}", flush=True)
    derivative = None  # of the shifted angle, by the parameter shift on the sharded forward
    column = _shifted_column(n, args.layers)
    for phase in ("forward", "gradient"):
        print(f"{phase}:", flush=True)
        sharded = reference = None
        if _fits(f"{RANKS} ranks", RANKS * (SHARDS[phase] * shard + PROCESS_BYTES)):
            sharded = _run([launcher, "-n", str(RANKS), sys.executable, __file__, "--child", "--phase", phase]
                           + common, mpi_env)
        if _fits("single process", STATES[phase] * state + PROCESS_BYTES):
            reference = _run([sys.executable, __file__, "--single", "--phase", phase, "--threads",
                              str(threads * RANKS)] + common, env)
        if sharded is not None and reference is not None:
            errors = {key: _relative(sharded[key], reference[key]) for key in ("value", "jac") if key in reference}
            if max(errors.values()) > 1e-4:
                sys.exit(f"  the sharded {phase} differs from the single process: relative {errors}")
            print(f"  <Z{n - 1}> = {reference['value'][0]:.6f}; the sharded results agree with the single process: "
                  + ", ".join(f"{key} rel. {err:.1e}" for key, err in errors.items()))
        if sharded is not None and "shift_derivative" in sharded:
            derivative = sharded["shift_derivative"]
        if sharded is not None and "jac" in sharded and derivative is not None:
            entry = sharded["jac"][column]
            error = abs(entry - derivative) / max(1e-2, abs(derivative))
            if error > 1e-4:
                sys.exit(f"  the sharded Jacobian's entry {column}, {entry}, differs from the parameter shift "
                         f"{derivative}")
            print(f"  Jacobian entry {column} {entry:.6f} against the parameter shift {derivative:.6f}: "
                  f"rel. {error:.1e}")
        if sharded is not None:
            mem = sharded["memory"]
            peaks = " ".join(f"{m['peak'] / shard:.2f}" for m in mem)
            above = " ".join(f"{(m['peak'] - m['base']) / shard:.2f}" for m in mem)
            shmem = " ".join(f"{m['shmem'] / shard:.2f}" for m in mem)
            line = (f"  {RANKS} ranks x {sharded['threads']} threads: {sharded['time']:.3f} s (first "
                    f"{sharded['first']:.3f} s), {100 * sharded['exchange_share']:.0f}% in exchanges")
            if reference is not None:
                line += (f"; single process {reference['time']:.3f} s, ratio {sharded['time'] / reference['time']:.2f} "
                         f"(goal <= 1.2)")
            print(line)
            print(f"  peak per rank in shards (goal <= 1.5): {peaks} (above the size after imports: {above}; "
                  f"shared windows of it: {shmem})")
        if reference is not None:
            print(f"  single process x {reference['threads']} threads: {reference['time']:.3f} s (first "
                  f"{reference['first']:.3f} s), peak {reference['peak'] / state:.2f} states "
                  f"(above imports {(reference['peak'] - reference['base']) / state:.2f})", flush=True)


if __name__ == "__main__":
    main()
