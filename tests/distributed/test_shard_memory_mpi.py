"""A sharded forward from |0...0> holds one shard per rank: every reorder of
the replay writes into a shard the replay made (the first rank's product
start, a new zero shard on the others), the shard the machine held before
stays as it was, and the expectation and the adjoint layer's Jacobian equal
the single-process machine's."""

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
from pytorvane.dtype import kcomplex128
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor, no_grad

N = 5
OBS = {"Z0": 0.7, "X1 Z4": -0.4, "Y3": 1.1}


class Circuit(QModule):
    """Two layers of trained RY and a CNOT ladder; ``reset`` False leaves the reset to the caller."""

    def __init__(self, qm, reset=True):
        super().__init__()
        self.qm, self.reset = qm, reset
        angles = np.random.default_rng(3).uniform(-2, 2, 2 * N)
        self.gates = [vqc.RY(has_params=True, trainable=True, init_params=float(a), wires=k % N, dtype=qm.dtype)
                      for k, a in enumerate(angles)]
        for k, gate in enumerate(self.gates):
            setattr(self, f"ry{k}", gate)
        self.measure = MeasureAll(OBS)

    def forward(self, x):
        if self.reset:
            self.qm.reset_states(1)
        for k, gate in enumerate(self.gates):
            gate(q_machine=self.qm)
            if k % N == N - 1:
                for w in range(N - 1):
                    vqc.CNOT(wires=[w, w + 1], dtype=self.qm.dtype)(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


def dist_machine():
    qm = dq.DistributedQEngine(N, dtype=kcomplex128, grad_switch="adjoint")
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": N, "global_qubit": SIZE.bit_length() - 1})
    return qm


in_place = []  # per reorder of a replay, whether it overwrites the shard it is given
saved = qr.update_local_states_with_qr


def recording(m, local_qm, **kwargs):
    in_place.append(kwargs.get("in_place", False))
    return saved(m, local_qm, **kwargs)


qr.update_local_states_with_qr = recording

x = QTensor(np.zeros((1, 1)))
r = {}
circuit = Circuit(dist_machine(), reset=False)
circuit.qm.reset_states(1)
before = circuit.qm.states
held = np.array(before.data).copy()
with no_grad():
    r["value"] = circuit(x).to_numpy()
r["in place"] = list(in_place)
r["before unchanged"] = bool(np.array_equal(np.array(before.data), held))
r["before replaced"] = circuit.qm.states is not before
with no_grad():
    r["single value"] = Circuit(QEngine(N, dtype=kcomplex128))(x).to_numpy()
in_place.clear()
layer = DistQnLayerAdjoint(Circuit(dist_machine()))
layer(x)
r["jac"], r["grad in place"] = layer.jac.to_numpy(), list(in_place)
single = QnLayerAdjoint(Circuit(QEngine(N, dtype=kcomplex128, grad_switch="adjoint")))
single(x)
r["single jac"] = single.jac.to_numpy()
save(r)
'''


@pytest.mark.parametrize("world", [2, 4])
def test_every_reorder_of_a_forward_from_the_basis_state_works_in_place(tmp_path, world):
    results, _ = run_mpi(BODY, world, tmp_path, timeout=300)
    assert len(results) == world
    for rank, r in enumerate(results):
        assert r["in place"] and all(r["in place"]), rank
        assert r["grad in place"] and all(r["grad in place"]), rank
        assert r["before unchanged"] and r["before replaced"], rank
        np.testing.assert_allclose(r["value"], r["single value"], atol=1e-12)
        np.testing.assert_allclose(r["jac"], r["single jac"], atol=1e-12)
