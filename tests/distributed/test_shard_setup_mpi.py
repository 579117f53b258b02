"""The sharded machine under mpirun -n 2 and 4: set-up mistakes and
measurements it cannot serve are refused on every rank alike, before any
exchange (the ranks stay in step: a hang fails the launch's timeout);
probabilities and Hermitian expectations, one local qubit per shard, a state written into the shards, and a first tile
split over the batch give the single-process machine's answers; hybrid
training refuses an empty training set on every rank. One launch per world
size."""

import numpy as np
import pytest

from tests.helpers import run_mpi

pytest.importorskip("mpi4py")

BODY = r'''
import numpy as np
import pytorvane.qnn.vqc as vqc
from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
from pytorvane.distributed.qubits_reorder import distributed_qengine as dq
from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
from pytorvane.dtype import kcomplex128, kfloat64
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule
from pytorvane.qnn.vqc.common.qreadout.qreadout import HermitianExpval, Probability, Samples
from pytorvane.qnn.vqc.sv.common.adjoint_diff import QnLayerAdjoint
from pytorvane.tensor import QTensor, no_grad

G = int(np.log2(SIZE))
world = qs.get_global_CommController_for_qr()
r = {}


def machine(n, g=G, grad_switch="", configure=True):
    qm = dq.DistributedQEngine(n, dtype=kcomplex128, grad_switch=grad_switch)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    if configure:
        qm.set_qr_config({"qubit": n, "global_qubit": g})
    return qm


class OneQubitGates(QModule):
    """An RY encoding on every wire, trainable RX and RY on every wire, a
    frozen RZ: gates a shard of one local qubit runs."""

    def __init__(self, qm, obs, seed=5):
        super().__init__()
        self.qm = qm
        n = qm.num_wires
        rng = np.random.default_rng(seed)
        self.rx = [vqc.RX(has_params=True, trainable=True, init_params=float(a), wires=w, dtype=kcomplex128)
                   for w, a in enumerate(rng.uniform(-2, 2, n))]
        self.ry = [vqc.RY(has_params=True, trainable=True, init_params=float(a), wires=w, dtype=kcomplex128)
                   for w, a in enumerate(rng.uniform(-2, 2, n))]
        for i, gate in enumerate(self.rx + self.ry):
            setattr(self, f"gate{i}", gate)
        self.frozen = vqc.RZ(has_params=True, trainable=False, init_params=0.9, wires=n - 1, dtype=kcomplex128)
        self.measure = MeasureAll(obs)

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        for w in range(qm.num_wires):
            vqc.RY(wires=w, dtype=kcomplex128)(params=x[:, [w % x.shape[1]]], q_machine=qm)
        for gate in self.rx:
            gate(q_machine=qm)
        self.frozen(q_machine=qm)
        for gate in self.ry:
            gate(q_machine=qm)
        return self.measure(q_machine=qm)


class Entangled(QModule):
    """RY of the input on wire 0, a daggered controlled phase, a CRX, then a
    trainable RYY and IsingZZ; measures X0."""

    def __init__(self, qm):
        super().__init__()
        self.qm = qm
        self.ryy = vqc.RYY(has_params=True, trainable=True, init_params=1.0046, wires=[1, 0], dtype=kcomplex128)
        self.zz = vqc.IsingZZ(has_params=True, trainable=True, init_params=1.5321, wires=[1, 2], dtype=kcomplex128)
        self.measure = MeasureAll({"X0": 1.0})

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        vqc.RY(wires=0, dtype=kcomplex128)(params=x, q_machine=qm)
        vqc.ControlledPhaseShift(init_params=-1.3037, wires=[0, 1], use_dagger=True, dtype=kcomplex128)(q_machine=qm)
        vqc.CRX(init_params=2.8183, wires=[2, 0], dtype=kcomplex128)(q_machine=qm)
        self.ryy(q_machine=qm)
        self.zz(q_machine=qm)
        return self.measure(q_machine=qm)


def train_once(layer, x, requires_grad):
    """Output, Jacobian, parameter gradients and (when asked) input gradient of one forward and backward."""
    xt = QTensor(x, dtype=kfloat64, requires_grad=requires_grad)
    y = layer(xt)
    weights = np.arange(1.0, 1.0 + y.shape[1])
    (y * QTensor(np.broadcast_to(weights, y.shape).copy())).sum().backward()
    return (y.to_numpy(), layer.jac.to_numpy(), [p.grad.to_numpy() for p in layer.parameters()],
            xt.grad.to_numpy() if requires_grad else None)


def both(model, n, x, requires_grad, *args):
    dist = train_once(DistQnLayerAdjoint(model(machine(n, grad_switch="adjoint"), *args)), x, requires_grad)
    single = train_once(QnLayerAdjoint(model(QEngine(n, dtype=kcomplex128, grad_switch="adjoint"), *args)), x,
                        requires_grad)
    return dist, single


def record_gates(qm):
    qm.reset_states(2)
    vqc.PauliX(wires=0)(q_machine=qm)
    vqc.RY(init_params=0.4, wires=qm.num_wires - 1)(q_machine=qm)
    return len(qm.op_history)


# ---- refusals: the same on every rank, before any exchange

refused = {}
qm = machine(3, configure=False)
recorded = record_gates(qm)
refused["unconfigured"] = outcome(lambda: MeasureAll({"Z0": 1.0})(qm))
refused["unconfigured_history"] = len(qm.op_history) == recorded  # the refused measurement recorded nothing
layer = DistQnLayerAdjoint(OneQubitGates(machine(3, grad_switch="adjoint", configure=False), {"Z0": 1.0}))
refused["unconfigured_layer"] = outcome(lambda: layer(QTensor(np.ones((2, 1)), requires_grad=True)))
for batch in (1, 2):  # a batch of 2 on four ranks with global_qubit 1 passes the reorder's size check
    qm = machine(3, g=1 if SIZE == 4 else 2)
    qm.reset_states(batch)
    vqc.PauliX(wires=0)(q_machine=qm)
    refused[f"mismatch_{batch}"] = outcome(lambda: MeasureAll({"Z0": 1.0})(qm))
qm = machine(3)
recorded = record_gates(qm)
refused["Samples"] = (outcome(lambda: Samples(wires=[0], shots=3)(qm)), len(qm.op_history) == recorded)
layer = DistQnLayerAdjoint(OneQubitGates(machine(3, grad_switch="adjoint"), {"Z0": 1.0}))
layer.vqc_module.measure = Probability([0])
refused["adjoint_probability"] = outcome(lambda: layer(QTensor(np.ones((2, 1)), requires_grad=True)))
qm = machine(4)
qm.reset_states(1)
wide = list(range(4 - G + 1))  # one wire more than a shard holds
refused["wide_hermitian"] = outcome(lambda: HermitianExpval({"wires": wide, "observables": np.eye(2**len(wide))})(qm))
qm = machine(G)  # as many global qubits as the state has: no local one left
qm.reset_states(1)
refused["no_local_qubit"] = outcome(lambda: MeasureAll({"I0": 1.0})(qm))
refused["QnLayerAdjoint"] = outcome(
    lambda: QnLayerAdjoint(OneQubitGates(machine(3, grad_switch="adjoint"), {"Z0": 1.0})))
world.all_reduce(QTensor(np.ones(1)), c_op="sum")  # every rank is still in step
r["refused"] = refused

# Autograd through the shards outside the adjoint method: the forward gives the values, a backward refuses.
x = np.array([[0.3, -0.7, 1.1], [-0.8, 0.2, 0.5]])
obs = {"Z0": 0.7, "X1": -0.4, "Y2": 0.3}
xt = QTensor(x, dtype=kfloat64, requires_grad=True)
y = OneQubitGates(machine(3), obs)(xt)
with no_grad():
    evaluated = OneQubitGates(machine(3), obs)(QTensor(x, dtype=kfloat64)).to_numpy()
expected = OneQubitGates(QEngine(3, dtype=kcomplex128), obs)(QTensor(x, dtype=kfloat64)).to_numpy()
r["autograd"] = (y.to_numpy(), evaluated, expected, outcome(lambda: y.sum().backward()), xt.grad is None)
qm = machine(3)
qm.reset_states(2)
vqc.RX(has_params=True, trainable=True, init_params=0.3, wires=0, dtype=kcomplex128)(q_machine=qm)  # one parameter
r["autograd_probability"] = outcome(lambda: Probability([0, 2])(qm).sum().backward())

# ---- probabilities and Hermitian expectations of the whole register, on every rank
n = 4
rng = np.random.default_rng(3)
circuit = [("RY", [w], float(a)) for w, a in enumerate(rng.uniform(-2, 2, n))] + [
    ("CNOT", [0, 3], None), ("RX", [2], 0.7), ("CNOT", [1, 2], None), ("Hadamard", [0], None)]
H = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
H = H + H.conj().T


def measured(qm, measurement):
    qm.reset_states(2)
    for name, wires, angle in circuit:
        gate = getattr(vqc, name)
        (gate(wires=wires) if angle is None else gate(init_params=angle, wires=wires))(q_machine=qm)
    return measurement(qm).to_numpy()


whole = {}
for wires in ([0], [3], [3, 1], [2, 0, 1], [0, 1, 2, 3]):  # wires local and global, in any order
    whole[("Probability", tuple(wires))] = [measured(qm, Probability(wires))
                                            for qm in (machine(n), QEngine(n, dtype=kcomplex128))]
for wires in ([0, 1], [3, 0], [2, 3]):
    whole[("HermitianExpval", tuple(wires))] = [measured(qm, HermitianExpval({"wires": wires, "observables": H}))
                                                for qm in (machine(n), QEngine(n, dtype=kcomplex128))]
r["whole"] = whole

# ---- one local qubit per shard, against the single-process adjoint layer
n = G + 1
obs = [{"Z0": 0.7, "X1": -0.4}, {"Y0 Z1": 0.9, "Z1": 0.5}]
r["one_local"] = [both(OneQubitGates, n, x[:, :n], grad, obs) for grad in (True, False)]

# ---- a state written into the shards: its expectations are the single-process machine's
n = 3
L = n - G
full = np.stack([np.arange(1, 2**n + 1), np.arange(2**n, 0, -1)]).astype(np.complex128)
full /= np.linalg.norm(full, axis=1, keepdims=True)
circuits = [[("PauliX", [0], None)], [("RY", [0], 0.4), ("RX", [n - 1], 0.3), ("Hadamard", [1], None)],
            [("RX", [1], -0.6), ("PauliY", [0], None)]]
obs = {"Z1": 1.0, "X0": 0.5, "Z2": -0.3, "Y0": 0.25}
written = []
for circuit in circuits:
    answers = []
    for qm, state in ((machine(n), full[:, RANK * 2**L:(RANK + 1) * 2**L]), (QEngine(n, dtype=kcomplex128), full)):
        qm.reset_states(2)
        qm.states = QTensor(state.reshape([2] + [2] * (qm.states.ndim - 1)).copy())
        for name, wires, angle in circuit:
            gate = getattr(vqc, name)
            (gate(wires=wires) if angle is None else gate(init_params=angle, wires=wires))(q_machine=qm)
        answers.append(MeasureAll(obs)(qm).to_numpy())
    written.append(answers)
r["written"] = written

# ---- a first tile split over the batch (two ranks): input with and without gradient, batches of 2 and 4
n = 3 if SIZE == 2 else 4
r["entangled"] = {(batch, grad): both(Entangled, n, np.linspace(-0.8, 0.6, batch)[:, None], grad)
                  for batch in (2, 4) for grad in (False, True)}

# ---- hybrid training on an empty training set: refused on every rank before any transfer
from pytorvane.distributed.hybrid.wrapper import HybridParallelTrainingWrapper
from pytorvane.nn import CategoricalCrossEntropy
from tests.distributed.hybrid_models import Dataset, classic_layers

args = {"train_batch_size": 4, "train_micro_batch_size_per_gpu": 2, "loss": CategoricalCrossEntropy(), "steps": 1,
        "data_parallel_size": 1, "pipeline_parallel_size": SIZE, "bit_parallel_size": 1, "steps_per_print": 0}
empty = {}
empty["epochs"] = outcome(lambda: HybridParallelTrainingWrapper(dict(args, epochs=0), classic_layers(), Dataset()))
empty["samples"] = outcome(lambda: HybridParallelTrainingWrapper(dict(args), classic_layers(), Dataset(n=0)))
world.all_reduce(QTensor(np.ones(1)), c_op="sum")
r["empty"] = empty
save(r)
'''


def _check_pair(dist, single):
    for got, want in zip(dist, single):
        if want is None:
            assert got is None
        elif isinstance(want, list):
            for g, w in zip(got, want):
                np.testing.assert_allclose(g, w, atol=1e-10)
        else:
            np.testing.assert_allclose(got, want, atol=1e-10)


@pytest.mark.parametrize("world", [2, 4])
def test_sharded_machine_setup_and_faults(tmp_path, world):
    results, _ = run_mpi(BODY, world, tmp_path, timeout=240)
    g = int(np.log2(world))
    wrong = 1 if world == 4 else 2
    for r in results:
        refused = r["refused"]
        configure = (f"MeasureAll: this DistributedQEngine holds its shard of a 3-qubit state shared by {world} "
                     "processes, so its gates must be recorded and run shard by shard: call set_just_defined(True), "
                     f"set_save_op_history_flag(True) and set_qr_config({{'qubit': 3, 'global_qubit': {g}}}) before "
                     "the circuit's gates")
        assert refused["unconfigured"] == ("ValueError", configure)
        assert refused["unconfigured_layer"] == ("ValueError", configure)
        assert refused["unconfigured_history"]
        for batch in (1, 2):
            assert refused[f"mismatch_{batch}"] == (
                "ValueError", f"MeasureAll: set_qr_config's global_qubit {wrong} does not match the {world} processes "
                              f"that share this machine's state (2**global_qubit of them): use global_qubit {g}")
        assert refused["Samples"] == ((
            "ValueError", f"Samples cannot measure a sharded DistributedQEngine: its state lies on {world} "
                          "processes, and a sharded machine measures with MeasureAll, Probability and HermitianExpval "
                          "only"), True)
        assert refused["adjoint_probability"] == (
            "ValueError", "DistQnLayerAdjoint differentiates circuits that end with MeasureAll, and this one ends "
                          "with Probability: measure it with MeasureAll, or outside the layer")
        local = 4 - g
        assert refused["wide_hermitian"] == (
            "ValueError", f"HermitianExpval acts on {local + 1} wires: a shard holds {local} local qubits, so it can "
                          f"act on at most {local} wires")
        for dist, single in r["whole"].values():
            np.testing.assert_allclose(dist, single, atol=1e-12)
        assert refused["no_local_qubit"] == (
            "ValueError", f"MeasureAll: {world} processes leave no local qubit in the shards of a {g}-qubit state: "
                          f"run it on at most {world // 2} processes (2**(num_wires - 1))")
        kind, message = refused["QnLayerAdjoint"]
        assert kind == "AssertionError" and message.startswith("A QEngine is need in a vqc Module's members.")
        assert "wrap the module in DistQnLayerAdjoint" in message

        y, evaluated, expected, backward, no_grad_written = r["autograd"]
        np.testing.assert_allclose(y, expected, atol=1e-12)
        np.testing.assert_allclose(evaluated, expected, atol=1e-12)
        assert backward == ("ValueError", "a sharded DistributedQEngine is differentiated by the adjoint method "
                            "only: build the machine with grad_switch='adjoint' and train the circuit module in "
                            "DistQnLayerAdjoint (or run this forward under no_grad())")
        assert no_grad_written
        assert r["autograd_probability"] == backward

        for dist, single in r["one_local"]:
            _check_pair(dist, single)
        for dist, single in r["written"]:
            np.testing.assert_allclose(dist, single, atol=1e-12)
        for dist, single in r["entangled"].values():
            _check_pair(dist, single)

        empty = "hybrid training needs at least one training sample, but the training set is empty"
        assert r["empty"]["epochs"] == ("ValueError", empty + " (args['epochs'] = 0): give a non-empty data set "
                                        "and epochs >= 1")
        assert r["empty"]["samples"] == ("ValueError", empty + " (args['epochs'] = 1): give a non-empty data set "
                                         "and epochs >= 1")
