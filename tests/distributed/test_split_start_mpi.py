"""A forward from |0...0> on two ranks runs its first tile split over the
batch (each rank its half, as if its shard held index 0) and the sweep's
last stretch likewise: under mpirun -n 2 the output, Jacobian and gradients
equal the single-process adjoint layer's, where the split runs and where it
may not (odd batch, angles of the tile's entangled part that differ between
samples, an undifferentiated entangling gate ahead of every trained one)."""

import numpy as np
import pytest

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

BODY = r'''
import numpy as np
import pytorvane.qnn.vqc as vqc
import pytorvane.distributed.qubits_reorder as qr
from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import shard_vqc as sv
from pytorvane.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor, no_grad

N = 6
OBS = [{"Z0": 0.7, "X1 Y5": -0.4}, {"Y3 Z4": 1.2, "X0 Z5": 0.5}]


class Circuit(QModule):
    """Encoding, then per ``shape``: "ring" two layers of trained RY and a CNOT ring; "entangled" a frozen
    CNOT chain before the trained gates; "reupload" an input angle on an entangled wire in the first tile."""

    def __init__(self, qm, shape, seed=5):
        super().__init__()
        self.qm, self.shape = qm, shape
        rng = np.random.default_rng(seed)
        self.gates = [vqc.RY(has_params=True, trainable=True, init_params=float(a), wires=k % N, dtype=qm.dtype)
                      for k, a in enumerate(rng.uniform(-2, 2, 2 * N))]
        for k, gate in enumerate(self.gates):
            setattr(self, f"ry{k}", gate)
        self.measure = MeasureAll(OBS)

    def forward(self, x):
        qm, dtype = self.qm, self.qm.dtype
        qm.reset_states(x.shape[0])
        for w in range(N):
            vqc.RY(init_params=x[:, [w % x.shape[1]]], wires=w, dtype=dtype)(q_machine=qm)
        if self.shape == "entangled":
            for w in range(N - 1):
                vqc.CNOT(wires=[w, w + 1], dtype=dtype)(q_machine=qm)
        if self.shape == "reupload":
            vqc.CNOT(wires=[1, 2], dtype=dtype)(q_machine=qm)
            vqc.RX(init_params=x[:, [0]], wires=2, dtype=dtype)(q_machine=qm)
        for k, gate in enumerate(self.gates):
            gate(q_machine=qm)
            if k % N == N - 1:
                for w in range(N):
                    vqc.CNOT(wires=[w, (w + 1) % N], dtype=dtype)(q_machine=qm)
        return self.measure(q_machine=qm)


def dist_machine(dtype):
    qm = dq.DistributedQEngine(N, dtype=dtype, grad_switch="adjoint")
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": N, "global_qubit": 1})
    return qm


def run(layer, x, dtype):
    xt = QTensor(x, dtype=kfloat64 if dtype == kcomplex128 else kfloat32, requires_grad=True)
    y = layer(xt)
    weights = np.random.default_rng(7).normal(size=y.shape)
    (y * QTensor(weights, dtype=y.dtype)).sum().backward()
    return [y.to_numpy(), layer.jac.to_numpy()] + [p.grad.to_numpy() for p in layer.parameters()] \
        + [xt.grad.to_numpy()]


calls = []
for name, module in (("forward", qr), ("sweep", sv)):
    saved = getattr(module, {"forward": "_split_reorder", "sweep": "_split_bras"}[name])
    setattr(module, saved.__name__, lambda *a, _f=saved, _n=name: calls.append(_n) or _f(*a))

r = {}
for case, shape, batch, dtype in (("ring", "ring", 4, kcomplex128), ("ring complex64", "ring", 4, kcomplex64),
                                  ("odd batch", "ring", 3, kcomplex128), ("entangled", "entangled", 4, kcomplex128),
                                  ("reupload", "reupload", 4, kcomplex128)):
    x = np.random.default_rng(batch).uniform(-1.5, 1.5, size=(batch, 4))
    calls.clear()
    dist = DistQnLayerAdjoint(Circuit(dist_machine(dtype), shape))
    got = run(dist, x, dtype)
    used = sorted(set(calls))
    with no_grad():
        evaluated = dist(QTensor(x, dtype=kfloat64 if dtype == kcomplex128 else kfloat32)).to_numpy()
    want = run(QnLayerAdjoint(Circuit(QEngine(N, dtype=dtype, grad_switch="adjoint"), shape)), x, dtype)
    r[case] = (got, want, used, evaluated)
save(r)
'''

SPLIT = {"ring": True, "ring complex64": True, "odd batch": False, "entangled": True, "reupload": False}


def test_split_first_tile_matches_the_single_process(tmp_path):
    results, _ = run_mpi(BODY, 2, tmp_path, timeout=300)
    for r in results:
        for case, (got, want, used, evaluated) in r.items():
            tol = 2e-5 if "complex64" in case else 1e-10
            assert used == (["forward", "sweep"] if SPLIT[case] else []), case
            for a, b in zip(got, want):
                np.testing.assert_allclose(a, b, atol=tol, err_msg=case)
            np.testing.assert_allclose(evaluated, want[0], atol=tol, err_msg=case)
