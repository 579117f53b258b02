"""Helpers shared by the test modules: random arrays, core tensors and their
values, tensors of the tensor package, comparable snapshots of objects,
backward passes, gradients,
gradient checks against torch autograd (the oracle), the launchers of real
ranks and services, and the small circuit model of the checkpoint tests.

Functions that take a tensor accept a core tensor or a tensor of the tensor
package (which holds its core tensor in ``.data``).
"""

import contextlib
import gc
import json
import os
import secrets
import subprocess
import sys

import numpy as np
import torch

from pytorvane import _core
from pytorvane.dtype import dtype_map

ad = _core.torvane.autograd
CoreTensor = _core.Tensor
Dt = _core.QTensorDtype

# Core dtype name -> numpy and torch dtypes (bfloat16 has no numpy dtype).
NP = {name: np_type for name, np_type in dtype_map.items() if not name.isdigit() and name != "None"}
TORCH = {
    "bool": torch.bool,
    "uint8": torch.uint8,
    "int8": torch.int8,
    "int16": torch.int16,
    "int32": torch.int32,
    "int64": torch.int64,
    "float32": torch.float32,
    "float64": torch.float64,
    "complex64": torch.complex64,
    "complex128": torch.complex128,
    "bfloat16": torch.bfloat16,
}
ALL_DTYPES = list(TORCH)
INEXACT = ("float32", "float64", "complex64", "complex128", "bfloat16")

_RNG = np.random.default_rng(2024)


def dtype_name(dtype):
    """The core dtype name of a numpy dtype, a core dtype or a name."""
    if isinstance(dtype, str):
        return dtype
    if isinstance(dtype, Dt):
        return str(dtype)
    return np.dtype(dtype).name


def rand(shape, dtype="float64", seed=None, low=None, high=None):
    """Random values as a numpy array of `dtype` (a numpy dtype or a core dtype
    name; bfloat16 comes as float32). Floats are standard normal, or uniform on
    [low, high) when both bounds are given; complex values get an imaginary part of
    the same law; integers lie in [low, high) (default [-3, 4), unsigned from 0).
    Draws from `seed` when given, else from one generator shared by the tests."""
    rng = _RNG if seed is None else np.random.default_rng(seed)
    name = dtype_name(dtype)
    if name == "bool":
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    if name.startswith(("int", "uint")):
        lo = (0 if name.startswith("u") else -3) if low is None else low
        return rng.integers(lo, 4 if high is None else high, size=shape).astype(NP[name])

    def draw():
        return rng.standard_normal(shape) if low is None or high is None else rng.uniform(low, high, shape)

    a = draw()
    if name.startswith("complex"):
        a = a + 1j * draw()
    return a.astype(np.float32 if name == "bfloat16" else NP[name])


def unwrap(t):
    """The core tensor of a tensor of the tensor package, or `t` itself."""
    data = getattr(t, "data", None)
    return data if isinstance(data, CoreTensor) else t


def core(x, dtype=None, requires_grad=False):
    """A core tensor holding the values of `x` (dtype: a core dtype name)."""
    arr = np.array(x, order="C", copy=None)
    t = CoreTensor(arr) if dtype is None else CoreTensor(arr, 0, getattr(Dt, dtype_name(dtype)))
    if requires_grad:
        t.requires_grad = True
    return t


def tt(x, dtype=None, requires_grad=False):
    """The torch twin of core(x, dtype)."""
    t = torch.from_numpy(np.array(np.asarray(x)))
    if dtype is not None:
        t = t.to(TORCH[dtype_name(dtype)])
    return t.requires_grad_(requires_grad)


def qt(values, dtype=None, requires_grad=False):
    """A tensor of the tensor package holding `values` (dtype: a pytorvane
    dtype, or a numpy dtype the values are cast to first)."""
    from pytorvane.tensor import QTensor

    values = np.asarray(values)
    if isinstance(dtype, np.dtype) or (isinstance(dtype, type) and issubclass(dtype, np.generic)):
        values, dtype = values.astype(dtype), None
    return QTensor(values, dtype=dtype, requires_grad=requires_grad)


def val(t):
    """Values of a tensor as a numpy array (bfloat16 widened to float32)."""
    t = unwrap(t)
    if str(t.dtype) == "bfloat16":
        t = ad.astype(t, Dt.float32)
    return np.array(t.resolve_conj())


def tval(t):
    """Values of a torch tensor as numpy (bfloat16 widened to float32)."""
    t = t.detach()
    if t.dtype == torch.bfloat16:
        t = t.float()
    return t.resolve_conj().numpy()


def _seed(s):
    if s is None:
        return None
    s = unwrap(s)
    return s if isinstance(s, CoreTensor) else core(s)


def backward(outs, seeds=None, retain_graph=False, create_graph=False, inputs=()):
    """Backward through the core's engine from one output (and its seed: an
    array, a tensor or None) or from a list of outputs and a list of seeds."""
    if isinstance(outs, (list, tuple)):
        seeds = [None] * len(outs) if seeds is None else seeds
    else:
        outs, seeds = [outs], [seeds]
    ad.backward([unwrap(o) for o in outs], [_seed(s) for s in seeds], retain_graph, create_graph,
                [unwrap(i) for i in inputs])


def grad_of(t):
    """The gradient of a leaf as a numpy array, None when it has none."""
    g = unwrap(t).grad()
    return None if g is None else val(g)


def tol(dtype):
    return {
        "float32": dict(rtol=1e-5, atol=1e-5),
        "complex64": dict(rtol=1e-5, atol=1e-5),
        "bfloat16": dict(rtol=2e-2, atol=2e-2),
    }.get(dtype_name(dtype), dict(rtol=1e-12, atol=1e-12))


def _tolerance(dtype, rtol, atol):
    t = tol(dtype)
    return dict(rtol=t["rtol"] if rtol is None else rtol, atol=t["atol"] if atol is None else atol)


def check_grads(core_fn, torch_fn, arrays, dtypes=None, wants=None, seed=7, rtol=None, atol=None):
    """Runs core_fn and torch_fn on twins of `arrays` (as `dtypes`, core dtype
    names, default: the arrays' own), compares the outputs (one or a tuple),
    seeds both backward passes with the same random gradients and compares the
    gradient of every input in `wants` (default: every float or complex one)."""
    dtypes = [dtype_name(np.asarray(a).dtype) for a in arrays] if dtypes is None else list(dtypes)
    wants = [d in INEXACT for d in dtypes] if wants is None else list(wants)
    cs = [core(a, d, requires_grad=w) for a, d, w in zip(arrays, dtypes, wants)]
    ts = [tt(a, d, requires_grad=w) for a, d, w in zip(arrays, dtypes, wants)]
    outs_c, outs_t = core_fn(*cs), torch_fn(*ts)
    if not isinstance(outs_c, (tuple, list)):
        outs_c, outs_t = [outs_c], [outs_t]
    seeds = []
    for i, (out_c, out_t) in enumerate(zip(outs_c, outs_t)):
        out_dtype = str(out_c.dtype)
        assert TORCH[out_dtype] == out_t.dtype
        assert tuple(out_c.shape) == tuple(out_t.shape)
        np.testing.assert_allclose(val(out_c), tval(out_t), **_tolerance(out_dtype, rtol, atol))
        seeds.append(rand(tuple(out_t.shape), out_dtype, seed=seed + i))
    backward(list(outs_c), [core(g, str(o.dtype)) for g, o in zip(seeds, outs_c)])
    torch.autograd.backward(list(outs_t), [tt(g, str(o.dtype)) for g, o in zip(seeds, outs_c)])
    for c, t, w, d in zip(cs, ts, wants, dtypes):
        if not w:
            continue
        assert t.grad is not None
        gc = c.grad()
        assert gc is not None
        assert str(gc.dtype) == d and tuple(gc.shape) == tuple(t.shape)
        np.testing.assert_allclose(grad_of(c), tval(t.grad), **_tolerance(d, rtol, atol))


def against_torch(op, torch_fn, *arrays, rtol=1e-10, atol=1e-12):
    """Runs a backend operation on tensors of the tensor package and torch_fn
    on torch twins of `arrays`, seeds both backward passes with one random
    gradient and compares the values, dtypes and the gradient of every float or
    complex input (an input the output does not depend on may get none)."""
    arrays = [np.asarray(a) for a in arrays]
    wants = [a.dtype.kind in "fc" for a in arrays]
    ours = [qt(a, requires_grad=w) for a, w in zip(arrays, wants)]
    theirs = [torch.tensor(a, requires_grad=w) for a, w in zip(arrays, wants)]
    out, expected = op(*ours), torch_fn(*theirs)
    assert list(unwrap(out).shape) == list(expected.shape)
    assert str(unwrap(out).dtype) == str(expected.dtype).replace("torch.", "")
    np.testing.assert_allclose(val(out), tval(expected), rtol=rtol, atol=atol)
    if not expected.requires_grad:
        return out
    seed = rand(tuple(expected.shape), val(out).dtype, seed=3)
    backward(out, seed)
    expected.backward(torch.tensor(seed))
    for mine, twin, wanted in zip(ours, theirs, wants):
        if wanted:
            got = grad_of(mine)
            want = np.zeros(twin.shape) if twin.grad is None else tval(twin.grad)
            np.testing.assert_allclose(np.zeros(twin.shape) if got is None else got, want, rtol=rtol, atol=atol)
    return out


def entered_frames(call):
    """``(call(), names of the Python frames entered meanwhile)``; the
    collector paused, as a collection would run callbacks of other libraries
    (jax registers one) inside the call."""
    names = []
    collecting = gc.isenabled()
    gc.disable()
    sys.setprofile(lambda frame, event, arg: names.append(frame.f_code.co_name) if event == "call" else None)
    try:
        value = call()
    finally:
        sys.setprofile(None)
        if collecting:
            gc.enable()
    return value, names


def apply_np(state, matrix, wires):
    """Dense reference of a gate: the batched state ``[B, 2, ..., 2]`` after
    ``matrix`` ([d, d] or [B, d, d]) acts on ``wires`` (wires[0] its most
    significant bit)."""
    k = len(wires)
    moved = np.moveaxis(state, [w + 1 for w in wires], list(range(1, k + 1)))
    flat = moved.reshape(moved.shape[0], 2**k, -1)
    out = (matrix @ flat).reshape(moved.shape)
    return np.moveaxis(out, list(range(1, k + 1)), [w + 1 for w in wires])


def embed(u, wires, n):
    """The full 2^n matrix of ``u`` acting on ``wires`` of n (wire 0 the most
    significant bit)."""
    basis = np.eye(2**n, dtype=complex).reshape([2**n] + [2] * n)
    return apply_np(basis, u, wires).reshape(2**n, 2**n).T


def arrays_at_threads(script, cases, out_dir, threads=("1", "3", "8"), timeout=600):
    """Runs `script` (argv: the cases as JSON, a directory; it saves out.npz
    there) in a process of its own at each OpenMP thread count, so each count
    starts its own thread pool: {count: {name: array}}."""
    out = {}
    for count in threads:
        where = out_dir / f"threads{count}"
        where.mkdir()
        done = subprocess.run([sys.executable, "-c", script, json.dumps(cases), str(where)],
                              env=dict(os.environ, OMP_NUM_THREADS=count), capture_output=True, text=True,
                              timeout=timeout)
        assert done.returncode == 0, done.stderr
        out[count] = dict(np.load(where / "out.npz"))
    return out


def assert_matches_at_threads(by_threads, i, reference, tolerances):
    """Every array of case `i` at every thread count of `by_threads` (see
    `arrays_at_threads`) against `reference` ({name: array}), to
    `tolerances` ({dtype: atol relative to the largest value})."""
    for name, want in reference.items():
        scale = max(1.0, np.abs(want).max()) if want.size else 1.0
        for dtype, atol in tolerances.items():
            for threads, arrays in by_threads.items():
                got = arrays[f"{i}-{dtype}-{name}"]
                assert got.shape == want.shape, (dtype, name, threads)
                np.testing.assert_allclose(got, want, rtol=0, atol=atol * scale,
                                           err_msg=f"{dtype} {name} at {threads} threads")


def free_port():
    """A TCP port on the loopback interface that is free right now, drawn
    below the kernel's ephemeral range: a port the kernel hands out itself can
    be taken again, between this check and the rendezvous, by any socket that
    another test opens meanwhile. The draw ignores the global ``random`` state,
    which tests seed: two workers seeded alike would draw the same port, and
    the ranks of one test would join the other's rendezvous."""
    import random
    import socket

    draw = random.SystemRandom()

    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    low = max(low, 12000)
    for _ in range(200):
        port = draw.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _rank_main(rank, worker, port, out_dir):
    """One spawned rank: the worker, then a clean leave. A rank that exits
    while a peer's bytes still wait unread on its socket makes the kernel
    reset the connection, and the peer can lose what it had not read yet
    ("Connection reset by peer" in gloo); leaving together avoids that."""
    worker(rank, port, out_dir)
    import torch.distributed as dist

    if dist.is_available() and dist.is_initialized():
        dist.barrier()
        dist.destroy_process_group()


# What a rank reports when its rendezvous or transport, not the work, failed:
# the ranks start again on a new port.
_TRANSPORT_FAULTS = ("EADDRINUSE", "Connection reset by peer", "Connection closed by peer")


# The launcher of run_ranks' job (argv: the pickled worker in hex, the world, the port, the directory).
_SPAWN_RANKS = """
import pickle, sys
import torch.multiprocessing as mp
from tests.helpers import _rank_main

worker = pickle.loads(bytes.fromhex(sys.argv[1]))
mp.start_processes(_rank_main, args=(worker, int(sys.argv[3]), sys.argv[4]), nprocs=int(sys.argv[2]),
                   start_method="spawn")
"""


def run_ranks(worker, out_dir, world, timeout=120, attempts=3):
    """Run ``worker(rank, port, out_dir)`` (a module-level function) in
    ``world`` spawned processes that meet on one free port, and return what
    each rank saved as ``<out_dir>/<rank>.pt``, by rank. The ranks run as one
    job under ``run_session``, so none outlives it. A rendezvous that finds
    its port taken meanwhile, or a transport that drops, starts again on
    another port."""
    import pickle

    # The launcher imports the worker's module as this process does.
    env = {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    for attempt in range(attempts):
        argv = [sys.executable, "-c", _SPAWN_RANKS, pickle.dumps(worker).hex(), str(world), str(free_port()),
                str(out_dir)]
        try:
            run_session(argv, f"{world} ranks of {worker.__qualname__}", timeout, env, None)
            break
        except AssertionError as err:
            if not any(fault in str(err) for fault in _TRANSPORT_FAULTS) or attempt == attempts - 1:
                raise
    return [torch.load(os.path.join(str(out_dir), f"{rank}.pt")) for rank in range(world)]


def run_mpi(body, world, tmp_path, timeout=120, env=None):
    """Run the script text ``body`` under ``mpirun -n world`` (MPI in use,
    the environment's launcher first on PATH) and return ``(results, stdout)``:
    what each rank passed to ``save(obj)`` (pickled, by rank) and the job's
    standard output. The script gets ``RANK``, ``SIZE``, ``save`` and
    ``outcome(fn)`` (the result, or the exception's class name and text)."""
    import os
    import pickle
    import sys
    import textwrap

    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    prelude = textwrap.dedent(f"""
        import os, pickle, sys
        sys.path.insert(0, {repo!r})
        from mpi4py import MPI
        RANK, SIZE = MPI.COMM_WORLD.Get_rank(), MPI.COMM_WORLD.Get_size()

        def save(obj):
            with open(os.path.join({str(tmp_path)!r}, f"{{RANK}}.pkl"), "wb") as f:
                pickle.dump(obj, f)

        def outcome(fn):
            try:
                return fn()
            except Exception as err:
                return (type(err).__name__, str(err))
        """)
    script = tmp_path / "rank_script.py"
    script.write_text(prelude + textwrap.dedent(body))
    out = mpirun([sys.executable, str(script)], world, timeout, env)
    results = []
    for rank in range(world):
        with open(tmp_path / f"{rank}.pkl", "rb") as f:
            results.append(pickle.load(f))
    return results, out


_LAUNCH_VARIABLES = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID")


# The variable that marks every process of a job started by run_session.
_JOB_MARK = "PYTORVANE_TEST_JOB"


def _job_processes(leader, mark):
    """The live processes of the job led by ``leader``: those of its session,
    and those whose environment carries ``mark`` (a worker that started a
    session of its own, as torchrun's do, and may outlive its parent)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            # After the command name: state, parent, process group, session.
            state, _, _, session = stat[stat.rindex(b")") + 2:].split()[:4]
            if state == b"Z":
                continue
            if int(session) != leader:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
        except (OSError, ValueError):
            continue  # gone meanwhile, or not ours to read
        found.append(int(entry))
    return found


def _end_job(leader, mark):
    """SIGKILL every process of the job until none is left (a process may
    fork while the first ones die)."""
    import signal
    import time

    for _ in range(100):
        pids = _job_processes(leader, mark)
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.02)
    raise AssertionError(f"the processes {pids} of a test's job outlive SIGKILL")


@contextlib.contextmanager
def _job_ended_before_termination(leader, mark):
    """While the job runs, a signal that ends this process (SIGTERM from a
    CI job's time limit, SIGHUP from a closed terminal) first ends the job,
    which its own session keeps from that signal, then this process as
    before. Only the main thread can take signals."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}

    def end_job_then_die(signum, frame):
        _end_job(leader, mark)
        signal.signal(signum, previous[signum])
        os.kill(os.getpid(), signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        previous[signum] = signal.getsignal(signum)
        if previous[signum] is None:  # installed outside Python: nothing to restore but the default
            previous[signum] = signal.SIG_DFL
        signal.signal(signum, end_job_then_die)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def run_session(argv, what, timeout, env, cwd, **settings):
    """Run ``argv`` as a job in a session of its own with the environment's
    ``bin`` first on PATH, ``settings`` set and no launcher's variables left
    over (then ``env``); its standard output. Every process of the job is
    killed when the run ends, however it ends: past ``timeout`` seconds, on
    failure, on an interrupt or a terminating signal, or a straggler after
    success. A failed run fails the test, naming ``what``."""
    bindir = os.path.dirname(sys.executable)
    run_env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    for name in ("PYTORVANE_USE_MPI",) + _LAUNCH_VARIABLES:
        run_env.pop(name, None)
    run_env.update(settings)
    run_env.update(env or {})
    mark = secrets.token_hex(8)
    run_env[_JOB_MARK] = mark
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=run_env,
                            start_new_session=True, cwd=cwd)
    out = None
    job = proc.pid, f"{_JOB_MARK}={mark}".encode()
    with _job_ended_before_termination(*job):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            _end_job(*job)
    if out is None:
        out, err = proc.communicate()
        raise AssertionError(f"{what} did not finish in {timeout} s\n{out}\n{err}")
    assert proc.returncode == 0, f"{what} failed ({proc.returncode})\n{out}\n{err}"
    return out


def mpirun(command, world, timeout=120, env=None, cwd=None):
    """Run ``command`` (a list) under ``mpirun -n world`` with MPI in use and
    the environment's launcher first on PATH; the job's standard output. The
    whole job is killed past ``timeout`` seconds; a failed job fails the test."""
    launcher = os.path.join(os.path.dirname(sys.executable), "mpirun")
    return run_session([launcher, "-n", str(world), *command], f"mpirun -n {world}", timeout, env, cwd,
                       PYTORVANE_USE_MPI="1")


def run_activated(line, cwd, env=None, timeout=300):
    """Run the shell ``line`` as a user types it with the environment active
    (its ``bin`` first on PATH, as ``source .venv/bin/activate`` leaves it);
    its standard output. The whole session is killed past ``timeout``
    seconds; a failed line fails the test."""
    return run_session(["bash", "-c", line], repr(line), timeout, env, cwd, VIRTUAL_ENV=sys.prefix)


@contextlib.contextmanager
def cloud_emulator(tmp_path, *options):
    """The SDK's cloud emulator on a free loopback port: yields (url, accepted
    token, process). The token is random and lives only in a temporary file;
    ``options`` are further command-line flags (e.g. "--max-qubits", "10")."""
    token = secrets.token_hex(16)
    tokens = tmp_path / "emulator-tokens"
    tokens.write_text(token + "\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "_belmora_sim.emulator", "--host", "127.0.0.1", "--port", "0",
         "--tokens-file", str(tokens), *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line + proc.stderr.read()
        yield f"http://127.0.0.1:{int(line.rsplit(':', 1)[1])}", token, proc
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


class CheckpointCircuit:
    """The small trained model of the machine-checkpoint tests, in either
    flavour: an input RY, two trainable RYs and a CNOT on a two-qubit
    machine, read out as Z0 + Z1 / 2. A subclass lists its layer base after
    this class and names the classes it is built of (its flavour's
    ``engine_class``, ``ry_class`` and ``cnot_class``, and ``measure_class``);
    it must be a module-level class for the pickle tests."""

    engine_class = ry_class = cnot_class = measure_class = None

    def __init__(self):
        super().__init__()
        self.qm = self.engine_class(2)
        self.ry0 = self.ry_class(has_params=True, trainable=True, wires=0)
        self.ry1 = self.ry_class(has_params=True, trainable=True, wires=1)
        self.cnot = self.cnot_class(wires=[0, 1])
        self.measure = self.measure_class(obs={"Z0": 1.0, "Z1": 0.5})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.ry_class(wires=0)(params=x[:, [0]], q_machine=self.qm)
        self.ry0(q_machine=self.qm)
        self.ry1(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def snapshot(value):
    """A comparable copy of ``value``: mappings and sequences with their
    entries snapshotted, tensors and arrays as (dtype, nested lists); a
    mapping key that is an object (a parameter) by identity. An object
    compared before and after a call shows whether the call changed it."""
    if hasattr(value, "items") and callable(value.items):
        return {k if isinstance(k, (str, int, float, tuple)) else id(k): snapshot(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [snapshot(v) for v in value]
    if isinstance(value, torch.Tensor):
        return str(value.dtype), value.detach().numpy().tolist()
    if isinstance(value, np.ndarray) or hasattr(value, "to_numpy"):
        return str(value.dtype), np.asarray(value if isinstance(value, np.ndarray) else value.to_numpy()).tolist()
    return value
