"""Hybrid data x pipeline x bit parallel training against one process.

Model: 20 qubits (an RY encoding of the 8 features, then 2 layers of
trainable RY on every qubit and a CNOT ring: 40 parameters) measured on Z0,
in the distributed adjoint layer, then Linear(1, 10); batch 16, micro-batch
4, Adam, cross-entropy.

- the single-process peer: the same step on the whole batch (``QnLayerAdjoint``
  on ``QEngine``), in a process of its own at 1 thread and at the core count,
  its better time; measured in turn with the (2, 1, 2) grid, ``--rounds``
  times, each round's ratio printed (the machine's load moves between runs);
- grids (DP, PP, Bit) = (2, 1, 2), (1, 2, 2) on ``mpirun -n 4`` and (2, 2, 2)
  on ``-n 8``, the cores shared out among the ranks as evenly as they go
  (15 over 4: 4, 4, 4, 3; see ``rank_cpus``), each rank pinned to its own
  CPUs at one thread per CPU, every rank's count printed: one
  ``train_batch()`` step, the bytes each stage sends to its neighbours per
  step and the stage's share of the step spent waiting in those receives;
- the wrapper's overhead: grid (1, 1, 2) against the bare distributed adjoint
  layer on the same two-rank bit group running the same four micro-batches
  with the same optimizer;
- memory: each rank's peak resident memory above its baseline (after the
  imports) against the single process's.

    python benchmarks/bench_hybrid.py [--quick] [--qubits 20] [--rounds 3]
    mpirun -n 4 python benchmarks/bench_hybrid.py --child --dims 2,1,2 --stages

--stages (with --child) profiles the timed steps and prints where each rank's
step goes, one column per rank: the profiler's own cost is in the figures, so
they add up to more than an unprofiled step.

Every run checks its first step's loss against the single process's before
timing. Collective timing: a barrier around every repetition, the median,
rank 0 reports (the slowest rank decides the step).
"""

import argparse
import cProfile
import json
import os
import statistics
import subprocess
import sys
import time

from _harness import mpirun

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
MI = 1 << 20
BATCH, MICRO, FEATURES, CLASSES, LR = 16, 4, 8, 10, 0.01


def _pin_to(mine):
    os.sched_setaffinity(0, mine)
    os.environ["OMP_NUM_THREADS"] = str(len(mine))
    return len(mine)


def _pin(threads):
    return _pin_to(sorted(os.sched_getaffinity(0))[:threads])


def rank_cpus(cpus, size, rank):
    """The CPUs of ``rank`` of ``size`` ranks sharing ``cpus``: every CPU
    used, the shares as even as they can be, each rank's its own; the
    highest ranks hold the fewer (the last pipeline stage, whose layer is
    the light linear one; in the other grids the ranks' work is alike).
    With fewer CPUs than ranks, ranks share a CPU each."""
    cpus = sorted(cpus)
    if len(cpus) < size:
        return [cpus[rank % len(cpus)]]
    base, extra = divmod(len(cpus), size)
    begin = rank * base + min(rank, extra)
    return cpus[begin:begin + base + (rank < extra)]


def _counts(threads):
    """Each rank's thread count (its CPU count), rank 0 first."""
    return "/".join(map(str, threads))


def _peak_mib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _data():
    import numpy as np

    rng = np.random.default_rng(3)
    return rng.uniform(-1, 1, (BATCH, FEATURES)).astype(np.float32), rng.integers(0, CLASSES, BATCH).astype(np.int64)


def _model(qm, adjoint_layer):
    """[adjoint_layer(circuit on qm), Linear(1, 10)], the same parameters everywhere."""
    import numpy as np

    import pytorvane.qnn.vqc as vqc
    from pytorvane.nn import Linear

    n = qm.num_wires
    rng = np.random.default_rng(11)

    class Circuit(vqc.QModule):
        def __init__(self):
            super().__init__()
            self.qm = qm
            self.gates = [vqc.RY(has_params=True, trainable=True, init_params=float(a), wires=k % n)
                          for k, a in enumerate(rng.uniform(-2, 2, 2 * n))]
            for k, gate in enumerate(self.gates):
                setattr(self, f"ry{k}", gate)
            self.measure = vqc.MeasureAll({"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(n):
                vqc.RY(init_params=x[:, [w % FEATURES]], wires=w)(q_machine=self.qm)
            for k, gate in enumerate(self.gates):
                gate(q_machine=self.qm)
                if k % n == n - 1:
                    for w in range(n):
                        vqc.CNOT(wires=[w, (w + 1) % n])(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    linear = Linear(1, CLASSES)
    for p in (linear.weights, linear.bias):
        np.array(p.data, copy=False)[...] = rng.standard_normal(p.shape).astype(np.float32) * 0.5
    return [adjoint_layer(Circuit()), linear]


def _step_fn(layers, opt, loss_fn, x, labels, micro_batches):
    """One step of the bare layers: the micro-batches' gradients accumulated, then Adam."""
    from pytorvane.tensor import QTensor

    def step():
        opt.zero_grad()
        total = 0.0
        for part in range(micro_batches):
            rows = slice(part * len(x) // micro_batches, (part + 1) * len(x) // micro_batches)
            y = QTensor(x[rows])
            for layer in layers:
                y = layer(y)
            loss = loss_fn(labels[rows], y)
            (loss / micro_batches).backward()
            total += float(loss.to_numpy().reshape(-1)[0]) / micro_batches
        opt.step()
        return total
    return step


def _timed(fn, reps, barrier=None):
    times = []
    for _ in range(reps):
        if barrier:
            barrier()
        start = time.perf_counter()
        fn()
        if barrier:
            barrier()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def single(args):
    threads = _pin(args.threads)
    baseline = _peak_mib()
    from pytorvane.nn import CategoricalCrossEntropy
    from pytorvane.optim import Adam
    from pytorvane.qnn.vqc import QEngine, QnLayerAdjoint

    x, labels = _data()
    layers = _model(QEngine(args.qubits, grad_switch="adjoint"), QnLayerAdjoint)
    opt = Adam([p for layer in layers for p in layer.parameters()], lr=LR)
    step = _step_fn(layers, opt, CategoricalCrossEntropy(), x, labels, 1)
    first = step()
    seconds = _timed(step, args.reps)
    print(json.dumps({"threads": threads, "time": seconds, "loss": first, "peak_above_mib": _peak_mib() - baseline}),
          flush=True)


def child(args):
    from mpi4py import MPI

    world = MPI.COMM_WORLD
    rank, size = world.Get_rank(), world.Get_size()
    threads = _pin_to(rank_cpus(os.sched_getaffinity(0), size, rank))
    all_threads = world.allgather(threads)
    baseline = _peak_mib()
    import numpy as np

    from pytorvane.distributed.configs import comm
    from pytorvane.distributed.hybrid import HybridDistributedQEngine
    from pytorvane.distributed.hybrid.wrapper import HybridParallelTrainingWrapper
    from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
    from pytorvane.nn import CategoricalCrossEntropy
    from pytorvane.optim import Adam

    dp, pp, bit = args.dims
    n = args.qubits
    x, labels = _data()

    def model():
        qm = HybridDistributedQEngine(n, bit, rank % bit, grad_switch="adjoint")
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        qm.set_qr_config({"qubit": n, "global_qubit": int(np.log2(bit))})
        return _model(qm, DistQnLayerAdjoint)

    def report(**row):
        if rank == 0:
            print(json.dumps(dict(row, dims=args.dims, world=size, threads=all_threads)), flush=True)

    samples = type("Samples", (), {})()
    samples.data, samples.labels = x, labels
    config = {"train_batch_size": BATCH, "train_micro_batch_size_per_gpu": MICRO, "loss": CategoricalCrossEntropy(),
              "optimizer": {"type": "Adam", "params": {"lr": LR}}, "steps": 1, "steps_per_print": 0,
              "data_parallel_size": dp, "pipeline_parallel_size": pp, "bit_parallel_size": bit, "device": "cpu"}
    engine = HybridParallelTrainingWrapper(config, model(), samples).engine

    if args.bare:
        # The layers alone on the bit group of the whole world, the wrapper's micro-batches, timed in
        # turn with the wrapper so that the machine's load weighs on both alike.
        bare_layers = model()
        opt = Adam([p for layer in bare_layers for p in layer.parameters()], lr=LR)
        bare = _step_fn(bare_layers, opt, CategoricalCrossEntropy(), x, labels, BATCH // MICRO)
        bare_first, first = bare(), engine.train_batch()
        times = {"bare": [], "wrapper": []}
        for _ in range(args.reps):
            times["bare"].append(_timed(bare, 1, world.Barrier))
            times["wrapper"].append(_timed(engine.train_batch, 1, world.Barrier))
        report(case="overhead", bare=statistics.median(times["bare"]), time=statistics.median(times["wrapper"]),
               loss=first, bare_loss=bare_first)
        return

    controller = comm.get_global_CommController_for_deepspeed()
    traffic = {"bytes": 0, "wait": 0.0}
    send, recv = controller.send, controller.recv

    def counted_send(t, dest):
        traffic["bytes"] += t.numel() * np.array(t.data, copy=False).itemsize
        send(t, dest)

    def counted_recv(t, source):
        start = time.perf_counter()
        recv(t, source)
        traffic["wait"] += time.perf_counter() - start

    controller.send, controller.recv = counted_send, counted_recv
    first = engine.train_batch()
    traffic.update(bytes=0, wait=0.0)
    profile = cProfile.Profile() if args.stages else None
    if profile:
        profile.enable()
    # The idle share is taken over all the timed steps: the mean wait over the median step could pass 1.
    start = time.perf_counter()
    seconds = _timed(engine.train_batch, args.reps, world.Barrier)
    elapsed = time.perf_counter() - start
    if profile:
        profile.disable()
        table = world.gather(_stage_times(profile, args.reps))
        if rank == 0:
            print(f"stages of one step (ms), ranks 0-{size - 1}, threads {_counts(all_threads)}:")
            for name in table[0]:
                print(f"  {name:34s}" + "".join(f"{row[name]:8.0f}" for row in table), flush=True)
    per_rank = world.gather((engine.grid.stage_id, traffic["bytes"] / args.reps, traffic["wait"] / elapsed,
                             _peak_mib() - baseline))
    if rank == 0:
        stages = sorted({stage for stage, *_ in per_rank})
        report(case="grid", time=seconds, loss=first,
               sent=[max(sent for s, sent, _, _ in per_rank if s == stage) for stage in stages],
               idle=[max(idle for s, _, idle, _ in per_rank if s == stage) for stage in stages],
               peak_above_mib=max(peak for *_, peak in per_rank))


# (stage, file, function, with the time of the calls it makes): where a step of the grid goes. The
# exchange's partner handshake and barriers are MPI calls the profiler does not see: their waits count
# in the exchange's own time.
_STAGES = [
    ("forward tiles", "qubits_reorder/__init__.py", "run_tile", False),
    ("adjoint sweep (core)", "qubits_reorder/shard_vqc.py", "_sweep_tape", False),
    ("half-shard exchanges (with waits)", "CommHub/_pair_exchange.py", "exchange", True),
    ("all-reduces (bit group, replicas)", "CommHub/_transports.py", "all_reduce", False),
    ("optimizer step", "optim/optimizer.py", "step", True),
]


def _stage_times(profile, reps):
    import pstats

    stats = pstats.Stats(profile).stats

    def ms(path, function, cumulative):
        return sum(cum if cumulative else own for (file, _, name), (_, _, own, cum, _) in stats.items()
                   if file.endswith(path) and name == function) * 1e3 / reps

    row = {name: ms(path, function, cumulative) for name, path, function, cumulative in _STAGES}
    step = ms("hybrid/engine.py", "train_batch", True)
    row["the rest (Python, copies, bras)"] = step - sum(row.values())
    row["step (profiled)"] = step
    return row


def run(cmd, env=None):
    proc = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed\n{proc.stdout}\n{proc.stderr}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--single", action="store_true")
    parser.add_argument("--bare", action="store_true")
    parser.add_argument("--stages", action="store_true", help="with --child: where each rank's step goes")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--dims", default="1,1,1")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=None, help="peer and (2, 1, 2) rounds (3; --quick 2)")
    args = parser.parse_args()
    args.dims = tuple(int(d) for d in args.dims.split(","))
    if args.quick:
        args.reps = 3
    if args.rounds is None:
        args.rounds = 2 if args.quick else 3
    if args.child:
        return child(args)
    if args.single:
        return single(args)
    common = ["--qubits", str(args.qubits), "--reps", str(args.reps)]
    # Both sides alike, as the harness runs its timed children: numpy's OpenBLAS threads sleep right after a
    # product instead of spinning ~0.25 s on the cores being timed (neither side's step runs a numpy product
    # today: their threads gain no CPU time over the timed steps).
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [REPO, os.environ.get("PYTHONPATH")])),
           "OPENBLAS_THREAD_TIMEOUT": os.environ.get("OPENBLAS_THREAD_TIMEOUT", "4")}
    cores = len(os.sched_getaffinity(0))
    bindir = os.path.dirname(sys.executable)
    mpi_env = dict(env, PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""))

    def peer():
        peers = [run([sys.executable, __file__, "--single", "--threads", str(t)] + common, env)[0]
                 for t in sorted({1, cores})]
        ref = min(peers, key=lambda row: row["time"])
        print(f"single process, {args.qubits} qubits, batch {BATCH}: "
              + ", ".join(f"{p['time'] * 1e3:.0f} ms at {p['threads']} threads" for p in peers)
              + f"; peak above baseline {ref['peak_above_mib']:.0f} MiB")
        return ref

    def job(dims, ref, extra=()):
        world = dims[0] * dims[1] * dims[2]
        (row,) = run([mpirun(), "-n", str(world), sys.executable, __file__, "--child", "--dims",
                      ",".join(map(str, dims))] + common + list(extra), mpi_env)
        for key in ("loss", "bare_loss"):  # the same first step as the single process
            assert key not in row or abs(row[key] - ref["loss"]) < 1e-4, (row, ref)
        return row

    def grid_line(dims, row, ref, goal=None):
        line = (f"[{dims}, threads {_counts(row['threads'])}] step {row['time'] * 1e3:.0f} ms, single process "
                f"{ref['time'] * 1e3:.0f} ms: ratio {row['time'] / ref['time']:.2f}")
        if goal:
            line += f" (goal <= {goal})"
        line += "; sent per stage " + ", ".join(f"{s / 1024:.1f} KiB" for s in row["sent"])
        line += "; idle per stage " + ", ".join(f"{100 * i:.0f}%" for i in row["idle"])
        line += f"; peak above baseline {row['peak_above_mib']:.0f} MiB per rank, " \
                f"{row['peak_above_mib'] / max(ref['peak_above_mib'], 1e-9):.2f} of the single process"
        if dims == (2, 1, 2):
            line += " (goal <= 0.6)"
        print(line, flush=True)

    # The (2, 1, 2) goal is a ratio of two processes' times on a machine whose load moves: the peer and
    # the grid are measured in turn, round after round, and each round's ratio is reported.
    ratios = []
    for _ in range(args.rounds):
        ref = peer()
        row = job((2, 1, 2), ref)
        grid_line((2, 1, 2), row, ref, 1.2)
        ratios.append(row["time"] / ref["time"])
    print(f"(2, 1, 2) ratio over {len(ratios)} rounds: {min(ratios):.2f}-{max(ratios):.2f}, "
          f"median {statistics.median(ratios):.2f} (goal <= 1.2)", flush=True)
    overhead = job((1, 1, 2), ref, ["--bare"])
    print(f"[(1, 1, 2), threads {_counts(overhead['threads'])}] wrapper step {overhead['time'] * 1e3:.0f} ms, "
          f"bare layer step {overhead['bare'] * 1e3:.0f} ms (timed in turn): ratio {overhead['time'] / overhead['bare']:.2f} "
          f"(goal <= 1.05)", flush=True)
    for dims in ((1, 2, 2), (2, 2, 2)):
        grid_line(dims, job(dims, ref), ref)


if __name__ == "__main__":
    main()
