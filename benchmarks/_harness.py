"""Shared benchmark harness: every library in a process of its own, at one
thread and at the machine's core count, each with its default thread settings.

A benchmark script lists cases and hands them to ``main``::

    from _harness import Case, main

    def pv_exp(n):                      # builds what one library times
        import pytorvane.tensor as tv
        x = tv.QTensor(data(n))
        return lambda: tv.exp(x)        # the statement timed

    def torch_exp(n):
        import torch
        x = torch.from_numpy(data(n))
        return lambda: torch.exp(x)

    def cases():
        return [Case("exp [16,16]", pytorvane=(pv_exp, 16), torch=(torch_exp, 16))]

    if __name__ == "__main__":
        main(cases)

``op_case`` writes the common kind of case (one expression on random inputs)
in one line; see its docstring.

A case has a name and one builder per library: a function (or a tuple of a
function and its arguments) that imports its library, makes the data and
returns the zero-argument callable to time. ``pytorvane`` is ours; every
other library (torch, numpy, a simulator of the ``bench`` extra) is a peer,
and a case with several peers gets a row for each. A script imports only numpy and this
module at its top: each library is imported inside its builders, so that the
process timing one library never loads the other.

For every thread count (1 and the core count) and library, one child process
is started. Before anything else it pins itself to that many CPUs (the least
busy ones) and only then imports the library, whose threads follow from that
affinity: no environment variable picks a thread count for either side. A
child that does not time numpy itself runs numpy's BLAS threads without
their spin after a product (a builder's reference would otherwise keep them
spinning on the cores being timed). It
then times each case: warm-up, an inner loop calibrated to a target duration,
and the median and minimum per call over several repetitions.

Before any timing, the driver runs each case's `check` (``op_case`` writes
one that compares the two results): both libraries are imported there, in
the driver's process, and the row shows the largest relative difference of
their outputs and gradients ("rel.err").

The table gives the medians, the ratio pytorvane/peer of each thread count to
the peer's better median of the two (below 1: pytorvane faster), and the
spread (worst median/minimum of the row: large values mean a noisy row). A
case with several forms (``Case(forms=...)``) times each side in every form
it has and takes its better one; a line per form under the row gives its times.
"""

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time

OURS = "pytorvane"

# A quick pass (--quick, which the driver hands to its children too): a script may build smaller cases.
QUICK = "--quick" in sys.argv[1:]


class Case:
    """`check`, when given, returns the largest relative difference between
    the libraries' results (outputs and gradients); the driver runs it in its
    own process before timing and prints it on the row.

    `forms`, when given, names the ways each side may run the case (e.g. two
    forms of an optimizer): every builder then takes the form as its last
    argument, each form is timed, each side's time is that of its better form,
    and the table shows every form's times under the row. A builder returns
    None for a form its side does not have (say, a peer's second way to write
    the code timed): that side is not timed in it."""

    def __init__(self, name, check=None, forms=None, **builders):
        if OURS not in builders or len(builders) < 2:
            raise ValueError(f"a case has a {OURS} builder and a peer builder, got {sorted(builders)}")
        self.name = name
        self.check = check
        self.forms = tuple(forms) if forms else (None,)
        self.builders = builders
        self.peers = [lib for lib in builders if lib != OURS]  # one row each, in this order
        self.peer = self.peers[0]

    def build(self, lib, form=None):
        """The callable of `lib` in `form` (default: the first form)."""
        b = self.builders[lib]
        fn, args = (b[0], b[1:]) if isinstance(b, tuple) else (b, ())
        if self.forms != (None,):
            args += (form if form is not None else self.forms[0],)
        return fn(*args)


def array(shape, dtype="float32", seed=0):
    """Standard normal values (complex: both parts) as a numpy array."""
    import numpy as np

    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        a = a + 1j * rng.standard_normal(shape)
    return a.astype(dtype)


def _inputs(shapes, dtype):
    return [array(s, dtype, seed=i + 1) for i, s in enumerate(shapes)]


def core_call(fn, shapes, dtype="float32", requires_grad=False):
    """Builder: fn(ad, *core tensors) on random inputs of `shapes`
    (ad: the core's operations, torvane.autograd)."""
    from pytorvane import _core

    ts = [_core.Tensor(a) for a in _inputs(shapes, dtype)]
    for t in ts:
        t.requires_grad = requires_grad
    ad = _core.torvane.autograd
    return lambda: fn(ad, *ts)


def qtensor_call(fn, shapes, dtype="float32", requires_grad=False):
    """Builder: fn(tv, *QTensors) (tv: pytorvane.tensor, the user-level API)."""
    import pytorvane.tensor as tv

    ts = [tv.QTensor(a, requires_grad=requires_grad) for a in _inputs(shapes, dtype)]
    return lambda: fn(tv, *ts)


def torch_call(fn, shapes, dtype="float32", requires_grad=False):
    """Builder: fn(torch, *torch tensors)."""
    import torch

    ts = [torch.from_numpy(a).requires_grad_(requires_grad) for a in _inputs(shapes, dtype)]
    return lambda: fn(torch, *ts)


def numpy_call(fn, shapes, dtype="float32", requires_grad=False):
    """Builder: fn(np, *arrays)."""
    import numpy as np

    ts = _inputs(shapes, dtype)
    return lambda: fn(np, *ts)


def op_case(name, shapes, ours, theirs, dtype="float32", requires_grad=False, api="core", peer="torch"):
    """A case timing one expression on random inputs on each side: ours(ad or
    tv, *tensors) against theirs(torch or np, *tensors); api "core" passes the
    core's operations and core tensors, "tensor" the user-level API and QTensors.
    The two results are compared before timing."""
    mine = {"core": core_call, "tensor": qtensor_call}[api]
    other = {"torch": torch_call, "numpy": numpy_call}[peer]
    mine_args, other_args = (mine, ours, shapes, dtype, requires_grad), (other, theirs, shapes, dtype, requires_grad)

    def check():
        return max_rel_diff(_call(mine_args)(), _call(other_args)())

    return Case(name, check=check, **{OURS: mine_args, peer: other_args})


def _call(builder):
    return builder[0](*builder[1:])


def as_numpy(value):
    """A result of either library (a tensor, a QTensor, an array, a list or tuple of them) as numpy arrays."""
    import numpy as np

    if isinstance(value, (list, tuple)):
        return [a for v in value for a in as_numpy(v)]
    if type(value).__module__.startswith("torch"):
        return [value.detach().numpy()]
    if hasattr(value, "to_numpy"):  # QTensor
        return [value.to_numpy()]
    if hasattr(value, "data") and hasattr(value.data, "to_numpy"):
        return [value.data.to_numpy()]
    return [np.asarray(value)]


def max_rel_diff(ours, theirs):
    """Largest |a - b| / max|b| over paired results, in float64 (complex128
    for complex results); nan when a difference is not a number."""
    import numpy as np

    a, b = as_numpy(ours), as_numpy(theirs)
    if len(a) != len(b):
        raise ValueError(f"{len(a)} results against {len(b)}")
    worst = 0.0
    for x, y in zip(a, b):
        x, y = np.asarray(x), np.asarray(y)
        if x.shape != y.shape:
            raise ValueError(f"shape {x.shape} against {y.shape}")
        kind = np.complex128 if np.iscomplexobj(x) or np.iscomplexobj(y) else np.float64
        x, y = x.reshape(-1), y.reshape(-1)
        scale = diff = 0.0
        # Blocks of a million elements: a large result's wide copies stay small.
        for start in range(0, x.size, 1 << 20):
            xs, ys = x[start:start + (1 << 20)].astype(kind), y[start:start + (1 << 20)].astype(kind)
            scale = max(scale, float(np.abs(ys).max(initial=0.0)))
            block = float(np.abs(xs - ys).max(initial=0.0))
            if block != block:
                return float("nan")
            diff = max(diff, block)
        worst = max(worst, diff / max(scale, 1e-30))
    return worst


# ---- what a script needs of the machine ---------------------------------------------------------

# Exit status of a script that cannot run here: make bench reports it as skipped and goes on.
CANNOT_RUN = 77


def cannot_run(reason):
    """Ends the script with status CANNOT_RUN after saying why."""
    print(f"{os.path.basename(sys.argv[0])} cannot run here: {reason}", flush=True)
    sys.exit(CANNOT_RUN)


def mpirun():
    """The MPI launcher beside the interpreter (the mpich wheel of requirements-dev.txt), which the
    multi-process benchmarks start their jobs with; without it the script cannot run here."""
    path = os.path.join(os.path.dirname(sys.executable), "mpirun")
    if not os.access(path, os.X_OK):
        cannot_run(f"it starts its jobs with {path}, which is missing (the mpich wheel of requirements-dev.txt)")
    return path


# ---- timing (runs in the child) ----------------------------------------------------------------


def time_callable(fn, quick, clock=time.perf_counter):
    """(median, minimum) seconds per call of fn over several calibrated repetitions.

    A quick pass takes three repetitions, and a call already longer than the
    target in the warm-up is timed one call per repetition without a
    calibration pass: a slow case costs four calls, not seven."""
    target, repeats, warmup = (0.02, 3, 0.05) if quick else (0.1, 9, 0.2)
    end = clock() + warmup
    t0 = clock()
    fn()
    first = clock() - t0
    while clock() < end:
        fn()
    number, elapsed = 1, first
    while not (quick and first >= target):
        t0 = clock()
        for _ in range(number):
            fn()
        elapsed = clock() - t0
        if elapsed >= target / 4 or number >= 1 << 22:
            break
        number *= 4
    number = max(1, round(number * target / max(elapsed, 1e-9)))
    samples = []
    for _ in range(repeats):
        t0 = clock()
        for _ in range(number):
            fn()
        samples.append((clock() - t0) / number)
    return statistics.median(samples), min(samples)


def library_threads(lib):
    """The thread count the library settled on (for the report)."""
    if lib == "torch":
        import torch

        return torch.get_num_threads()
    if lib == OURS:
        import pytorvane

        return pytorvane.get_num_threads()
    return len(os.sched_getaffinity(0))


def load_script(path):
    spec = importlib.util.spec_from_file_location("bench_script", path)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    spec.loader.exec_module(module)
    return module


def child(args):
    os.sched_setaffinity(0, [int(c) for c in args.cpus.split(",")])
    cases = load_script(args.script).cases()
    wanted = [int(i) for i in args.cases.split(",")]
    # A process on one CPU can count its own CPU time: what other programs
    # take of that CPU then stays out of the figure.
    clock = time.process_time if args.cpu_clock and len(os.sched_getaffinity(0)) == 1 else time.perf_counter
    for i in wanted:
        case = cases[i]
        if args.lib not in case.builders:
            continue
        try:
            timed = {}
            for form in case.forms:
                fn = case.build(args.lib, form)
                if fn is not None:  # None: this side has no such form
                    timed[form] = time_callable(fn, args.quick, clock)
            med, best = min(timed.values())
            row = {"case": i, "median": med, "min": best}
            if len(case.forms) > 1:
                row["forms"] = {form: list(t) for form, t in timed.items()}
        except Exception as e:  # a failing case is reported, the others still run
            row = {"case": i, "error": f"{type(e).__name__}: {e}"}
        print(json.dumps(row), flush=True)
    print(json.dumps({"threads": library_threads(args.lib)}), flush=True)


# ---- driver (the parent) -----------------------------------------------------------------------


def idlest_cpus(k, window=0.2):
    """The k CPUs of our affinity that were idlest over a short window."""
    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    parts = line.split()
                    out[int(parts[0][3:])] = int(parts[4]) + int(parts[5])
        return out

    allowed = sorted(os.sched_getaffinity(0))
    before = idle()
    time.sleep(window)
    after = idle()
    return sorted(sorted(allowed, key=lambda c: -(after.get(c, 0) - before.get(c, 0)))[:k])


def checkout_env():
    """The environment of a child: this one, with the checkout first on PYTHONPATH."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))


def run_child(script, lib, threads, indices, quick, ours_env=None, cpu_clock=False, cpus=None):
    """Times the cases `indices` of `script` for `lib` in a child pinned to
    `cpus` (default: the `threads` idlest CPUs)."""
    cpus = list(cpus) if cpus is not None else idlest_cpus(threads)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", script, "--lib", lib,
           "--cpus", ",".join(map(str, cpus)), "--cases", ",".join(map(str, indices))]
    if quick:
        cmd.append("--quick")
    if cpu_clock:
        cmd.append("--cpu-clock")
    env = checkout_env()
    if lib != "numpy":
        # numpy's OpenBLAS keeps its threads spinning for ~0.25 s after every
        # product (a builder's reference, a state's norm); they would take the
        # cores of the library being timed. Only numpy's own rows keep that spin.
        env.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")
    if lib == OURS and ours_env:
        env.update(ours_env)
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    results, used = {}, None
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            row = json.loads(line)
            if "threads" in row:
                used = row["threads"]
            else:
                results[row["case"]] = row
    if proc.returncode != 0:
        tail = proc.stderr.strip().splitlines()[-1:] or ["no output"]
        for i in indices:
            results.setdefault(i, {"case": i, "error": f"{lib} process failed: {tail[0]}"})
    return results, used


def fmt_time(row):
    if row is None:
        return "-"
    if "error" in row:
        return "error"
    t = row["median"]
    return f"{t * 1e6:.2f}us" if t < 1e-3 else f"{t * 1e3:.2f}ms"


def main(cases_fn, argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timing (noisier)")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this text")
    parser.add_argument("--threads", default="", help="thread counts, comma-separated (default: 1 and the core count)")
    parser.add_argument("--cpu-clock", action="store_true",
                        help="at 1 thread, time the process's CPU time (steadier on a busy machine)")
    parser.add_argument("--ours-env", default="", metavar="KEY=VALUE,...",
                        help="environment of pytorvane's processes only (e.g. OMP_WAIT_POLICY=active)")
    args = parser.parse_args(argv)
    ours_env = dict(kv.split("=", 1) for kv in args.ours_env.split(",") if kv)
    script = os.path.abspath(sys.modules["__main__"].__file__)
    cases = cases_fn()
    indices = [i for i, c in enumerate(cases) if args.filter in c.name]
    ncores = len(os.sched_getaffinity(0))
    counts = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, ncores})
    libs = [OURS] + sorted({lib for i in indices for lib in cases[i].peers})
    load = os.getloadavg()[0]
    print(f"{os.path.basename(script)}: each library in its own process, threads {counts} "
          f"(of {ncores} cores), load average {load:.1f}" + (f", pytorvane with {args.ours_env}" if ours_env else ""))
    if load > 0.5 * ncores:
        print("warning: the machine is busy; multi-threaded timings suffer first")
    # The checks import both libraries here, in the driver, never in a timed process.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    checks = {i: run_check(cases[i]) for i in indices}
    time.sleep(0.5)  # lets the checks' BLAS threads stop spinning before the first child starts
    results, used = {}, {}
    for n in counts:
        for lib in libs:
            mine = [i for i in indices if lib in cases[i].builders]
            if mine:
                results[lib, n], used[lib, n] = run_child(script, lib, n, mine, args.quick, ours_env,
                                                            args.cpu_clock)
    print("threads used: " + ", ".join(f"{lib}@{n}={used[lib, n]}" for lib, n in used))
    width = max([len(cases[i].name) for i in indices] + [4])
    head = f"{'case':{width}s} {'peer':>9s}"
    for n in counts:
        head += f" {'ours@' + str(n):>10s} {'peer@' + str(n):>10s}"
    head += "".join(f" {'ratio@' + str(n):>8s}" for n in counts) + f" {'spread':>7s} {'rel.err':>8s}"
    print(head)
    for i in indices:
        case = cases[i]
        ours = [results.get((OURS, n), {}).get(i) for n in counts]
        for lib in case.peers:
            peer = [results.get((lib, n), {}).get(i) for n in counts]
            print_row(case.name, lib, ours, peer, width, checks[i])
            for form in case.forms if len(case.forms) > 1 else ():
                print_row(f"  {form}", "", [_form_row(r, form) for r in ours], [_form_row(r, form) for r in peer],
                          width)


def count_main(heading, columns, rows, count):
    """The driver of a script that counts instead of timing (frames entered,
    decisions taken); returns its exit status. Each row runs in a process of
    its own (a process-wide setting such as the backend stays in its row):
    the script again with ``--row`` and the row's arguments, where
    ``count(*arguments)`` prints the row's figures. ``rows`` maps each row's
    label to its arguments (strings); ``columns`` gives the name and width of
    each figure, the last words of the row's output. A failed row shows the
    last line of its error, and the status is then 1."""
    if "--row" in sys.argv:
        count(*sys.argv[sys.argv.index("--row") + 1:])
        return 0
    script = os.path.abspath(sys.modules["__main__"].__file__)
    env = checkout_env()
    width = max(len(label) for label in rows)
    print(f"{heading:{width}s}" + "".join(f" {name:>{w}s}" for name, w in columns))
    failed = False
    for label, arguments in rows.items():
        proc = subprocess.run([sys.executable, script, "--row", *arguments], capture_output=True, text=True, env=env)
        if proc.returncode == 0:
            figures = proc.stdout.split()[-len(columns):]
            print(f"{label:{width}s}" + "".join(f" {v:>{w}s}" for v, (_, w) in zip(figures, columns)), flush=True)
        else:
            failed = True
            tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
            print(f"{label:{width}s} {'error':>{columns[0][1]}s}  {tail}", flush=True)
    return 1 if failed else 0


def run_check(case):
    """The case's verification as text: its relative difference, "-" without one."""
    if case.check is None:
        return "-"
    try:
        return f"{case.check():.1e}"
    except Exception as e:  # reported on the row; the timing still runs
        return f"failed: {type(e).__name__}: {e}"


def _form_row(row, form):
    """A child's row reduced to the times of one of its forms."""
    if not row or "forms" not in row:
        return row
    if form not in row["forms"]:
        return None
    med, best = row["forms"][form]
    return {"median": med, "min": best}


def print_row(name, lib, ours, peer, width, check="-"):
    line = f"{name:{width}s} {lib:>9s}"
    for o, p in zip(ours, peer):
        line += f" {fmt_time(o):>10s} {fmt_time(p):>10s}"
    good = [r for r in ours + peer if r and "error" not in r]
    peer_best = min((p["median"] for p in peer if p and "error" not in p), default=None)
    for o in ours:
        ok = o and "error" not in o and peer_best
        line += f" {o['median'] / peer_best:8.2f}" if ok else f" {'-':>8s}"
    spread = max((r["median"] / r["min"] for r in good if r["min"] > 0), default=1.0)
    line += f" {spread:7.2f} {check:>8s}"
    print(line, flush=True)
    for r in ours + peer:
        if r and "error" in r:
            print(f"    {r['error']}")
            break


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--cpus", required=True)
    ap.add_argument("--cases", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cpu-clock", action="store_true")
    a = ap.parse_args()
    a.script = a.child
    child(a)
