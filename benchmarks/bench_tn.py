"""The tensor-network machine against quimb (paths from cotengra's greedy
optimiser) and against our own state-vector machine.

    python benchmarks/bench_tn.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is ours over the peer's better time. JAX/XLA at
one thread gets XLA_FLAGS="--xla_cpu_multi_thread_eigen=false
intra_op_parallelism_threads=1"; quimb gets OMP_NUM_THREADS and
NUMBA_NUM_THREADS set to the process's CPU count.

The circuit is a brickwork: per layer an RY on every wire with the input's
angle theta[b, layer, wire], then CZ on the pairs (w, w + 1) from w = layer % 2.
Both sides compute in complex64 from the same angles, and every builder checks
its first result against a numpy oracle (each term contracted on its backward
light cone) before anything is timed. Cases and goals (ratio):
  * <Z_25> on 50 qubits, depth 4, batch 16, compiled, against quimb's
    Circuit.local_expectation for the 16 samples (<= 0.5);
  * sum_i <Z_i Z_i+1> (49 terms) on that circuit against local_expectation
    over the 49 terms (<= 0.5); forward+backward (the angles' gradient)
    against our forward (<= 3);
  * the sum on 24 qubits, batch 4, against the state-vector machine QEngine
    with MeasureAll (<= 0.1);
  * <Z_30> on 60 qubits, depth 6, through the matrix-product-state path at
    bond 32 against quimb's CircuitMPS at the same maximum bond (<= 1.0).
quimb's circuits are built once before timing (its per-circuit caches of the
simplified networks stay warm); ours rebuild from the angles on every call.
After the table: our compilation time per case (goal <= 20 s at 50 qubits),
each side's truncation error against the exact light cone, and each process's
peak resident memory, split into the peak after its libraries' imports and
what it added above that (goal at 50 qubits: <= 1 GiB and <= quimb's).
--quick runs the same cases on smaller circuits. Each row runs alone with
--filter and a text of its name ("<Z25>", "sum ZZ 50q", "fwd+bwd", "24q", "mps").
"""

import json
import os
import sys
import tempfile

import numpy as np

from _harness import QUICK, Case, main

NOTES = "TN_BENCH_NOTES"  # the file the child processes append their notes to
XLA_ONE_THREAD = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
TOL = 1e-5  # complex64

# (qubits, depth, batch) of each circuit
WIDE = (20, 4, 4) if QUICK else (50, 4, 16)
SMALL = (12, 4, 2) if QUICK else (24, 4, 4)
MPS = (20, 4, 2) if QUICK else (60, 6, 4)
MAX_BOND = 8 if QUICK else 32


def _set_threads():
    """Thread settings from the process's CPU set, before any library is imported."""
    k = len(os.sched_getaffinity(0))
    os.environ["OMP_NUM_THREADS"] = os.environ["NUMBA_NUM_THREADS"] = str(k)
    if k == 1:
        os.environ["XLA_FLAGS"] = XLA_ONE_THREAD


def _lib():
    """The library this child process times (the harness passes it as --lib)."""
    return sys.argv[sys.argv.index("--lib") + 1] if "--lib" in sys.argv else "?"


def _note(**fields):
    lib, path = _lib(), os.environ.get(NOTES)
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(dict(lib=lib, threads=len(os.sched_getaffinity(0)), **fields)) + "\n")


_PEAK_NOTED = []


def _note_peak_at_exit(case, *libraries):
    """The process's peak resident memory, written when it ends (all its cases
    timed), and its baseline: the peak once ``libraries`` are imported (and
    JAX's CPU client started, when JAX is one of them), before anything is
    built."""
    if _PEAK_NOTED:
        return
    _PEAK_NOTED.append(case)
    import atexit
    import importlib
    import resource

    for name in libraries:
        importlib.import_module(name)
    if "jax" in libraries:
        import jax

        jax.devices()
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    atexit.register(lambda: _note(peak_mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                                  baseline_mib=baseline, ran=case))


def angles(n, depth, batch, seed=7):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, (batch, depth, n)).astype(np.float32)


def zz_terms(n):
    return [(w, w + 1) for w in range(n - 1)]


# ---- the numpy oracle: each Z-string on its backward light cone ---------------------------------


def light_cone(n, depth, wires):
    gates = []
    for layer in range(depth):
        gates += [("ry", (w,), layer) for w in range(n)]
        gates += [("cz", (w, w + 1), layer) for w in range(layer % 2, n - 1, 2)]
    cone, kept = set(wires), []
    for gate in reversed(gates):
        if cone.intersection(gate[1]):
            kept.append(gate)
            cone.update(gate[1])
    return sorted(cone), kept[::-1]


def oracle(theta, terms):
    """[batch, terms]: <prod_{w in term} Z_w> of the brickwork, in complex128."""
    batch, depth, n = theta.shape
    out = np.empty((batch, len(terms)))
    for k, wires in enumerate(terms):
        cone, kept = light_cone(n, depth, wires)
        local = {w: i + 1 for i, w in enumerate(cone)}  # axis 0 is the batch
        psi = np.zeros((batch,) + (2,) * len(cone), np.complex128)
        psi[(slice(None),) + (0,) * len(cone)] = 1
        for name, gw, layer in kept:
            if name == "ry":
                a = local[gw[0]]
                half = theta[:, layer, gw[0]].astype(np.float64) / 2
                shape = (batch,) + (1,) * (len(cone) - 1)
                c, s = np.cos(half).reshape(shape), np.sin(half).reshape(shape)
                a0, a1 = np.take(psi, 0, axis=a), np.take(psi, 1, axis=a)
                psi = np.stack([c * a0 - s * a1, s * a0 + c * a1], axis=a)
            else:
                idx = [slice(None)] * psi.ndim
                idx[local[gw[0]]] = idx[local[gw[1]]] = 1
                psi[tuple(idx)] *= -1
        p = np.abs(psi) ** 2
        for w in wires:
            sign = np.array([1.0, -1.0]).reshape([2 if i == local[w] else 1 for i in range(psi.ndim)])
            p = p * sign
        out[:, k] = p.reshape(batch, -1).sum(axis=1)
    return out


def check(got, want, what, atol=TOL):
    err = float(np.max(np.abs(np.asarray(got, np.float64) - want)))
    if not err <= atol:
        raise AssertionError(f"{what}: differs from the light-cone oracle by {err:.3g}")
    return err


# ---- ours ---------------------------------------------------------------------------------------


def _observable(terms):
    return {" ".join(f"Z{w}" for w in t): 1.0 for t in terms}


def _circuit(qm, gates, theta, n, depth):
    ry, cz = gates
    for layer in range(depth):
        for w in range(n):
            ry[w](params=theta[..., layer, w], q_machine=qm)
        for w in range(layer % 2, n - 1, 2):
            cz[w](q_machine=qm)


def _gates(n):
    from pytorvane.qnn.vqc.sv.torch import CZ, RY

    return [RY(wires=w) for w in range(n)], [CZ(wires=[w, w + 1]) for w in range(n - 1)]


def _tn_model(n, depth, batch, terms, use_mps=False):
    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.qnn.vqc.tn.torch.qgateop import TNQEngine, TNQModule
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    class Brickwork(TNQModule):
        def __init__(self):
            super().__init__()
            self.qm = TNQEngine(n, use_mps=use_mps)
            if use_mps:
                self.qm.mps_max_bond = MAX_BOND
            self.gates = _gates(n)
            self.measure = MeasureAll([_observable(terms)])

        def forward(self, theta):
            self.qm.reset_states(batch)
            _circuit(self.qm, self.gates, theta, n, depth)
            return self.measure(self.qm)

    return Brickwork()


def ours(size, terms_of, backward=False, use_mps=False, case=""):
    """Our compiled tensor-network forward (and backward) on the brickwork."""
    _set_threads()
    _note_peak_at_exit(case, "torch", "jax", "pytorvane")
    import time

    import torch

    n, depth, batch = size
    terms = terms_of(n)
    theta_np = angles(n, depth, batch)
    model = _tn_model(n, depth, batch, terms, use_mps)
    theta = torch.from_numpy(theta_np)
    t0 = time.perf_counter()
    with torch.no_grad():
        out = model(theta).numpy()
    compile_s = time.perf_counter() - t0
    want = oracle(theta_np, terms).sum(axis=1, keepdims=True)
    err = check(out, want, "our tensor-network forward", atol=TOL * len(terms) if not use_mps else 1e-4)
    if not backward:
        _note(case=case, compile_s=compile_s, error=err)

        def forward():
            with torch.no_grad():
                return model(theta)

        return forward
    theta.requires_grad_(True)
    t0 = time.perf_counter()
    model(theta).sum().backward()  # compiles the forward keeping its VJP, and the backward
    _note(case=case, compile_s=time.perf_counter() - t0, error=err)
    grad = theta.grad.numpy().astype(np.float64)
    eps, rng = 1e-3, np.random.default_rng(3)
    for _ in range(4):  # central differences of the oracle on a few angles
        b, l, w = rng.integers(batch), rng.integers(depth), rng.integers(n)
        plus, minus = theta_np.astype(np.float64), theta_np.astype(np.float64)
        plus[b, l, w] += eps
        minus[b, l, w] -= eps
        fd = (oracle(plus, terms)[b].sum() - oracle(minus, terms)[b].sum()) / (2 * eps)
        if not abs(grad[b, l, w] - fd) <= 1e-3:
            raise AssertionError(f"gradient of angle {(b, l, w)}: {grad[b, l, w]} against {fd} by differences")

    def step():
        theta.grad = None
        model(theta).sum().backward()

    return step


def qengine(size, terms_of):
    """The state-vector machine QEngine with MeasureAll on the same batch."""
    _set_threads()
    _note_peak_at_exit("sv", "torch", "pytorvane")
    import torch

    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    from pytorvane.qnn.vqc.tn.torch.qreadout import MeasureAll

    n, depth, batch = size
    terms = terms_of(n)
    theta_np = angles(n, depth, batch)
    theta = torch.from_numpy(theta_np)
    qm, gates, measure = QEngine(n), _gates(n), MeasureAll([_observable(terms)])

    def forward():
        with torch.no_grad():
            qm.reset_states(batch)
            _circuit(qm, gates, theta, n, depth)
            return measure(qm)

    err = check(forward().numpy(), oracle(theta_np, terms).sum(axis=1, keepdims=True), "QEngine")
    _note(case="sv", error=err)
    return forward


# ---- quimb --------------------------------------------------------------------------------------


def _quimb_circuit(qtn, cls, theta, **opts):
    depth, n = theta.shape
    c = cls(n, dtype="complex64", psi0_dtype="complex64", **opts)
    for layer in range(depth):
        for w in range(n):
            c.apply_gate("RY", float(theta[layer, w]), w)
        for w in range(layer % 2, n - 1, 2):
            c.apply_gate("CZ", w, w + 1)
    return c


def _z_string(qu, k):
    z = qu.pauli("Z").astype(np.complex64)
    g = z
    for _ in range(k - 1):
        g = np.kron(g, z)
    return np.asarray(g, np.complex64)


def quimb_local(size, terms_of, case=""):
    """quimb's Circuit.local_expectation for each term and sample, paths from
    cotengra's greedy optimiser, cached across calls."""
    _set_threads()
    _note_peak_at_exit(case, "quimb", "quimb.tensor", "cotengra")
    import cotengra as ctg
    import quimb as qu
    import quimb.tensor as qtn

    n, depth, batch = size
    terms = terms_of(n)
    theta = angles(n, depth, batch)
    opt = ctg.ReusableHyperOptimizer(methods=["greedy"], max_repeats=16, parallel=False)
    circuits = [_quimb_circuit(qtn, qtn.Circuit, theta[b]) for b in range(batch)]
    ops = {len(t): _z_string(qu, len(t)) for t in terms}

    def run():
        return np.array([[sum(c.local_expectation(ops[len(t)], t, optimize=opt, dtype="complex64") for t in terms)]
                         for c in circuits]).real

    check(run(), oracle(theta, terms).sum(axis=1, keepdims=True), "quimb", atol=TOL * len(terms))
    return run


def quimb_mps(size, terms_of):
    """quimb's CircuitMPS at the same maximum bond: the gates applied to a
    fresh MPS per sample, then the term's expectation."""
    _set_threads()
    _note_peak_at_exit("mps", "quimb", "quimb.tensor", "cotengra")
    import quimb as qu
    import quimb.tensor as qtn

    n, depth, batch = size
    terms = terms_of(n)
    theta = angles(n, depth, batch)
    ops = {len(t): _z_string(qu, len(t)) for t in terms}

    def run():
        out = []
        for b in range(batch):
            c = _quimb_circuit(qtn, qtn.CircuitMPS, theta[b], max_bond=MAX_BOND)
            out.append([sum(c.local_expectation(ops[len(t)], t) for t in terms)])
        return np.array(out).real

    err = check(run(), oracle(theta, terms).sum(axis=1, keepdims=True), "quimb CircuitMPS", atol=1e-4)
    _note(case="mps", error=err)
    return run


def z_mid(n):
    return [(n // 2,)]


def cases():
    n, d, b = WIDE
    m, md, mb = MPS
    s = SMALL
    one = f"<Z{n // 2}> {n}q d{d} B{b}"
    zz = f"sum ZZ {n}q d{d} B{b}"
    grad = f"sum ZZ fwd+bwd {n}q d{d} B{b}"  # no row's name holds another's: --filter picks any one alone
    small = f"sum ZZ {s[0]}q d{s[1]} B{s[2]}"
    mps = f"<Z{m // 2}> mps {m}q d{md} bond{MAX_BOND} B{mb}"
    return [
        Case(one, pytorvane=(ours, WIDE, z_mid, False, False, one), quimb=(quimb_local, WIDE, z_mid, one)),
        Case(zz, pytorvane=(ours, WIDE, zz_terms, False, False, zz), quimb=(quimb_local, WIDE, zz_terms, zz)),
        Case(grad, pytorvane=(ours, WIDE, zz_terms, True, False, grad),
             **{"tn-fwd": (ours, WIDE, zz_terms, False, False, zz + " (fwd)")}),
        Case(small, pytorvane=(ours, SMALL, zz_terms, False, False, small), qengine=(qengine, SMALL, zz_terms)),
        Case(mps, pytorvane=(ours, MPS, z_mid, False, True, mps), quimb=(quimb_mps, MPS, z_mid)),
    ]


def print_notes(path):
    with open(path) as f:
        notes = [json.loads(line) for line in f if line.strip()]
    for r in notes:
        if "compile_s" in r:
            print(f"compile  {r['lib']:10s} {r['case']:32s} @{r['threads']}: {r['compile_s']:.2f}s  (|error| {r['error']:.1e})")
    for r in notes:
        if "compile_s" not in r and "error" in r:
            print(f"error    {r['lib']} {r['case']} @{r['threads']}: |value - exact light cone| {r['error']:.1e}")
    for r in notes:
        if "peak_mib" in r:
            print(f"peak RSS {r['lib']:10s} @{r['threads']}: {r['peak_mib']:.0f} MiB = {r['baseline_mib']:.0f} MiB "
                  f"after its imports + {r['peak_mib'] - r['baseline_mib']:.0f} MiB above "
                  f"(process that began with {r['ran']})")


if __name__ == "__main__":
    with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
        os.environ[NOTES] = f.name
    try:
        main(cases)
        print_notes(os.environ[NOTES])
    finally:
        os.unlink(os.environ[NOTES])
