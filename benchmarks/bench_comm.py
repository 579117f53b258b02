"""The communication controller, and the module-level collective API over it
(rows "api ..."), against raw mpi4py on numpy buffers of the same bytes:
every side runs in its own ``mpirun -n P`` job (P = 2 and 4). The sums and
means of all_reduce are also timed against torch.distributed over gloo
(started in the same kind of job), on torch tensors of the same bytes; the
ratio is taken to the better of the two peers.

    python benchmarks/bench_comm.py [--quick] [--worlds 2,4] [--rounds 3] [--only TEXT]

Collectives must be called the same number of times on every process, so the
timing here is collective: rank 0 calibrates the loop count and broadcasts
it, every repetition starts after a barrier, and a job's figure for a row is
rank 0's median over the repetitions. The transport is single-threaded on
mpi4py's side, which runs with MPICH's own choice of Allreduce algorithm and
with each one its tuning variable can impose, out of place and in place;
gloo runs at each thread count. The raw gathers allocate their result array
per call, as the controller's gathers return a new tensor. gloo has no mean:
its form is the sum, then one division.

A side with more jobs would win a close row by chance on a machine whose
speed drifts, so each peer's configuration is chosen first: one job of each,
and per row the configuration with the lowest figure. Then every side runs
the same ``--rounds`` jobs, alternated in time (ours at each thread count,
each peer's chosen configurations), and shows its minimum over them; the
ratio is taken to the better peer. Before a sum is timed, every job sums a
deterministic input per rank once: the result is compared with numpy's
(column rel.err) and, on our side, must hold the same bits on every rank. A
job gets a timeout proportional to its rows; one that outlives it is killed
with its whole process group and reported as hung.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

from _harness import max_rel_diff, mpirun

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


def build_ours(kind, n, rank, size, x=None):
    """The call timed; for a sum, {form: (call, result)} on ``x`` (default: ones),
    result() giving the summed buffer as numpy after one call."""
    import numpy as np

    import pytorvane.tensor as T
    from pytorvane.distributed import CommController

    if kind.startswith("api "):
        from pytorvane.distributed.configs import comm as api

        if kind == "api sum":
            t = T.QTensor(_values(n, x))
            return {"in place": (lambda: api.all_reduce(t), t.to_numpy)}
        if kind == "api bcast":
            t = T.QTensor(np.ones(n, dtype=np.float32))
            return lambda: api.broadcast(t, 0)
        t = T.QTensor(np.ones(BATCH_FIRST[kind], dtype=np.float32))
        return lambda: api.all_gather_into_tensor(None, t, None)
    c = build_ours.controller = getattr(build_ours, "controller", None) or CommController("mpi")
    if kind in ("sum", "avg"):
        t = T.QTensor(_values(n, x))
        return {"in place": (lambda: c.all_reduce(t, kind), t.to_numpy)}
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


def build_raw(kind, n, rank, size, x=None):
    import numpy as np
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    a = _values(n, x)
    b = np.empty_like(a)
    # The sums in place as well (the controller's and gloo's form), which
    # MPICH runs faster at some sizes: each is a configuration of its own.
    if kind in ("sum", "api sum"):
        return {"out of place": (lambda: comm.Allreduce(a, b), lambda: b),
                "in place": (lambda: comm.Allreduce(MPI.IN_PLACE, a), lambda: a)}
    if kind == "avg":
        def avg():
            comm.Allreduce(a, b)
            np.divide(b, size, out=b)

        def avg_in_place():
            comm.Allreduce(MPI.IN_PLACE, a)
            np.divide(a, size, out=a)
        return {"out of place": (avg, lambda: b), "in place": (avg_in_place, lambda: a)}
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


def build_gloo(kind, n, rank, size, x=None):
    """torch.distributed over gloo for the all_reduce rows; None for the others."""
    if kind not in ("sum", "avg"):
        return None
    import datetime

    import torch
    import torch.distributed as dist

    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    if not dist.is_initialized():
        # a rank that never meets the others fails within the job's timeout instead of waiting 30 minutes
        dist.init_process_group("gloo", rank=rank, world_size=size,
                                timeout=datetime.timedelta(seconds=float(os.environ.get("BENCH_COMM_TIMEOUT", 300))))
    t = torch.from_numpy(_values(n, x))
    if kind == "sum":
        return {"in place": (lambda: dist.all_reduce(t), t.numpy)}

    def avg():
        dist.all_reduce(t)
        t.div_(size)
    return {"in place": (avg, t.numpy)}


def _values(n, x):
    import numpy as np

    return np.ones(n, dtype=np.float32) if x is None else x.copy()


def rank_input(n, rank):
    """The deterministic input of ``rank`` for the check: normal values,
    whose float32 sum depends on the order of its terms."""
    import numpy as np

    return np.random.default_rng(1000 + rank).standard_normal(n, dtype=np.float32)


# A float32 sum of P terms in any order lies within a few P ulps of the exact one.
CHECK_TOLERANCE = 1e-5


def check_sum(kind, n, call, result, comm):
    """(relative error against numpy's float64 sum, whether every rank holds
    the same bits) of one call on each rank's `rank_input`; rank 0's figures."""
    import zlib

    import numpy as np

    rank, size = comm.Get_rank(), comm.Get_size()
    call()
    got = np.asarray(result())
    crcs = comm.gather(zlib.crc32(got.tobytes()), root=0)
    if rank != 0:
        return None, None
    expected = np.zeros(n, dtype=np.float64)
    for r in range(size):
        expected += rank_input(n, r)
    if kind == "avg":
        expected /= size
    return max_rel_diff(got, expected), len(set(crcs)) == 1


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


SUMS = ("sum", "avg", "api sum")


def child(lib, quick):
    """Prints ``[name, {form: {"seconds": ..., "err": ..., "same_bits": ...}}]``
    per row (rank 0); a sum is checked on `rank_input` before it is timed."""
    sys.path.insert(0, REPO)
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    build = {"pytorvane": build_ours, "mpi4py": build_raw, "gloo": build_gloo}[lib]
    for name, (kind, n) in cases(size):
        built = build(kind, n, rank, size)
        if built is None:  # every process skips the same rows
            continue
        forms = built if isinstance(built, dict) else {"": (built, None)}
        row = {}
        for form, (fn, _) in forms.items():
            figures = row[form] = {}
            if kind in SUMS:
                call, result = build(kind, n, rank, size, rank_input(n, rank))[form]
                figures["err"], figures["same_bits"] = check_sum(kind, n, call, result, comm)
            figures["seconds"] = collective_time(fn, comm, quick)
        if rank == 0:
            print(json.dumps([name, row]), flush=True)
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


class JobHung(RuntimeError):
    """A job that outlived its timeout; its whole process group was killed."""


def run_job(lib, world, quick, script=__file__, threads=1, timeout=1800, **extra_env):
    """Runs ``script --child lib`` under ``mpirun -n world`` (``threads`` per
    rank) and returns the ``[name, figures]`` lines its ranks print. The job
    runs in a session of its own: past ``timeout`` seconds its whole process
    group (launcher, proxies) is killed, and the ranks below it, which the
    launcher starts in sessions of their own; then JobHung is raised."""
    bindir = os.path.dirname(sys.executable)
    env = dict(os.environ, PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
               OMP_NUM_THREADS=str(threads), BENCH_COMM_TIMEOUT=str(timeout), **extra_env)
    args = [mpirun(), "-n", str(world), sys.executable, os.path.abspath(script),
            "--child", lib] + (["--quick"] if quick else [])
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        below = _descendants(proc.pid)  # before the launcher dies and its ranks pass to init
        os.killpg(proc.pid, signal.SIGKILL)
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.communicate()
        raise JobHung(f"mpirun -n {world} {lib} ({threads} thread/rank) hung: killed after {timeout:.0f} s") from None
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, args, out, err)
    return dict(json.loads(line) for line in out.splitlines() if line.startswith("["))


def _descendants(pid):
    """Every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):  # gone meanwhile
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], list(children.get(pid, ()))
    while todo:
        found.append(todo.pop())
        todo += children.get(found[-1], ())
    return found


def job_timeout(world, lib):
    """Seconds a job of `lib` may take: a start-up allowance, then about ten
    times a row's nominal timing per form of each row it runs."""
    forms = sum(2 if lib == "mpi4py" and kind in ("sum", "avg", "api sum") else 1
                for _, (kind, _) in cases(world) if lib != "gloo" or kind in ("sum", "avg"))
    return 60 + 20 * forms


def fmt(seconds):
    return f"{seconds * 1e6:9.1f} us" if seconds < 1e-2 else f"{seconds * 1e3:9.2f} ms"


def _describe(lib, threads, algorithm, form):
    parts = [lib] + ([algorithm or "MPICH's choice"] if lib == "mpi4py" else []) + ([form] if form else [])
    return " ".join(parts) + f", {threads} thread/rank"


class Sides:
    """Every job's figures of one world: for each configuration (lib, threads,
    algorithm, form) and row, the times of its jobs and its checks."""

    def __init__(self, world, quick):
        self.world, self.quick = world, quick
        self.times, self.errs, self.split, self.failures = {}, {}, set(), []

    def run(self, lib, threads, algorithm=""):
        env = {ALGORITHM: algorithm} if algorithm else {}
        try:  # a port of its own per job: gloo's rendezvous never meets a previous job's
            rows = run_job(lib, self.world, self.quick, threads=threads, timeout=job_timeout(self.world, lib),
                           MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()), **env)
        except (JobHung, subprocess.CalledProcessError) as e:
            tail = ((getattr(e, "stderr", None) or "").strip().splitlines() or ["no output"])[-1]
            note = str(e) if isinstance(e, JobHung) else f"{_describe(lib, threads, algorithm, '')} failed: {tail}"
            print(note, flush=True)
            self.failures.append(note)
            return
        for name, forms in rows.items():
            for form, figures in forms.items():
                key = (lib, threads, algorithm, form)
                self.times.setdefault((key, name), []).append(figures["seconds"])
                if "err" in figures:
                    self.errs[key, name] = max(figures["err"], self.errs.get((key, name), 0.0))
                    if not figures["same_bits"]:
                        self.split.add((key, name))

    def correct(self, key, name):
        return self.errs.get((key, name), 0.0) <= CHECK_TOLERANCE and (key[0] != "pytorvane"
                                                                          or (key, name) not in self.split)

    def best(self, lib, name):
        """The configuration of `lib` with the lowest median time in `name`, among those whose check passed."""
        found = [(statistics.median(t), key) for (key, row), t in self.times.items()
                 if row == name and key[0] == lib and self.correct(key, name)]
        return min(found)[1] if found else None


def measure(world, counts, rounds, quick):
    """(row names, first pass, timed pass, each peer's chosen configuration per row) of one world."""
    # First pass: every configuration of the peers once, to choose each peer's best per row.
    first = Sides(world, quick)
    for threads in counts:
        first.run("gloo", threads)
        for algorithm in MPI_ALLREDUCE_ALGORITHMS:
            first.run("mpi4py", threads, algorithm)
    names = [name for name, _ in cases(world)]
    chosen = {(lib, name): first.best(lib, name) for lib in ("mpi4py", "gloo") for name in names}
    # Then the same number of jobs of every side, alternated: ours at each thread count, each peer's choice.
    jobs = [("pytorvane", t, "") for t in counts]
    peers = sorted({key[:3] for key in chosen.values() if key})
    order = [job for pair in zip(jobs + [None] * len(peers), peers + [None] * len(jobs)) for job in pair if job]
    timed = Sides(world, quick)
    for r in range(rounds):
        for job in order if r % 2 == 0 else order[::-1]:
            timed.run(*job)
    return names, first, timed, chosen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worlds", default="2,4")
    parser.add_argument("--rounds", type=int, default=3,
                        help="interleaved rounds timing the chosen configurations; the best is kept")
    parser.add_argument("--only", default="", help="keep the rows whose name contains this")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:  # the rows come from the parent's environment
        child(args.child, args.quick)
        return
    os.environ["BENCH_COMM_ONLY"] = args.only
    for world in (int(w) for w in args.worlds.split(",")):
        counts = thread_counts(world)
        names, first, timed, chosen = measure(world, counts, args.rounds, args.quick)
        load = os.getloadavg()
        for threads in counts:
            print(f"\nmpirun -n {world} ({threads} thread/rank) pytorvane     mpi4py best     gloo best   ratio"
                  f"     +us  rel.err   (load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f})")
            for name in names:
                print_row(name, threads, timed, chosen, first)
        print(f"\nminimum over {args.rounds} job{'s' * (args.rounds != 1)} a side (each job: rank 0's median over"
              " its repetitions); * marks the peer of the ratio. Peers' configurations, chosen by a first pass:")
        for name in names:
            picks = [_describe(*chosen[lib, name]) for lib in ("mpi4py", "gloo") if chosen.get((lib, name))]
            print(f"  {name}: " + "; ".join(picks))
        for note in first.failures + timed.failures:
            print(f"  {note}")


def print_row(name, threads, timed, chosen, first):
    """One row: each side's minimum over its jobs, the ratio to the better
    peer, the worst check of any job."""
    def cell(seconds, missing):
        return fmt(seconds) if seconds else f"{missing:>12s}"

    best = {}
    for lib in ("mpi4py", "gloo"):
        samples = timed.times.get((chosen[lib, name], name)) if chosen.get((lib, name)) else None
        best[lib] = min(samples) if samples else None
    # the better of the two here: a choice from the first pass alone could hand us a peer slowed by a moment's load
    peer = min((lib for lib in best if best[lib]), key=best.get, default=None)
    peer_cells = {lib: cell(best[lib], "no result" if chosen.get((lib, name)) else "-") + ("*" if lib == peer else " ")
                  for lib in best}
    mine = [t for (key, row), t in timed.times.items() if row == name and key[:2] == ("pytorvane", threads)]
    mine = min(mine[0]) if mine else None
    ratio = (f"{mine / best[peer]:7.2f} {(mine - best[peer]) * 1e6:7.1f}" if mine and peer and best[peer]
             else f"{'-':>7s} {'-':>7s}")
    errs = {**first.errs, **timed.errs}
    worst = max((e for (key, row), e in errs.items() if row == name), default=None)
    print(f"{name:36s} {cell(mine, 'no result')} {peer_cells['mpi4py']} {peer_cells['gloo']} {ratio} "
          + (f"{worst:8.1e}" if worst is not None else f"{'-':>8s}"))
    for sides in (first, timed):
        for key, row in sorted({k for k in sides.errs} | sides.split):
            if row == name and not sides.correct(key, row):
                wrong = f"rel.err {sides.errs.get((key, row), 0.0):.1e}"
                if (key, row) in sides.split:
                    wrong += ", ranks hold different bits"
                print(f"    wrong result: {_describe(*key)}: {wrong}")


if __name__ == "__main__":
    main()
