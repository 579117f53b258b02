"""The process holds one pool of worker threads: OpenBLAS stays on one thread
(the core splits products over its own threads) and the core and torch share
one OpenMP runtime, whichever is imported first."""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = """
import ctypes, os
{first}
{second}
from pytorvane import _core
import numpy as np
import scipy_openblas32
blas = ctypes.CDLL(os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True)))
a = _core.Tensor(np.ones((300, 300)))
_core.torvane.autograd.matmul(a, a)
print(blas.scipy_openblas_get_num_threads())
print(len({{l.split()[-1] for l in open("/proc/self/maps") if "libgomp" in l}}))
"""


@pytest.mark.parametrize("first, second", [("import torch", "import pytorvane"), ("import pytorvane", "import torch")])
def test_one_blas_thread_and_one_openmp_runtime(first, second):
    out = subprocess.run([sys.executable, "-c", CHECK.format(first=first, second=second)], capture_output=True,
                         text=True, check=True, cwd=Path(__file__).resolve().parents[1]).stdout.split()
    assert out == ["1", "1"]  # OpenBLAS threads, OpenMP runtimes mapped


SPIN = """
import os, sys
import pytorvane
print(*(os.environ.get(v, "unset") for v in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY", "OPENBLAS_NUM_THREADS")))
"""


@pytest.mark.parametrize("user, runtime_spin, env_after", [
    ({}, "300000", "unset unset unset"),                                  # the runtime's bounded spin, environment as it was
    ({"GOMP_SPINCOUNT": "5"}, "5", "5 unset unset"),                     # the user's spin count holds
    ({"OMP_WAIT_POLICY": "active"}, "30000000000", "unset active unset"),  # the user's wait policy holds
])
def test_openmp_wait_is_the_runtime_default_unless_the_user_set_one(user, runtime_spin, env_after):
    import os

    env = {k: v for k, v in os.environ.items() if k not in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY", "OPENBLAS_NUM_THREADS")}
    env.update(user, OMP_DISPLAY_ENV="verbose")
    proc = subprocess.run([sys.executable, "-c", SPIN], capture_output=True, text=True, check=True, env=env,
                          cwd=Path(__file__).resolve().parents[1])
    shown = [l.split("=", 1)[1].strip().strip("'") for l in proc.stderr.splitlines() if "GOMP_SPINCOUNT" in l]
    assert shown == [runtime_spin]  # what the OpenMP runtime read when it loaded
    assert proc.stdout.strip() == env_after


def run_python(code, env=None, timeout=120):
    """`code` in a fresh interpreter (the environment's thread settings removed,
    then `env` added); its standard output, split."""
    import os

    clean = {k: v for k, v in os.environ.items()
             if k not in ("OMP_NUM_THREADS", "MPI_LOCALNRANKS", "OMPI_COMM_WORLD_LOCAL_SIZE")}
    clean.update(env or {})
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=clean, timeout=timeout,
                          cwd=Path(__file__).resolve().parents[1])
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


POOL_SIZE = "import os, pytorvane; print(len(os.sched_getaffinity(0)), pytorvane.get_num_threads())"


@pytest.mark.parametrize("env, expected", [
    ({}, lambda cpus: cpus),                                           # every CPU the process may use
    ({"OMP_NUM_THREADS": "3"}, lambda cpus: 3),                        # the user's count, whatever the CPUs
    ({"OMP_NUM_THREADS": "2,1"}, lambda cpus: 2),                      # a count per nesting level: the first
    ({"MPI_LOCALNRANKS": "2"}, lambda cpus: max(1, cpus // 2)),        # MPICH: the node's CPUs shared by its ranks
    ({"OMPI_COMM_WORLD_LOCAL_SIZE": "2"}, lambda cpus: max(1, cpus // 2)),  # Open MPI
    ({"MPI_LOCALNRANKS": "4096"}, lambda cpus: 1),                     # more ranks than CPUs: one thread each
    ({"MPI_LOCALNRANKS": "x2"}, lambda cpus: cpus),                    # not a count: ignored
    ({"MPI_LOCALNRANKS": "2", "OMP_NUM_THREADS": "3"}, lambda cpus: 3),  # an explicit count wins
])
def test_default_pool_size(env, expected):
    cpus, size = map(int, run_python(POOL_SIZE, env))
    assert size == expected(cpus)


SETTER = """
import os
import numpy as np
import pytorvane
import pytorvane.tensor as tv

x = np.linspace(-1, 1, 1 << 21)
t = tv.QTensor(x)
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
for n in (3, 1, 2):
    pytorvane.set_num_threads(n)
    got = (t + t).to_numpy()
    # the pool's size, its threads besides the caller, and the result
    print(pytorvane.get_num_threads(), threads() - before, bool(np.array_equal(got, 2 * x)))
for bad in (0, -3, 1025, 10**30, 1.5, "2", None, True):
    try:
        pytorvane.set_num_threads(bad)
        print("accepted", repr(bad))
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
print(pytorvane.get_num_threads())
"""


def test_set_num_threads_resizes_the_pool_and_refuses_bad_counts():
    out = run_python(SETTER)
    assert out[:9] == ["3", "2", "True", "1", "0", "True", "2", "1", "True"]
    assert out[9:] == ["ValueError"] * 4 + ["TypeError"] * 4 + ["2"]  # a refused count changes nothing


FORK = """
import os
import numpy as np
import pytorvane.tensor as tv

x = np.linspace(-1, 1, 1 << 21)
want = tv.exp(tv.QTensor(x)).to_numpy()  # the parent's pool runs
pid = os.fork()
if pid == 0:  # the child has none of the parent's threads: it starts its own
    ok = np.array_equal(tv.exp(tv.QTensor(x)).to_numpy(), want)
    os._exit(0 if ok else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_runs_parallel_kernels():
    assert run_python(FORK, {"OMP_NUM_THREADS": "4"}, timeout=60) == ["0"]


CONCURRENT = """
import threading
import numpy as np
import pytorvane.tensor as tv

x = np.linspace(-1, 1, 1 << 21)
t = tv.QTensor(x)
want = tv.exp(t).to_numpy()
ok = []

def work():
    ok.append(all(np.array_equal(tv.exp(t).to_numpy(), want) for _ in range(20)))

threads = [threading.Thread(target=work) for _ in range(4)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(all(ok) and len(ok) == 4)
"""


def test_threads_of_the_interpreter_share_the_pool():
    assert run_python(CONCURRENT, {"OMP_NUM_THREADS": "4"}, timeout=60) == ["True"]


BACK_TO_BACK = """
import numpy as np
import pytorvane
import pytorvane.tensor as tv
from pytorvane import _core
from pytorvane.tensor import QTensor

rng = np.random.default_rng(0)
n, B, T = 12, 2, 2
def c(*s):
    return rng.normal(size=s) + 1j * rng.normal(size=s)
def q(m):
    return QTensor(np.ascontiguousarray(m)).data
cnot = np.eye(4, dtype=complex)[[0, 1, 3, 2]]
runs, P = [], 0
for layer in range(2):
    runs += [([q(cnot)], [None], [w, (w + 1) % n], 1, [0]) for w in reversed(range(n))]
    for w in reversed(range(n)):
        runs.append(([q(np.linalg.qr(c(2, 2))[0])], [q(c(2, 2))], [w], 0, [P]))
        P += 1
ket0, bras0 = c(B, 2**n), c(B, T, 2**n)
x = tv.QTensor(np.linspace(-1, 1, 1 << 17))

def once():
    # a sweep of many stages (chunks of 2^6 amplitudes), then a loop of one stage
    ket, bras = QTensor(ket0), QTensor(bras0)
    jac = QTensor(np.zeros((B, T, P)))
    _core.torvane.adjoint_runs(ket.data, bras.data, runs, jac.data, 4096)
    return ket.to_numpy().tobytes() + bras.to_numpy().tobytes() + jac.to_numpy().tobytes() + tv.exp(x).to_numpy().tobytes()

pytorvane.set_num_threads(1)
want = once()
for threads in (4, 2, 3, 4):
    pytorvane.set_num_threads(threads)
    print(threads, all(once() == want for _ in range(100)))
"""


def test_back_to_back_jobs_match_one_thread():
    """Helpers may still be inside a job when its caller has moved on to the next: every result stays the one
    thread's, bit for bit, at every pool size."""
    assert run_python(BACK_TO_BACK) == ["4", "True", "2", "True", "3", "True", "4", "True"]
