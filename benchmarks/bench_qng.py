"""One quantum natural-gradient step against one plain forward + backward.

    python benchmarks/bench_qng.py [--quick] [--threads 1,8] [--wires 10] [--layers 4]

The circuit: a hardware-efficient ansatz of L layers, each an RY and an RZ
gate (a trainable parameter of its own) on every wire and a ring of CNOTs,
then <Z0>; n = 10, L = 4 gives 80 parameters, complex64, one batch row.

Rows, per thread count (each in a process of its own, pinned like the
harness's children): the plain forward + backward of the circuit, one
``QNG.step`` of it and their ratio (target: <= 10), one ``QNSPSAOptimizer.step``
of the same circuit (its 80 angles passed as the model's argument; defaults,
blocking on: 14 recordings and 8 tape runs) with its ratio and the time of its
tape runs (``execute``), then the split of the
step: the forward the step runs, the metric blocks (state preparation and
measurement of every layer, covariances), the reduction onto the parameters
(Jacobian by backward passes, J^T G J), the host solve, and the rest
(backward of the output, gathering and scattering the gradients, the SGD
update). The peer is our own forward + backward: the step's cost is stated in
circuit evaluations, which is what a user weighs against plain gradients.
"""

import argparse
import json
import os
import subprocess
import sys
import time

from _harness import idlest_cpus, time_callable


def build(n, layers):
    import numpy as np

    import pytorvane.qnn.vqc as vqc
    from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule, wrapper_calculate_qng

    class Ansatz(QModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(n)
            self.rotations = []
            rng = np.random.default_rng(0)
            for layer in range(layers):
                for w in range(n):
                    for kind in ("RY", "RZ"):
                        gate = getattr(vqc, kind)(has_params=True, trainable=True, wires=w,
                                                  init_params=rng.uniform(0, 2 * np.pi, size=(1, 1)))
                        setattr(self, f"{kind.lower()}_{layer}_{w}", gate)
                        self.rotations.append(gate)
            self.measure = MeasureAll({"Z0": 1.0})

        def run(self):
            self.qm.reset_states(1)
            it = iter(self.rotations)
            for _ in range(layers):
                for _ in range(n):
                    next(it)(q_machine=self.qm)
                    next(it)(q_machine=self.qm)
                for w in range(n):
                    vqc.cnot(self.qm, [w, (w + 1) % n])
            return self.measure(q_machine=self.qm)

        @wrapper_calculate_qng
        def forward(self, x):
            return self.run()

    return Ansatz()


def build_spsa(n, layers):
    """The same circuit taking its angles as the argument of ``forward``, as QN-SPSA trains them."""
    import numpy as np

    import pytorvane.qnn.vqc as vqc
    from pytorvane.qnn.vqc import MeasureAll, QEngine
    from pytorvane.nn.module import Module
    from pytorvane.tensor import QTensor

    class Ansatz(Module):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(n)
            self.measure = MeasureAll({"Z0": 1.0})

        def forward(self, w):
            qm = self.qm
            qm.reset_states(1)
            k = 0
            for _ in range(layers):
                for q in range(n):
                    vqc.RY(wires=q)(params=w[k], q_machine=qm)
                    vqc.RZ(wires=q)(params=w[k + 1], q_machine=qm)
                    k += 2
                for q in range(n):
                    vqc.CNOT(wires=[q, (q + 1) % n])(q_machine=qm)
            return self.measure(qm)

    values = np.random.default_rng(0).uniform(0, 2 * np.pi, 2 * n * layers).astype(np.float32)
    return Ansatz(), QTensor(values, requires_grad=True)


class Split:
    """Accumulated seconds of the step's stages, by wrapping the functions of
    the optimizer module that carry them."""

    def __init__(self, qng_module, model):
        self.seconds = {}
        self.calls = 0
        wrap = self.wrap
        wrap(qng_module, "processing_fn", "metric blocks")
        wrap(qng_module._LayerStates, "probabilities", "metric blocks")
        wrap(qng_module, "create_map_for_metric_tensor_reduce", "reduction")
        wrap(qng_module, "_calculate_metric_tensor", "metric + reduction")
        wrap(qng_module.np.linalg, "solve", "solve")
        wrap(model, "forward", "forward")

    def wrap(self, owner, name, label):
        inner = getattr(owner, name)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return inner(*args, **kwargs)
            finally:
                self.seconds[label] = self.seconds.get(label, 0.0) + time.perf_counter() - t0

        setattr(owner, name, timed)


def child(args):
    os.sched_setaffinity(0, [int(c) for c in args.cpus.split(",")])
    import numpy as np

    from pytorvane.qnn.vqc import QNG
    from pytorvane.qnn.vqc.sv.native import qng as qng_module

    model = build(args.wires, args.layers)

    def forward_backward():
        for p in model.parameters():
            p.zero_grad()
        model.run().backward()

    opt = QNG(model, 0.01)

    def step():
        opt.zero_grad()
        opt.step(None)

    plain, _ = time_callable(forward_backward, args.quick)
    full, _ = time_callable(step, args.quick)
    spsa, spsa_runs = spsa_step_times(args)
    split = Split(qng_module, model)
    repeats = 3 if args.quick else 10
    t0 = time.perf_counter()
    for _ in range(repeats):
        step()
    total = (time.perf_counter() - t0) / repeats
    parts = {k: v / repeats for k, v in split.seconds.items()}
    parts["reduction"] = parts.get("reduction", 0.0)
    parts["metric blocks"] = parts["metric + reduction"] - parts["reduction"]
    rest = total - parts["forward"] - parts["metric + reduction"] - parts["solve"]
    print(json.dumps({
        "threads": len(os.sched_getaffinity(0)), "params": len(model.parameters()), "plain": plain, "step": full,
        "forward": parts["forward"], "blocks": parts["metric blocks"], "reduction": parts["reduction"],
        "solve": parts["solve"], "rest": rest, "spsa": spsa, "spsa_runs": spsa_runs, "numpy": np.__version__,
    }), flush=True)


def spsa_step_times(args):
    """One QN-SPSA step (median seconds) and the part of it spent running its tapes."""
    from pytorvane.qnn.vqc.sv.native.qnspsa import QNSPSAOptimizer

    model, w = build_spsa(args.wires, args.layers)
    opt = QNSPSAOptimizer(seed=0)
    step, _ = time_callable(lambda: opt.step(model, w), args.quick)
    runs = {"seconds": 0.0}
    execute = QNSPSAOptimizer.execute

    def timed(tape, qm):
        t0 = time.perf_counter()
        try:
            return execute(tape, qm)
        finally:
            runs["seconds"] += time.perf_counter() - t0

    QNSPSAOptimizer.execute = staticmethod(timed)
    repeats = 3 if args.quick else 10
    for _ in range(repeats):
        opt.step(model, w)
    QNSPSAOptimizer.execute = staticmethod(execute)
    return step, runs["seconds"] / repeats


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    parser.add_argument("--wires", type=int, default=10)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--cpus", default="")
    args = parser.parse_args()
    if args.child:
        return child(args)
    print(f"QNG and QN-SPSA steps, hardware-efficient ansatz, {args.wires} wires, {args.layers} layers, complex64")
    print(f"{'threads':>7} {'params':>6} {'fwd+bwd':>9} {'QNG step':>9} {'ratio':>6} | {'forward':>8} "
          f"{'blocks':>8} {'reduction':>9} {'solve':>8} {'rest':>8} | {'QN-SPSA':>9} {'ratio':>6} {'tape runs':>9}")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    for k in [int(t) for t in args.threads.split(",")]:
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--cpus", ",".join(map(str, idlest_cpus(k))),
               "--wires", str(args.wires), "--layers", str(args.layers)] + (["--quick"] if args.quick else [])
        out = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if out.returncode != 0:
            print(out.stderr)
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        ms = {key: r[key] * 1e3 for key in ("plain", "step", "forward", "blocks", "reduction", "solve", "rest", "spsa",
                                            "spsa_runs")}
        print(f"{r['threads']:>7} {r['params']:>6} {ms['plain']:>7.2f}ms {ms['step']:>7.2f}ms "
              f"{r['step'] / r['plain']:>5.1f}x | {ms['forward']:>6.2f}ms {ms['blocks']:>6.2f}ms "
              f"{ms['reduction']:>7.2f}ms {ms['solve']:>6.2f}ms {ms['rest']:>6.2f}ms | {ms['spsa']:>7.2f}ms "
              f"{r['spsa'] / r['plain']:>5.1f}x {ms['spsa_runs']:>7.2f}ms")


if __name__ == "__main__":
    main()
