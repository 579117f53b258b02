"""The one-qubit data re-uploading classifier: the numpy reference, the
identity case, gradients and what importing the module does."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import StateRef, linear, numeric_grad, set_values, value


@pytest.fixture(scope="module")
def QDRL():
    from pytorvane.qnn.qreupload_vqc.qreupload_vqc import QDRL

    return QDRL


def probs_ref(x, w):
    ref = StateRef(1, x.shape[0])
    for block in range(3):
        ref.rz(0, x[:, 0])
        ref.ry(0, x[:, 1])
        ref.rz(0, x[:, 2])
        ref.rz(0, w[3 * block])
        ref.ry(0, w[3 * block + 1])
        ref.rz(0, w[3 * block + 2])
    return ref.probs()


def test_matches_reference_and_ignores_further_columns(QDRL):
    model = QDRL(1)
    rng = np.random.default_rng(6)
    x = rng.uniform(-np.pi, np.pi, (4, 5))
    got = value(model(QTensor(x.astype(np.float32))))
    assert got.shape == (4, 2)
    np.testing.assert_allclose(got, linear(model.fc2, probs_ref(x, value(model.w))), atol=2e-5)
    assert model(QTensor(x[:1, :3].astype(np.float32))).shape == [1, 2]


def test_identity_case(QDRL):
    model = QDRL(1)
    set_values(model.w, np.zeros(9))
    got = value(model(QTensor(np.zeros((3, 3), np.float32))))
    np.testing.assert_allclose(got, np.tile(linear(model.fc2, np.array([[1.0, 0.0]])), (3, 1)), atol=1e-6)


def test_gradients_against_finite_differences(QDRL):
    model = QDRL(1)
    x = np.random.default_rng(7).uniform(-1, 1, (3, 3))
    model(QTensor(x.astype(np.float32)))[:, [0]].sum().backward()
    assert model.w.grad.shape == [9]
    w = value(model.w)
    numeric = numeric_grad(lambda w_: linear(model.fc2, probs_ref(x, w_))[:, 0].sum(), w)
    np.testing.assert_allclose(value(model.w.grad), numeric, atol=1e-4)


@pytest.mark.parametrize("nq", [0, 2])
def test_only_one_measured_wire(QDRL, nq):
    with pytest.raises(ValueError, match="nq must be 1"):
        QDRL(nq)


def test_import_prints_once_and_seeds_numpy():
    code = (
        "import numpy as np\n"
        "import pytorvane.qnn.qreupload_vqc.qreupload_vqc as m\n"
        "import pytorvane.qnn.qreupload_vqc.qreupload_vqc\n"
        "drawn = np.random.random(4)\n"
        "np.random.seed(42)\n"
        "assert (drawn == np.random.random(4)).all()\n"
        "from pytorvane.tensor import QTensor\n"
        "print(m.QDRL(1)(QTensor(np.zeros((2, 3), np.float32))).shape)\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["MPLBACKEND"] = "Agg"  # headless: the TkAgg switch must fail
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env,
                          cwd=Path(__file__).resolve().parents[3])
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Can not use matplot TkAgg\n[2, 2]\n"
