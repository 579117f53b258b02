"""The models and data of the hybrid training tests, shared by the test
processes and the rank scripts: the same seeds give the same model and data
in every process."""

import numpy as np

import pytorvane.qnn.vqc as vqc
from pytorvane.qnn.vqc import MeasureAll, QModule

FEATURES, CLASSES, QUBITS = 8, 10, 6
CLASSIC_SIZES = (FEATURES, 6, 4, CLASSES)


class Dataset:
    """Samples of 8 float32 features with int64 labels in 10 classes."""

    def __init__(self, n=32, seed=3):
        rng = np.random.default_rng(seed)
        self.data = rng.uniform(-1, 1, (n, FEATURES)).astype(np.float32)
        self.labels = rng.integers(0, CLASSES, n).astype(np.int64)

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        return self.data[i], self.labels[i]


def set_linear(layer, rng):
    for p in (layer.weights, layer.bias):
        np.array(p.data, copy=False)[...] = rng.standard_normal(p.shape).astype(np.float32) * 0.5
    return layer


def classic_layers(seed=7):
    """Linear 8-6, Tanh, Linear 6-4, Tanh, Linear 4-10."""
    from pytorvane.nn import Linear, Tanh

    rng = np.random.default_rng(seed)
    a, b, c = (set_linear(Linear(i, o), rng) for i, o in zip(CLASSIC_SIZES, CLASSIC_SIZES[1:]))
    return [a, Tanh(), b, Tanh(), c]


def classic_parameters(layers):
    """The parameters of each layer of ``classic_layers``, by layer position."""
    return {i: [layer.weights, layer.bias] for i, layer in enumerate(layers) if hasattr(layer, "weights")}


def torch_classic_oracle(seed, trainset, steps, batch, lr):
    """The classic model in torch in one process: one Adam step per whole
    batch with a mean loss. The losses and, by layer position, the parameters."""
    import torch

    layers = classic_layers(seed)
    model = []
    for layer in layers:
        if hasattr(layer, "weights"):
            lin = torch.nn.Linear(layer.input_channels, layer.output_channels)
            with torch.no_grad():
                lin.weight.copy_(torch.from_numpy(np.array(layer.weights.to_numpy())))
                lin.bias.copy_(torch.from_numpy(np.array(layer.bias.to_numpy())))
            model.append(lin)
        else:
            model.append(torch.nn.Tanh())
    net = torch.nn.Sequential(*model)
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    losses = []
    for step in range(steps):
        idx = (step * batch + np.arange(batch)) % len(trainset.data)
        loss = torch.nn.functional.cross_entropy(net(torch.from_numpy(trainset.data[idx])),
                                                 torch.from_numpy(trainset.labels[idx]))
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    params = {i: [m.weight.detach().numpy(), m.bias.detach().numpy()] for i, m in enumerate(net)
              if isinstance(m, torch.nn.Linear)}
    return losses, params


class QCircuit(QModule):
    """Six qubits: an RY encoding of the first six features, then two layers
    of trainable RY on every qubit and a CNOT ring; measures Z0 + 0.5 X1 Z3.
    (Z0 alone leaves the last rotation of wire 0 without effect: Adam would
    turn the rounding noise of its zero gradient into full steps.)"""

    def __init__(self, qm, seed=11, layers=2):
        super().__init__()
        self.qm = qm
        rng = np.random.default_rng(seed)
        n = self.wires = qm.num_wires
        self.gates = []
        for k in range(layers * n):
            gate = vqc.RY(has_params=True, trainable=True, init_params=rng.uniform(-2, 2, size=(1, 1)),
                          wires=k % n, dtype=qm.dtype)
            setattr(self, f"ry{k}", gate)
            self.gates.append(gate)
        self.measure = MeasureAll({"Z0": 1.0, "X1 Z3": 0.5})

    def forward(self, x):
        qm, n = self.qm, self.wires
        qm.reset_states(x.shape[0])
        for w in range(n):
            vqc.RY(init_params=x[:, [w]], wires=w, dtype=qm.dtype)(q_machine=qm)
        for k, gate in enumerate(self.gates):
            gate(q_machine=qm)
            if k % n == n - 1:
                for w in range(n):
                    vqc.CNOT(wires=[w, (w + 1) % n], dtype=qm.dtype)(q_machine=qm)
        return self.measure(q_machine=qm)


def sharded_machine(bit_size, bit_rank, grad_switch="adjoint"):
    """A bit-group machine of the six qubits, recording for the reorder mode."""
    from pytorvane.distributed.hybrid import HybridDistributedQEngine

    qm = HybridDistributedQEngine(QUBITS, bit_size, bit_rank, grad_switch=grad_switch)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"qubit": QUBITS, "global_qubit": int(np.log2(bit_size))})
    return qm


def quantum_layers(qm, seed=13):
    """The quantum model over the machine ``qm``: the six-qubit circuit in an
    adjoint layer (distributed for a distributed machine), then Linear 1-10."""
    from pytorvane.distributed.qubits_reorder import DistQnLayerAdjoint
    from pytorvane.distributed.qubits_reorder.distributed_qengine import DistributedQEngine
    from pytorvane.nn import Linear
    from pytorvane.qnn.vqc import QnLayerAdjoint

    adjoint = DistQnLayerAdjoint if isinstance(qm, DistributedQEngine) else QnLayerAdjoint
    return [adjoint(QCircuit(qm)), set_linear(Linear(1, CLASSES), np.random.default_rng(seed))]


def quantum_oracle(trainset, steps, batch, lr):
    """The quantum model on a single-process machine in one process: one
    Adam step per whole batch with a mean loss. The losses and, by layer
    position, the parameters."""
    from pytorvane.nn import CategoricalCrossEntropy
    from pytorvane.optim import Adam
    from pytorvane.qnn.vqc import QEngine
    from pytorvane.tensor import QTensor

    layers = quantum_layers(QEngine(QUBITS, grad_switch="adjoint"))
    params = [p for layer in layers for p in layer.parameters()]
    opt, loss_fn, losses = Adam(params, lr=lr), CategoricalCrossEntropy(), []
    for step in range(steps):
        idx = (step * batch + np.arange(batch)) % len(trainset.data)
        y = QTensor(np.ascontiguousarray(trainset.data[idx]))
        for layer in layers:
            y = layer(y)
        loss = loss_fn(trainset.labels[idx], y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(float(loss.to_numpy().reshape(-1)[0]))
    return losses, {i: [p.to_numpy().copy() for p in layer.parameters()] for i, layer in enumerate(layers)}
