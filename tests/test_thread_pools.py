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
