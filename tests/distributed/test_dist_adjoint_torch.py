"""The torch flavours of the distributed machines and adjoint layer under
two gloo ranks: outputs, Jacobian and gradients equal those of the torch
single-process adjoint layer on the same circuit, on every rank."""

import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
if not dist.is_available() or not dist.is_gloo_available():
    pytest.skip("torch.distributed without the gloo transport", allow_module_level=True)

from tests.helpers import run_ranks  # noqa: E402

WORLD = 2
OBS = [{"Z0": 0.7, "X1 Y2": -0.4, "Y0 X1 Y2 Z3": 0.9}, {"Y3": 1.2, "X0 Z3": 0.5}]


def _model(machine):
    from pytorvane.nn.torch import TorchModule, TorchModuleList
    from pytorvane.qnn.vqc import MeasureAll
    from pytorvane.qnn.vqc.sv.torch import CNOT, CRX, RX, RY

    class Circuit(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = machine
            n, dtype = machine.num_wires, machine.dtype
            self.upload = TorchModuleList([RY(wires=w, dtype=dtype) for w in range(n)])
            self.trained = TorchModuleList([gate(has_params=True, trainable=True, wires=w, dtype=dtype)
                                            for gate in (RY, RX) for w in range(n)])
            self.frozen = RX(has_params=True, trainable=False, init_params=0.4, wires=1, dtype=dtype)
            self.crx = CRX(has_params=True, trainable=True, wires=[0, n - 1], dtype=dtype)
            self.ring = TorchModuleList([CNOT(wires=[w, (w + 1) % n], dtype=dtype) for w in range(n)])
            self.measure = MeasureAll(OBS)

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w, gate in enumerate(self.upload):
                gate(params=x[:, [w]], q_machine=self.qm)
            for k, gate in enumerate(self.trained):
                gate(q_machine=self.qm)
                if k == 3:
                    self.frozen(q_machine=self.qm)
                    for cnot in self.ring:
                        cnot(q_machine=self.qm)
            self.crx(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Circuit()


def _run(layer, x, cotangent):
    y = layer(x)
    (y * cotangent).sum().backward()
    return {"y": y.detach().clone(), "grads": [p.grad.clone() for p in layer.parameters()], "x": x.grad.clone()}


def _worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(rank), WORLD_SIZE=str(WORLD),
                      LOCAL_RANK=str(rank))
    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.distributed.qubits_reorder import shard_vqc, shard_vqc_torch
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from pytorvane.distributed.qubits_reorder.distributed_qengine_torch import (
        TorchDistributedQEngine, TorchQubitReorderLocalQEngine)
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc import QnLayerAdjoint
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    from pytorvane.distributed.qubits_reorder import qubit_swapper

    qubit_swapper.get_global_CommController_for_qr(False)  # starts the gloo group the machine counts its ranks in
    out = {}
    torch.manual_seed(7)
    qm = TorchDistributedQEngine(4, dtype=kcomplex128, grad_switch="adjoint")
    out["machine"] = (isinstance(qm, DistributedQEngine), qm.grad_switch)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": 4, "global_qubit": 1})
    model = _model(qm)
    layer = shard_vqc_torch.TorchDistQnLayerAdjoint(model)
    out["qm"] = layer.qm is qm
    reference = QnLayerAdjoint(_model(QEngine(4, dtype=kcomplex128, grad_switch="adjoint")))
    with torch.no_grad():
        for mine, theirs in zip(reference.parameters(), layer.parameters()):
            mine.copy_(theirs)
    g = torch.Generator().manual_seed(3)
    x = torch.rand(2, 4, generator=g, dtype=torch.float64) * 3
    cotangent = torch.randn(2, len(OBS), generator=g, dtype=torch.float64)
    with torch.no_grad():
        out["eval"] = layer(x).clone()
    out["wires_after_eval"] = qm.num_wires
    out["dist"] = _run(layer, x.clone().requires_grad_(True), cotangent)
    out["single"] = _run(reference, x.clone().requires_grad_(True), cotangent)
    out["same_objects"] = all(getattr(shard_vqc_torch, name) is getattr(shard_vqc, name) for name in (
        "check_if_need_qr", "find_dist_qengine", "_qadjoint_dist_common_fw", "adjoint_diff_calc",
        "update_all_qubit_obs_bras", "measure_full_for_qr", "DistQnLayerAdjoint"))
    # The reorder-local flavour over the distributed machine shares its shard.
    qm.reset_states(2)
    local = TorchQubitReorderLocalQEngine(qm)
    out["shared_shard"] = local.states is qm.states
    torch.save(out, os.path.join(out_dir, f"{rank}.pt"))


def test_torch_layer_under_gloo(tmp_path):
    for r in run_ranks(_worker, tmp_path, WORLD, timeout=180):
        assert r["machine"] == (True, "adjoint") and r["qm"] and r["same_objects"] and r["shared_shard"]
        assert r["wires_after_eval"] == 4
        got, want = r["dist"], r["single"]
        torch.testing.assert_close(r["eval"], want["y"], atol=1e-9, rtol=0)
        for key in ("y", "x"):
            torch.testing.assert_close(got[key], want[key], atol=1e-9, rtol=0)
        assert len(got["grads"]) == len(want["grads"]) == 9
        for a, b in zip(got["grads"], want["grads"]):
            torch.testing.assert_close(a, b, atol=1e-9, rtol=0)


def _measurement_worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(rank), WORLD_SIZE=str(WORLD),
                      LOCAL_RANK=str(rank))
    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.distributed.qubits_reorder import qubit_swapper
    from pytorvane.distributed.qubits_reorder.distributed_qengine_torch import TorchDistributedQEngine
    from pytorvane.dtype import kcomplex128
    from pytorvane.qnn.vqc.common.qreadout.qreadout import HermitianExpval, Probability
    from pytorvane.qnn.vqc.sv.torch import CNOT, RY
    from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

    qubit_swapper.get_global_CommController_for_qr(False)
    H = np.array([[1.0, 0.5], [0.5, -1.0]])

    def measured(qm, measurement):
        qm.reset_states(2)
        for w in range(4):
            RY(init_params=0.3 + w, wires=w, dtype=kcomplex128)(q_machine=qm)
        CNOT(wires=[0, 3], dtype=kcomplex128)(q_machine=qm)
        return measurement(qm)

    def sharded():
        qm = TorchDistributedQEngine(4, dtype=kcomplex128)
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        qm.set_qr_config({"qubit": 4, "global_qubit": 1})
        return qm

    out = {}
    for label, make in [("probability", lambda: Probability([0, 3])),
                        ("hermitian_global", lambda: HermitianExpval({"wires": [0], "observables": H})),
                        ("hermitian_local", lambda: HermitianExpval({"wires": [1, 2], "observables": np.kron(H, H)}))]:
        out[label] = (measured(sharded(), make()), measured(QEngine(4, dtype=kcomplex128), make()))
    torch.save(out, os.path.join(out_dir, f"{rank}.pt"))


def test_torch_sharded_probability_and_hermitian_expectation(tmp_path):
    # The whole register's answers on every rank, as the torch single-process machine gives them.
    for r in run_ranks(_measurement_worker, tmp_path, WORLD, timeout=180):
        for dist_value, single_value in r.values():
            torch.testing.assert_close(dist_value, single_value, atol=1e-12, rtol=0)
