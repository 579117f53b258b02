"""The communication controller, and the module-level collective API over it
(rows "api ..."), against raw mpi4py on numpy buffers of the same bytes:
every side runs in its own ``mpirun -n P`` job (P = 2 and 4). The sums and
means of all_reduce are also timed against torch.distributed over gloo
(started in the same kind of job), on torch tensors of the same bytes; the
ratio is taken to the better of the two peers.

    python benchmarks/bench_comm.py [--quick] [--worlds 2,4] [--rounds 3] [--only TEXT]

Collectives must be called the same number of times on every process, so the
timing here is collective: rank 0 calibrates the loop count and broadcasts
it, every repetition starts after a barrier, and rank 0's time is kept (the
median over repetitions; the best of ``--rounds`` alternating job rounds).
The transport is single-threaded on mpi4py's side, which runs with MPICH's
own choice of Allreduce algorithm and with each one its tuning variable can
impose, out of place and in place, and keeps its best; gloo runs at each
thread count and keeps its better. The raw gathers allocate their result
array per call, as the controller's gathers return a new tensor. gloo has no
mean: its form is the sum, then one division.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from _harness import mpirun

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

KI, MI = 1 << 10, 1 << 20
SIZES = {"256": 256, "64Ki": 64 * KI, "256Ki (1 MB)": 256 * KI, "1Mi": MI, "16Mi (64 MB)": 16 * MI}


def cases(world):
    """(name, sizes) of every case; each side builds the same names."""
    out = [(f"all_reduce {op} {label}", (op, n)) for op in ("sum", "avg") for label, n in SIZES.items()]
    out += [(f"broadcast {label}", ("bcast", n)) for label, n in (("1Mi", MI), ("16Mi (64 MB)", 16 * MI))]
    out += [("all_gather 1Mi", ("gather", MI)), ("all_gather_batch_first [256, 4096]", ("batch_first", 0)),
            ("send_recv 1Mi", ("send_recv", MI))]
    if world >= 4:
        out.append(("all_reduce_group 2 of 4, 64Ki", ("group", 64 * KI)))
    out += [("api all_reduce 1Mi", ("api sum", MI)),
            ("api all_gather_into_tensor [64, 4096]", ("api batch_first", 0)),
            ("api broadcast 1Mi", ("api bcast", MI))]
    only = os.environ.get("BENCH_COMM_ONLY", "")
    return [(name, kind) for name, kind in out if only in name]


BATCH_FIRST = {"batch_first": (256, 4096), "api batch_first": (64, 4096)}


def build_ours(kind, n, rank, size):
    import numpy as np

    import pytorvane.tensor as T
    from pytorvane.distributed import CommController

    if kind.startswith("api "):
        from pytorvane.distributed.configs import comm as api

        if kind == "api sum":
            t = T.QTensor(np.ones(n, dtype=np.float32))
            return lambda: api.all_reduce(t)
        if kind == "api bcast":
            t = T.QTensor(np.ones(n, dtype=np.float32))
            return lambda: api.broadcast(t, 0)
        t = T.QTensor(np.ones(BATCH_FIRST[kind], dtype=np.float32))
        return lambda: api.all_gather_into_tensor(None, t, None)
    c = build_ours.controller = getattr(build_ours, "controller", None) or CommController("mpi")
    if kind in ("sum", "avg"):
        t = T.QTensor(np.ones(n, dtype=np.float32))
        return lambda: c.all_reduce(t, kind)
    if kind == "bcast":
        t = T.QTensor(np.ones(n, dtype=np.float32))
        return lambda: c.broadcast(t, 0)
    if kind == "gather":
        t = T.QTensor(np.ones(n, dtype=np.float32))
        return lambda: c.all_gather(t)
    if kind == "batch_first":
        t = T.QTensor(np.ones(BATCH_FIRST[kind], dtype=np.float32))
        return lambda: c.all_gather_batch_first(t)
    if kind == "send_recv":
        s, r = T.QTensor(np.ones(n, dtype=np.float32)), T.QTensor(np.zeros(n, dtype=np.float32))
        peer = rank ^ 1
        return lambda: c.send_recv(s, peer, r, peer)
    t = T.QTensor(np.ones(n, dtype=np.float32))
    return lambda: c.all_reduce_group(t, "sum", (0, 1))


def build_raw(kind, n, rank, size):
    import numpy as np
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    a = np.ones(n, dtype=np.float32)
    b = np.empty_like(a)
    # The sums in place as well (the controller's and gloo's form), which
    # MPICH runs faster at some sizes: the row keeps the better of the two.
    if kind in ("sum", "api sum"):
        return lambda: comm.Allreduce(a, b), lambda: comm.Allreduce(MPI.IN_PLACE, a)
    if kind == "avg":
        def avg():
            comm.Allreduce(a, b)
            np.divide(b, size, out=b)

        def avg_in_place():
            comm.Allreduce(MPI.IN_PLACE, a)
            np.divide(a, size, out=a)
        return avg, avg_in_place
    if kind in ("bcast", "api bcast"):
        return lambda: comm.Bcast(a, 0)
    # a gather returns a new array, as the controller returns a new tensor
    if kind == "gather":
        def gather():
            out = np.empty((size, n), dtype=np.float32)
            comm.Allgather(a, out)
            return out
        return gather
    if kind in BATCH_FIRST:
        rows, cols = BATCH_FIRST[kind]
        x = np.ones((rows, cols), dtype=np.float32)

        def batch_first():
            stacked = np.empty((size, rows, cols), dtype=np.float32)
            comm.Allgather(x, stacked)
            return np.ascontiguousarray(stacked.transpose(1, 0, 2)).reshape(rows, -1)
        return batch_first
    if kind == "send_recv":
        peer = rank ^ 1
        return lambda: comm.Sendrecv(a, peer, recvbuf=b, source=peer)
    world_group = comm.Get_group()

    def group_reduce():
        g = world_group.Incl([0, 1])
        sub = comm.Create(g)
        g.Free()
        if sub != MPI.COMM_NULL:
            sub.Allreduce(a, b)
            sub.Free()
    return group_reduce


def build_gloo(kind, n, rank, size):
    """torch.distributed over gloo for the all_reduce rows; None for the others."""
    if kind not in ("sum", "avg"):
        return None
    import torch
    import torch.distributed as dist

    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    if not dist.is_initialized():
        dist.init_process_group("gloo", rank=rank, world_size=size)
    t = torch.ones(n, dtype=torch.float32)
    if kind == "sum":
        return lambda: dist.all_reduce(t)

    def avg():
        dist.all_reduce(t)
        t.div_(size)
    return avg


def collective_time(fn, comm, quick):
    """Median seconds per call on rank 0, every process making the same calls."""
    target, repeats = (0.03, 5) if quick else (0.15, 9)
    for _ in range(3):
        fn()
    comm.Barrier()
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = comm.bcast(time.perf_counter() - t0, root=0)
        if elapsed >= target / 4 or number >= 1 << 16:
            break
        number *= 4
    number = comm.bcast(max(1, round(number * target / max(elapsed, 1e-9))), root=0)
    samples = []
    for _ in range(repeats):
        comm.Barrier()
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - t0) / number)
    return statistics.median(samples)


def child(lib, quick):
    sys.path.insert(0, REPO)
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    build = {"pytorvane": build_ours, "mpi4py": build_raw, "gloo": build_gloo}[lib]
    for name, (kind, n) in cases(size):
        fn = build(kind, n, rank, size)
        if fn is None:  # every process skips the same rows
            continue
        # a builder may give several forms of one row: the best counts
        seconds = min(collective_time(form, comm, quick) for form in (fn if isinstance(fn, tuple) else (fn,)))
        if rank == 0:
            print(json.dumps([name, seconds]), flush=True)
    if lib == "gloo":  # the group's threads must stop before the interpreter does
        import torch.distributed as dist

        if dist.is_initialized():
            dist.destroy_process_group()


def thread_counts(world):
    """Threads per rank to try: one, and the cores shared out between the ranks."""
    return sorted({1, max(1, (os.cpu_count() or 1) // world)})


# mpi4py's Allreduce at its best: MPICH's own choice, and each algorithm that
# its tuning variable can impose (the other collectives ignore it).
ALGORITHM = "MPIR_CVAR_ALLREDUCE_INTRA_ALGORITHM"
MPI_ALLREDUCE_ALGORITHMS = ("", "ring", "reduce_scatter_allgather", "recursive_doubling")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(lib, world, quick, script=__file__, threads=1, **extra_env):
    """Runs ``script --child lib`` under ``mpirun -n world`` (``threads`` per
    rank) and returns the ``[name, seconds]`` lines its ranks print."""
    bindir = os.path.dirname(sys.executable)
    env = dict(os.environ, PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
               OMP_NUM_THREADS=str(threads), **extra_env)
    args = [mpirun(), "-n", str(world), sys.executable, os.path.abspath(script),
            "--child", lib] + (["--quick"] if quick else [])
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=True, timeout=1800).stdout
    return dict(json.loads(line) for line in out.splitlines() if line.startswith("["))


def fmt(seconds):
    return f"{seconds * 1e6:9.1f} us" if seconds < 1e-2 else f"{seconds * 1e3:9.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worlds", default="2,4")
    parser.add_argument("--rounds", type=int, default=3, help="alternating job pairs; the best time is kept")
    parser.add_argument("--only", default="", help="keep the rows whose name contains this")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:  # the rows come from the parent's environment
        child(args.child, args.quick)
        return
    os.environ["BENCH_COMM_ONLY"] = args.only
    for world in (int(w) for w in args.worlds.split(",")):
        counts = thread_counts(world)
        ours, raw, gloo = {t: {} for t in counts}, {}, {}
        for _ in range(args.rounds):  # alternate the sides so that all see the same machine load
            for threads in counts:
                jobs = [(ours[threads], "pytorvane", {}), (gloo, "gloo", {})]
                jobs += [(raw, "mpi4py", {ALGORITHM: a} if a else {}) for a in MPI_ALLREDUCE_ALGORITHMS]
                for best, lib, env in jobs:
                    port = str(free_port())
                    for name, seconds in run_job(lib, world, args.quick, threads=threads, MASTER_ADDR="127.0.0.1",
                                                 MASTER_PORT=port, **env).items():
                        best[name] = min(seconds, best.get(name, seconds))
        for threads in counts:  # the peers at their better thread count
            print(f"\nmpirun -n {world} ({threads} thread/rank) pytorvane    mpi4py best     gloo best   ratio"
                  "   +us")
            for name, _ in cases(world):
                mine = ours[threads][name]
                peer = min(raw[name], gloo.get(name, raw[name]))
                gloo_time = fmt(gloo[name]) if name in gloo else f"{'-':>12s}"
                print(f"{name:36s} {fmt(mine)} {fmt(raw[name])} {gloo_time} {mine / peer:7.2f} "
                      f"{(mine - peer) * 1e6:7.1f}")


if __name__ == "__main__":
    main()
