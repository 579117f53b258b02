"""Bit-parallel state vector against its floors: the shard exchanges against a
raw mpi4py ``Sendrecv`` of the same bytes between the same rank pairs (numpy
buffers allocated once), the forward + expectation of a hardware-efficient
circuit against the single-process machine, and (``--adjoint``) the real dot
product of the adjoint sweep against a raw ``Allreduce`` and the forward +
Jacobian of the distributed adjoint layer against the single-process one.

    python benchmarks/bench_dist_statevec.py [--quick] [--adjoint] [--worlds 1,2,4] [--qubits 22,24]

Every world runs as one ``mpirun -n P`` job (the launcher of the mpich
wheel); each rank is pinned to its own ⌊cores / P⌋ CPUs before anything is
imported (the core's threads follow the affinity, OMP_NUM_THREADS is set to
match), so ranks do not oversubscribe. The single-process machine runs in a
process of its own at one thread and at the core count; its better time is
the reference. Collective timing: a barrier before and after every
repetition, the median over repetitions, rank 0 reports. Results are checked
(the exchanges against the raw transfer's buffers, the expectations against
the single-process ones) before they are timed.
"""

import argparse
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


def _pin(threads, index=0):
    cpus = sorted(os.sched_getaffinity(0))
    mine = cpus[index * threads:(index + 1) * threads] or cpus[:threads]
    os.sched_setaffinity(0, mine)
    os.environ["OMP_NUM_THREADS"] = str(len(mine))
    return len(mine)


def _peak_mib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _count_transfers(comm, stats, seconds_key):
    """Route the controller's two shard transfers through counters of their time and bytes (complex64)."""
    def counted(transfer):
        def run(tensor_, *rest, **kwargs):
            start = time.perf_counter()
            transfer(tensor_, *rest, **kwargs)
            stats[seconds_key] += time.perf_counter() - start
            stats["bytes"] += tensor_.numel() * 8
        return run

    comm.send_recv, comm.exchange_in_place = counted(comm.send_recv), counted(comm.exchange_in_place)


def _circuit(vqc, qm, n, layers=4):
    import numpy as np

    angles = np.random.default_rng(0).uniform(0, np.pi, size=(layers, n))
    for layer in range(layers):
        for w in range(n):
            vqc.RY(init_params=float(angles[layer, w]), wires=w)(q_machine=qm)
        for w in range(n):
            vqc.CNOT(wires=[w, (w + 1) % n])(q_machine=qm)


def _observable(n):
    obs = {f"Z{i}": 1.0 for i in range(n)}
    obs[f"X0 X{n - 1}"] = 1.0
    return obs


def _adjoint_layer(layer_class, machine, n, layers=4):
    """``layer_class`` over a hardware-efficient circuit on ``machine``: 4n
    trainable RY and a CNOT ring per layer, measured by ``_observable(n)``;
    with an input [1, 1] the circuit does not read."""
    import numpy as np

    import pytorvane.qnn.vqc as vqc

    angles = np.random.default_rng(0).uniform(0, np.pi, size=(layers, n))

    class Circuit(vqc.QModule):
        def __init__(self):
            super().__init__()
            self.qm = machine
            self.rotations = [vqc.RY(has_params=True, trainable=True, init_params=float(angles[k, w]), wires=w)
                              for k in range(layers) for w in range(n)]
            for i, gate in enumerate(self.rotations):
                setattr(self, f"ry{i}", gate)
            self.measure = vqc.MeasureAll(obs=_observable(n))

        def forward(self, x):
            self.qm.reset_states(1)
            for k in range(layers):
                for w in range(n):
                    self.rotations[k * n + w](q_machine=self.qm)
                for w in range(n):
                    vqc.CNOT(wires=[w, (w + 1) % n])(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return layer_class(Circuit())


def single_adjoint(args):
    """The single-process adjoint layer: forward + Jacobian per qubit count."""
    threads = _pin(args.threads)
    import numpy as np

    import pytorvane.qnn.vqc as vqc
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
    from pytorvane.tensor import QTensor

    x = QTensor(np.zeros((1, 1), dtype=np.float32))
    for n in args.qubits:
        baseline = _peak_mib()
        layer = _adjoint_layer(QnLayerAdjoint, vqc.QEngine(n, grad_switch="adjoint"), n)
        layer(x)
        jac = layer.jac.to_numpy()
        times = []
        for _ in range(3 if args.quick else 5):
            start = time.perf_counter()
            layer(x)
            times.append(time.perf_counter() - start)
        print(json.dumps({"n": n, "threads": threads, "time": statistics.median(times), "jac": jac.ravel().tolist(),
                          "peak_mib": _peak_mib() - baseline}), flush=True)
        del layer


def child_adjoint(args):
    """Under mpirun: the real dot product against a raw Allreduce, and the
    distributed adjoint layer's forward + Jacobian with its exchanges."""
    from mpi4py import MPI

    world = MPI.COMM_WORLD
    rank, size = world.Get_rank(), world.Get_size()
    threads = _pin(max(1, len(os.sched_getaffinity(0)) // size), rank)
    import numpy as np

    from pytorvane import config
    from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
    from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
    from pytorvane.distributed.qubits_reorder import shard_vqc as sv
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from pytorvane.tensor import QTensor

    reps = 3 if args.quick else 7
    g = size.bit_length() - 1

    def timed(fn):
        times = []
        for _ in range(reps):
            world.Barrier()
            start = time.perf_counter()
            fn()
            world.Barrier()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def report(**row):
        if rank == 0:
            print(json.dumps(dict(row, world=size, threads=threads)), flush=True)

    comm = qs.get_global_CommController_for_qr() if g else None
    bandwidth = None
    if g:
        # The real dot product of one sweep step on a 22-qubit state: bsz 1, 4 terms.
        L = 22 - g
        rng = np.random.default_rng(rank)
        b_np = (rng.standard_normal((1, 4, 2**L)) + 1j * rng.standard_normal((1, 4, 2**L))).astype(np.complex64)
        k_np = (rng.standard_normal((1, 2**L)) + 1j * rng.standard_normal((1, 2**L))).astype(np.complex64)
        b, k = QTensor(b_np.reshape([1, 4] + [2] * L)), QTensor(k_np.reshape([1] + [2] * L))
        axes = tuple(range(2, L + 2))
        local = np.einsum("btx,bx->bt", b_np.conj(), k_np)
        expected = np.empty_like(local)
        world.Allreduce(local, expected)
        threshold = config.get_dist_dot_thr()
        variants = {}
        for name, value in (("batched product", threshold), ("element-wise", 0)):
            config.set_dist_dot_thr(value)
            got = sv._dot_product_real(b, k, comm, axes).to_numpy()
            assert np.allclose(got, expected.real, rtol=1e-4, atol=1e-2), (name, got, expected)
            variants[name] = timed(lambda: sv._dot_product_real(b, k, comm, axes))
        config.set_dist_dot_thr(threshold)
        reduced = np.empty_like(local)
        allreduce = timed(lambda: world.Allreduce(local, reduced))
        buffer = np.empty_like(b_np)
        copy = timed(lambda: np.copyto(buffer, b_np))
        report(case="real dot product, 22 qubits c64, bsz 1, 4 terms", variants=variants, allreduce=allreduce,
               copy=copy)
        del b, k, b_np, k_np, buffer
        # The exchange bandwidth the goals below are measured against.
        n_bw = max(args.qubits)
        shard_np = np.zeros(2 ** (n_bw - g), dtype=np.complex64)
        recv_np = np.empty_like(shard_np)
        partner = rank ^ (size >> 1)
        floor = timed(lambda: world.Sendrecv(shard_np, dest=partner, recvbuf=recv_np, source=partner))
        bandwidth = shard_np.nbytes / floor
        del shard_np, recv_np

    stats = {"bytes": 0, "exchange": 0.0, "reductions": 0, "reduce": 0.0, "reorders": 0}
    if g:
        all_reduce = comm.all_reduce
        layout_reorder = sv._Layout.reorder

        def counted_all_reduce(tensor, c_op="avg"):
            start = time.perf_counter()
            all_reduce(tensor, c_op=c_op)
            stats["reduce"] += time.perf_counter() - start
            stats["reductions"] += 1

        def counted_reorder(self, *a):
            stats["reorders"] += 1
            return layout_reorder(self, *a)

        _count_transfers(comm, stats, "exchange")
        comm.all_reduce = counted_all_reduce
        sv._Layout.reorder = counted_reorder
    x = QTensor(np.zeros((1, 1), dtype=np.float32))
    for n in args.qubits:
        baseline = _peak_mib()
        qm = DistributedQEngine(n, grad_switch="adjoint")
        if g:
            qm.set_just_defined(True)
            qm.set_save_op_history_flag(True)
            qm.set_qr_config({"qubit": n, "global_qubit": g})
        layer = _adjoint_layer(DistQnLayerAdjoint, qm, n)
        layer(x)
        jac = layer.jac.to_numpy()
        for key in stats:
            stats[key] = 0
        wall = timed(lambda: layer(x))
        report(case=f"forward + Jacobian, {n} qubits, {4 * n} parameters", n=n, time=wall, jac=jac.ravel().tolist(),
               bandwidth=bandwidth, **{key: value / reps for key, value in stats.items()},
               peak_above_mib=_peak_mib() - baseline, shard_mib=8 * 2 ** (n - g) / MI, n_obs=n + 1)
        del layer, qm


def single(args):
    """The single-process machine: forward + expectation per qubit count."""
    threads = _pin(args.threads)
    import pytorvane.qnn.vqc as vqc

    for n in args.qubits:
        measure = vqc.MeasureAll(obs=_observable(n))

        def forward():
            qm = vqc.QEngine(n)
            qm.set_just_defined(True)
            qm.set_save_op_history_flag(True)
            qm.reset_states(1)
            _circuit(vqc, qm, n)
            return measure(qm)

        value = float(forward().to_numpy().ravel()[0])
        times = []
        for _ in range(3 if args.quick else 5):
            start = time.perf_counter()
            forward()
            times.append(time.perf_counter() - start)
        print(json.dumps({"n": n, "threads": threads, "time": statistics.median(times), "value": value,
                          "peak_mib": _peak_mib()}), flush=True)


def child(args):
    from mpi4py import MPI

    world = MPI.COMM_WORLD
    rank, size = world.Get_rank(), world.Get_size()
    threads = _pin(max(1, len(os.sched_getaffinity(0)) // size), rank)
    import numpy as np

    import pytorvane.distributed.qubits_reorder as package
    import pytorvane.qnn.vqc as vqc
    from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from pytorvane.distributed.qubits_reorder.qswap_one import swap_global_global_q1, swap_local_global_q1
    from pytorvane.distributed.qubits_reorder.utils import exec_states_qr
    from pytorvane.qnn.vqc.sv.common.adjoint_diff import apply_operation
    from pytorvane.tensor import QTensor

    reps = 3 if args.quick else 7
    baseline = _peak_mib()

    def timed(fn):
        times = []
        for _ in range(reps):
            world.Barrier()
            start = time.perf_counter()
            fn()
            world.Barrier()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def report(**row):
        if rank == 0:
            print(json.dumps(dict(row, world=size, threads=threads)), flush=True)

    g = size.bit_length() - 1
    if g:
        comm = qs.get_global_CommController_for_qr()
        n = 24
        L = n - g
        shard_np = (np.random.default_rng(rank).standard_normal((1, 2**L))
                    + 1j * np.random.default_rng(rank + 100).standard_normal((1, 2**L))).astype(np.complex64)
        shard = QTensor(shard_np.reshape([1] + [2] * L))
        shard_bytes = shard_np.nbytes
        recv_np = np.empty_like(shard_np)
        partner = rank ^ (size >> 1)  # across the highest rank bit

        def raw(nbytes, peer):
            view_s, view_r = shard_np.view(np.uint8).ravel()[:nbytes], recv_np.view(np.uint8).ravel()[:nbytes]
            return lambda: world.Sendrecv(view_s, dest=peer, recvbuf=view_r, source=peer)

        # The exchange of the highest global position with local position 0, checked against the raw transfer.
        raw(shard_bytes, partner)()
        bit = (rank >> (g - 1)) & 1
        own, other = shard_np.reshape(-1, 2), recv_np.reshape(-1, 2)
        expected = np.stack([own[:, bit], other[:, bit]] if bit == 0 else [other[:, bit], own[:, bit]], axis=-1)
        got = swap_local_global_q1(comm, shard, L, g, n - 1, 0)
        assert np.array_equal(np.array(got.data).reshape(-1, 2), expected)
        floor = timed(raw(shard_bytes, partner))
        half = timed(raw(shard_bytes // 2, partner))
        exchange = timed(lambda: swap_local_global_q1(comm, shard, L, g, n - 1, 0))
        report(case=f"local-global exchange, {n} qubits c64 ({shard_bytes // MI} MiB shards)", time=exchange,
               floor=floor, half_floor=half, bandwidth=shard_bytes / floor)
        # In place, as the adjoint sweep and the forward's reorders run it: half a shard each way.
        in_place = timed(lambda: swap_local_global_q1(comm, shard, L, g, n - 1, 0, in_place=True))
        report(case=f"local-global exchange in place, {n} qubits c64 ({shard_bytes // 2 // MI} MiB each way, "
                    f"{shard_bytes / 2 / in_place / 1e6:.0f} MB/s; raw Sendrecv of the half "
                    f"{shard_bytes / 2 / half / 1e6:.0f} MB/s)", time=in_place, floor=half)
        if g >= 2:
            ident, swapped = qs.QubitsPermutation(n), qs.QubitsPermutation(n)
            ident.set_new_permutation_from_map(list(range(n)))
            order = list(range(n))
            order[L], order[L + 1] = order[L + 1], order[L]
            swapped.set_new_permutation_from_map(order)
            pair = {1: 2, 2: 1}.get(rank % 4)  # rank bits 0 and 1 trade: ranks ..01 and ..10 swap shards
            peer = rank - (rank % 4) + pair if pair is not None else None
            if peer is not None:
                raw(shard_bytes, peer)()
            got = swap_global_global_q1(comm, shard, ident, swapped, L, g)
            assert peer is None or np.array_equal(np.array(got.data).reshape(1, -1), recv_np)
            floor_gg = timed(raw(shard_bytes, peer) if peer is not None else (lambda: None))
            permutation = timed(lambda: swap_global_global_q1(comm, shard, ident, swapped, L, g))
            report(case=f"global permutation, {n} qubits c64", time=permutation, floor=floor_gg)
        # A gate on the highest global qubit: reorder, the gate on a local qubit, reorder back.
        there = list(range(n))
        there[0], there[n - 1] = there[n - 1], there[0]
        gate = vqc.RX(init_params=0.3, wires=L - 1)
        on_global = timed(lambda: exec_states_qr(n, size, apply_operation(exec_states_qr(n, size, shard, there), gate),
                                                 there))
        local_gate = timed(lambda: apply_operation(shard, gate))
        report(case=f"RX on the highest global qubit, {n} qubits c64", time=on_global, floor=2 * floor,
               local_gate=local_gate)
        report(case="memory after the exchanges", peak_above_mib=_peak_mib() - baseline, shard_mib=shard_bytes / MI)
        del shard, got

    # Forward + expectation, counting reorders, bytes and exchange time.
    stats = {"reorders": 0, "bytes": 0, "seconds": 0.0}
    if g:
        update = package.update_local_states_with_qr

        def counted_update(m, local, **kwargs):
            stats["reorders"] += 1
            update(m, local, **kwargs)

        package.update_local_states_with_qr = counted_update
        _count_transfers(comm, stats, "seconds")
    for n in args.qubits:
        measure = vqc.MeasureAll(obs=_observable(n))

        def forward():
            qm = DistributedQEngine(n)
            qm.set_just_defined(True)
            qm.set_save_op_history_flag(True)
            if g:
                qm.set_qr_config({"qubit": n, "global_qubit": g})
            qm.reset_states(1)
            _circuit(vqc, qm, n)
            return measure(qm)

        value = float(forward().to_numpy().ravel()[0])
        stats.update(reorders=0, bytes=0, seconds=0.0)
        wall = timed(forward)
        report(case=f"forward + <sum Z + X0 X{n - 1}>, {n} qubits", n=n, time=wall, value=value,
               reorders=stats["reorders"] / reps, bytes=stats["bytes"] / reps, exchange_seconds=stats["seconds"] / reps,
               peak_above_mib=_peak_mib() - baseline, shard_mib=8 * 2 ** (n - g) / MI)


def run(cmd, env=None):
    proc = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed\n{proc.stdout}\n{proc.stderr}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--worlds", default="1,2,4")
    parser.add_argument("--qubits", default="22,24")
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--single", action="store_true")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--adjoint", action="store_true")
    args = parser.parse_args()
    args.qubits = [int(q) for q in args.qubits.split(",")]
    if args.child:
        return (child_adjoint if args.adjoint else child)(args)
    if args.single:
        return (single_adjoint if args.adjoint else single)(args)
    if args.adjoint:
        return main_adjoint(args)
    extra = ["--quick"] if args.quick else []
    qubits = ["--qubits", ",".join(map(str, args.qubits))]
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [REPO, os.environ.get("PYTHONPATH")]))}
    reference = _single_reference(qubits + extra, env)
    for n, row in sorted(reference.items()):
        print(f"single-process QEngine, {n} qubits: {row['time'] * 1e3:.1f} ms at {row['threads']} threads, "
              f"peak {row['peak_mib']:.0f} MiB")
    bindir = os.path.dirname(sys.executable)
    env.update(PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    for world in [int(w) for w in args.worlds.split(",")]:
        rows = run([mpirun(), "-n", str(world), sys.executable, __file__, "--child"]
                   + qubits + extra, env)
        bandwidth = None
        for row in rows:
            if "time" not in row:
                print(f"[{world} ranks] {row['case']}: peak above baseline {row['peak_above_mib']:.0f} MiB "
                      f"(3 shards + 32 MiB = {3 * row['shard_mib'] + 32:.0f})")
                continue
            head = f"[{world} ranks x {row['threads']} threads] {row['case']}: {row['time'] * 1e3:.1f} ms"
            if "floor" in row and "local_gate" not in row:
                bandwidth = row.get("bandwidth", bandwidth)
                line = f"{head}, floor {row['floor'] * 1e3:.1f} ms, ratio {row['time'] / row['floor']:.2f}"
                if "half_floor" in row:
                    line += f" (against half a shard {row['time'] / row['half_floor']:.2f}; " \
                            f"{row['bandwidth'] / 1e9:.2f} GB/s)"
                print(line)
            elif "local_gate" in row:
                goal = row["floor"] + 1.2 * row["local_gate"]
                print(f"{head}, two exchanges {row['floor'] * 1e3:.1f} ms + local gate {row['local_gate'] * 1e3:.1f} ms, "
                      f"ratio against floor + 1.2 x gate {row['time'] / goal:.2f}")
            else:
                ref = reference[row["n"]]
                assert abs(row["value"] - ref["value"]) < 1e-3 * max(1.0, abs(ref["value"])), (row, ref)
                goal = ref["time"] * (1.1 if world == 1 else 1.2)
                if world > 1 and bandwidth:
                    goal += 1.2 * row["bytes"] / bandwidth
                print(f"{head}, single-process {ref['time'] * 1e3:.1f} ms, ratio against goal base "
                      f"{row['time'] / goal:.2f}; reorders {row['reorders']:.0f} ({row['reorders'] / 4:.2f} per layer), "
                      f"{row['bytes'] / MI:.0f} MiB exchanged, {100 * row['exchange_seconds'] / row['time']:.0f}% in "
                      f"exchanges; peak above baseline {row['peak_above_mib']:.0f} MiB "
                      f"(3 shards + 32 MiB = {3 * row['shard_mib'] + 32:.0f}; single-process {ref['peak_mib']:.0f})")


def _single_reference(args, env):
    """The single-process peer's better row of 1 thread and the core count, per qubit count."""
    reference = {}
    for threads in sorted({1, len(os.sched_getaffinity(0))}):
        for row in run([sys.executable, __file__, "--single", "--threads", str(threads)] + args, env):
            best = reference.get(row["n"])
            if best is None or row["time"] < best["time"]:
                reference[row["n"]] = row
    return reference


def main_adjoint(args):
    import numpy as np

    extra = ["--quick", "--adjoint"] if args.quick else ["--adjoint"]
    qubits = ["--qubits", ",".join(map(str, args.qubits))]
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [REPO, os.environ.get("PYTHONPATH")]))}
    reference = _single_reference(qubits + extra, env)
    for n, row in sorted(reference.items()):
        print(f"single-process QnLayerAdjoint, {n} qubits: {row['time'] * 1e3:.1f} ms at {row['threads']} threads, "
              f"peak above baseline {row['peak_mib']:.0f} MiB")
    bindir = os.path.dirname(sys.executable)
    env.update(PYTORVANE_USE_MPI="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    for world in [int(w) for w in args.worlds.split(",")]:
        rows = run([mpirun(), "-n", str(world), sys.executable, __file__, "--child"]
                   + qubits + extra, env)
        for row in rows:
            head = f"[{world} ranks x {row['threads']} threads] {row['case']}"
            if "variants" in row:
                floor = row["allreduce"] + row["copy"]
                for name, t in row["variants"].items():
                    print(f"{head}, {name}: {t * 1e3:.2f} ms, ratio against Allreduce {row['allreduce'] * 1e3:.3f} ms "
                          f"+ copy of the bras {row['copy'] * 1e3:.2f} ms: {t / floor:.2f}")
                continue
            ref = reference[row["n"]]
            np.testing.assert_allclose(row["jac"], ref["jac"], atol=1e-3)
            goal = ref["time"] * (1.1 if world == 1 else 1.2) + row["reduce"]
            if row["bandwidth"]:
                goal += 1.2 * row["bytes"] / row["bandwidth"]
            memory_goal = (row["n_obs"] + 3) * row["shard_mib"] + 32
            print(f"{head}: {row['time'] * 1e3:.1f} ms, single-process {ref['time'] * 1e3:.1f} ms, ratio against "
                  f"goal {row['time'] / goal:.2f}; {row['bytes'] / MI:.0f} MiB exchanged, "
                  f"{100 * row['exchange'] / row['time']:.0f}% in exchanges, {row['reorders']:.0f} reorders in the "
                  f"sweep, {row['reductions']:.0f} all-reduces ({row['reduce'] * 1e3:.1f} ms); peak above baseline "
                  f"{row['peak_above_mib']:.0f} MiB (goal {memory_goal:.0f}; single-process {ref['peak_mib']:.0f})")


if __name__ == "__main__":
    main()
