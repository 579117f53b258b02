"""Data- and tensor-parallel training pieces against their peers, each side in
its own ``mpirun -n P`` jobs (P = 2 and 4; the tensor-parallel rows on 2):

- ``all_grad_all_reduce`` of a 10M-element float32 buffer against mpi4py
  ``Allreduce`` of a numpy buffer in the same chunks;
- one data-parallel training step (bucketed reducer) of an MLP
  784-1024-1024-10, batch 256 per rank, against torch's DistributedDataParallel
  over gloo;
- ``SyncBatchNorm`` forward+backward of [256, 64, 32, 32] per rank against the
  package's ``BatchNorm2d`` forward+backward on the local batch plus one raw
  ``Allgather`` of 2C+1 and one ``Allreduce`` of 2C values;
- ``RowParallelLinear``/``ColumnParallelLinear`` forward+backward, [1024, 4096]
  -> 4096, against torch ``Linear`` of the local block plus the raw mpi4py
  collectives of the same sizes.

    python benchmarks/bench_parallel_train.py [--quick] [--worlds 2,4] [--only NAME] [--threads 1,2]

``--quick`` shrinks every size by 4 on its largest axis; ``--only`` keeps the
rows whose name contains NAME; ``--threads`` replaces the thread counts per
rank (one, and the cores shared out between the ranks). Timing as in
bench_comm.py: collective, rank 0's median, the best of ``--rounds``.
"""

import argparse
import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bench_comm  # noqa: E402
from bench_comm import collective_time, fmt  # noqa: E402


def sizes(quick):
    k = 4 if quick else 1
    return dict(buffer=10_000_000 // k, batch=256 // k, bn=(256 // k, 64, 32, 32), rows=1024 // k, feat=4096)


def cases(world):
    out = ["all_grad_all_reduce 10M float32", "DP step MLP 784-1024-1024-10, batch 256", "SyncBatchNorm fwd+bwd"]
    if world == 2:
        out += ["RowParallelLinear fwd+bwd", "ColumnParallelLinear fwd+bwd"]
    only = os.environ.get("BENCH_PARALLEL_ONLY", "")
    return [name for name in out if only in name]


def build_ours(name, s, rank, size):
    import numpy as np

    import pytorvane.tensor as T
    from pytorvane.distributed import CommController

    c = build_ours.controller = getattr(build_ours, "controller", None) or CommController("mpi")
    if name.startswith("all_grad"):
        from pytorvane.distributed.grad_sync import all_grad_all_reduce

        buf = T.QTensor(np.ones(s["buffer"], dtype=np.float32))
        return lambda: all_grad_all_reduce(c, buf)
    if name.startswith("DP step"):
        from pytorvane.distributed.dp.dp import DataParallelLayer
        from pytorvane.nn import Linear, Module
        from pytorvane.optim import SGD

        class MLP(Module):
            def __init__(self):
                super().__init__()
                self.l1, self.l2, self.l3 = Linear(784, 1024), Linear(1024, 1024), Linear(1024, 10)

            def forward(self, x):
                return self.l3(T.relu(self.l2(T.relu(self.l1(x)))))

        model = MLP()
        dp = DataParallelLayer(c, model, use_bucket_cpp_allreduce=True)
        opt = SGD(model.parameters(), lr=1e-3)
        x = T.QTensor(np.random.default_rng(rank).standard_normal((s["batch"], 784)).astype(np.float32))

        def step():
            opt.zero_grad()
            dp(x).sum().backward()
            dp.finalize_backward()
            opt.step()
        return step
    if name.startswith("SyncBatchNorm"):
        from pytorvane.distributed.syncbatchnorm import SyncBatchNorm

        layer = SyncBatchNorm(c, s["bn"][1])
        x = T.QTensor(np.random.default_rng(rank).standard_normal(s["bn"]).astype(np.float32), requires_grad=True)
        return lambda: layer(x).sum().backward()
    from pytorvane.distributed.tensor_parallel import ColumnParallelLinear, RowParallelLinear

    cls = RowParallelLinear if name.startswith("Row") else ColumnParallelLinear
    layer = cls(s["feat"], s["feat"], tp_comm=c)
    x = T.QTensor(np.random.default_rng(0).standard_normal((s["rows"], s["feat"])).astype(np.float32),
                  requires_grad=True)
    return lambda: layer(x).sum().backward()


def build_peer(name, s, rank, size):
    import numpy as np
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if name.startswith("all_grad"):
        from pytorvane.distributed.grad_sync import BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE as chunk

        a = np.ones(s["buffer"], dtype=np.float32)
        views = [a[i:i + chunk] for i in range(0, len(a), chunk)]

        def chunks():
            for v in views:
                comm.Allreduce(MPI.IN_PLACE, v)
        return chunks
    import torch

    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    if name.startswith("DP step"):
        import torch.distributed as tdist

        if not tdist.is_initialized():
            tdist.init_process_group("gloo", rank=rank, world_size=size)
        model = torch.nn.Sequential(torch.nn.Linear(784, 1024), torch.nn.ReLU(), torch.nn.Linear(1024, 1024),
                                    torch.nn.ReLU(), torch.nn.Linear(1024, 10))
        ddp = torch.nn.parallel.DistributedDataParallel(model)
        opt = torch.optim.SGD(ddp.parameters(), lr=1e-3)
        x = torch.from_numpy(np.random.default_rng(rank).standard_normal((s["batch"], 784)).astype(np.float32))

        def step():
            opt.zero_grad()
            ddp(x).sum().backward()
            opt.step()
        return step
    if name.startswith("SyncBatchNorm"):
        import pytorvane.tensor as T
        from pytorvane.nn import BatchNorm2d

        channels = s["bn"][1]
        layer = BatchNorm2d(channels)
        x = T.QTensor(np.random.default_rng(rank).standard_normal(s["bn"]).astype(np.float32), requires_grad=True)
        record, gathered = np.ones(2 * channels + 1, np.float32), np.empty((size, 2 * channels + 1), np.float32)
        sums = np.ones(2 * channels, np.float32)

        def step():
            y = layer(x)
            comm.Allgather(record, gathered)
            y.sum().backward()
            comm.Allreduce(MPI.IN_PLACE, sums)
        return step
    rows, feat = s["rows"], s["feat"]
    row = name.startswith("Row")
    lin = torch.nn.Linear(feat, feat // size) if row else torch.nn.Linear(feat // size, feat)
    x = torch.from_numpy(np.random.default_rng(0).standard_normal((rows, feat)).astype(np.float32))
    x.requires_grad_(True)

    def step():
        if row:
            y = lin(x).detach().numpy()
            out = np.empty((size,) + y.shape, np.float32)
            comm.Allgather(np.ascontiguousarray(y), out)
            full = torch.from_numpy(np.ascontiguousarray(out.transpose(1, 0, 2)).reshape(rows, -1))
            g = torch.ones_like(full)[:, rank * (feat // size):(rank + 1) * (feat // size)]
            y_local = lin(x)
            y_local.backward(g)
            comm.Allreduce(MPI.IN_PLACE, x.grad.numpy())
        else:
            y = lin(x[:, rank * (feat // size):(rank + 1) * (feat // size)])
            comm.Allreduce(MPI.IN_PLACE, y.detach().numpy())
            y.backward(torch.ones_like(y))
            comm.Allreduce(MPI.IN_PLACE, x.grad.numpy())
        x.grad = None
    return step


def child(lib, quick):
    sys.path.insert(0, REPO)
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    build = build_ours if lib == "pytorvane" else build_peer
    for name in cases(size):
        seconds = collective_time(build(name, sizes(quick), rank, size), comm, quick)
        if rank == 0:
            print(json.dumps([name, seconds]), flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job(lib, world, quick, threads):
    return bench_comm.run_job(lib, world, quick, script=__file__, threads=threads, MASTER_ADDR="127.0.0.1",
                              MASTER_PORT=str(free_port()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worlds", default="2,4")
    parser.add_argument("--rounds", type=int, default=3, help="alternating job pairs; the best time is kept")
    parser.add_argument("--only", default="", help="keep the rows whose name contains this")
    parser.add_argument("--threads", help="threads per rank, comma-separated")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:  # the rows come from the parent's environment
        child(args.child, args.quick)
        return
    os.environ["BENCH_PARALLEL_ONLY"] = args.only
    for world in (int(w) for w in args.worlds.split(",")):
        counts = ([int(t) for t in args.threads.split(",")] if args.threads
                  else bench_comm.thread_counts(world))
        ours, peer = {t: {} for t in counts}, {}
        for _ in range(args.rounds):
            for threads in counts:
                for best, lib in ((ours[threads], "pytorvane"), (peer, "peer")):
                    for name, seconds in run_job(lib, world, args.quick, threads).items():
                        best[name] = min(seconds, best.get(name, seconds))
        for threads in counts:  # the peer at its better thread count
            print(f"\nmpirun -n {world} ({threads} thread/rank)          pytorvane    peer best   ratio")
            for name in cases(world):
                mine = ours[threads][name]
                print(f"{name:42s} {fmt(mine)} {fmt(peer[name])} {mine / peer[name]:7.2f}")


if __name__ == "__main__":
    main()
