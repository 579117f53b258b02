"""Helpers of the circuit-utilities package: wire sets and host copies of tensors."""

import subprocess
import sys

import numpy as np
import pytest

from pytorvane.dtype import kbfloat16, kcomplex128, kfloat32
from pytorvane.qnn.utils import _convert_maybe_b16_qtensor_to_np, unique_wires
from pytorvane.tensor import QTensor


@pytest.mark.parametrize("wires, all_wires, want", [
    ([2, 0], [0, 1, 2, 3], [1, 3]),
    ([], [0, 1, 2], [0, 1, 2]),
    ([0, 1, 2], [0, 1, 2], []),
    (np.array([1]), [3, 1, 0], [3, 0]),  # keeps the order of all_wires
    ([5], [0, 1], [0, 1]),
])
def test_unique_wires(wires, all_wires, want):
    assert unique_wires(wires, all_wires) == want



def test_convert_maybe_b16_qtensor_to_np(any_backend):
    values = np.array([1.5, -2.25, 0.0078125], dtype=np.float32)  # exact in bfloat16
    for dtype, want_dtype in ((kbfloat16, np.float32), (kfloat32, np.float32)):
        got = _convert_maybe_b16_qtensor_to_np(QTensor(values, dtype=dtype))
        assert isinstance(got, np.ndarray) and got.dtype == want_dtype and np.array_equal(got, values)
    amps = np.array([0.6, 0.8j])
    assert np.array_equal(_convert_maybe_b16_qtensor_to_np(QTensor(amps, dtype=kcomplex128)), amps)
    for other in ([1, 2], amps, None):
        assert _convert_maybe_b16_qtensor_to_np(other) is other


def _run_without_sdk(code):
    """Run ``code`` in a fresh interpreter where importing the SDK fails."""
    return subprocess.run([sys.executable, "-c", "import sys; sys.modules['pybelmora3'] = None\n" + code],
                          capture_output=True, text=True, timeout=120)


def test_sdk_package_imports_without_the_sdk():
    code = ("from pytorvane.qnn import bm3\n"
            "print('pybelmora3.core' in sys.modules)\n"
            "try:\n    from pytorvane.qnn.bm3 import expval\n"
            "except ModuleNotFoundError as e:\n    print(e.name)\n")
    out = _run_without_sdk(code)
    lines = out.stdout.split()
    assert lines[0] == "False" and lines[1].startswith("pybelmora3"), out.stderr


def test_qdense_loads_without_the_sdk_and_asks_for_it_when_built():
    code = ("from pytorvane.qnn.qdense import QDense\n"
            "print('pybelmora3.core' in sys.modules)\n"
            "try:\n    QDense(2, 1)\n"
            "except ModuleNotFoundError as e:\n    print(e.name)\n")
    out = _run_without_sdk(code)
    assert out.stdout.split() == ["False", "pybelmora3"], out.stderr
