"""A mixed torch model: a variational quantum circuit on the torch
state-vector machine feeding a ``torch.nn.Linear`` layer, trained end to end
on the torch backend.

The task: points of the square [-1, 1]^2, labelled by whether they lie inside
a circle. Each point is uploaded into RY rotations on four qubits, followed by
trainable RY/RZ layers and rings of CNOTs; the expectations <Z_i> of the four
qubits go through the linear layer to one logit. The model is a
``TorchModule``, so its parameters are plain torch tensors: it trains once
with ``torch.optim.Adam`` and once with ``pytorvane.optim.Adam``.

    make demo-torch
"""

import time

import numpy as np
import torch

import pytorvane.optim
from pytorvane import backends
from pytorvane.nn.torch import TorchModule, TorchModuleList
from pytorvane.qnn.vqc import MeasureAll
from pytorvane.qnn.vqc.sv.torch import CNOT, RY, RZ
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine

WIRES = 4
LAYERS = 2
SEED = 7


class Model(TorchModule):
    """Circuit (4 qubits, <Z_i> read-out) -> Linear(4, 1): one logit per point."""

    def __init__(self, layers=LAYERS):
        super().__init__()
        self.qm = QEngine(WIRES)
        # feature k of a point goes to the wires k, k + 2, ...
        self.upload = TorchModuleList([RY(wires=w) for w in range(WIRES)])
        self.trained = TorchModuleList([gate(has_params=True, trainable=True, wires=w)
                                        for _ in range(layers) for gate in (RY, RZ) for w in range(WIRES)])
        self.ring = TorchModuleList([CNOT(wires=[w, (w + 1) % WIRES]) for w in range(WIRES)])
        self.measure = MeasureAll([{f"Z{w}": 1.0} for w in range(WIRES)])
        self.fc = torch.nn.Linear(WIRES, 1)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        angles = torch.pi * x
        for w, gate in enumerate(self.upload):
            gate(params=angles[:, [w % 2]], q_machine=self.qm)
        per_layer = 2 * WIRES
        for start in range(0, len(self.trained), per_layer):
            for gate in self.trained[start:start + per_layer]:
                gate(q_machine=self.qm)
            for cnot in self.ring:
                cnot(q_machine=self.qm)
        return self.fc(self.measure(q_machine=self.qm))


def circle(n, rng):
    x = rng.uniform(-1, 1, (n, 2)).astype(np.float32)
    y = (np.sum(x ** 2, axis=1) < 0.55).astype(np.float32).reshape(-1, 1)
    return torch.from_numpy(x), torch.from_numpy(y)


def train(optimizer="torch", steps=60, points=200, lr=0.1, seed=SEED, log_every=15):
    """Trains a fresh model on the circle task with ``optimizer`` ("torch":
    ``torch.optim.Adam``, "pytorvane": ``pytorvane.optim.Adam``); the torch
    backend must be active. Returns the loss of every step and the final
    accuracy."""
    torch.manual_seed(seed)
    x, y = circle(points, np.random.default_rng(seed))
    model = Model()
    if optimizer == "torch":
        opt = torch.optim.Adam(model.parameters(), lr=lr)
    elif optimizer == "pytorvane":
        opt = pytorvane.optim.Adam(model.parameters(), lr=lr)
    else:
        raise ValueError(f"optimizer must be 'torch' or 'pytorvane', got {optimizer!r}")
    loss_fn = torch.nn.BCEWithLogitsLoss()
    losses = []
    for step in range(1, steps + 1):
        opt.zero_grad()
        loss = loss_fn(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
        if log_every and (step == 1 or step % log_every == 0):
            print(f"  step {step:3d}  loss {losses[-1]:.4f}")
    with torch.no_grad():
        accuracy = ((model(x) > 0).float() == y).float().mean().item()
    return losses, accuracy


def main():
    backends.set_backend("torch")
    for name in ("torch", "pytorvane"):
        print(f"circuit + torch.nn.Linear on a circle, {name}.optim.Adam")
        start = time.perf_counter()
        losses, accuracy = train(name)
        print(f"  {len(losses)} steps in {time.perf_counter() - start:.2f} s; "
              f"loss {losses[0]:.4f} -> {losses[-1]:.4f}; accuracy {accuracy:.1%}")


if __name__ == "__main__":
    main()
