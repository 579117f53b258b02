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
