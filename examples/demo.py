"""Trains two small classifiers with pytorvane.

1. A classic MLP on two interleaved spirals: 2 -> 32 -> 32 -> 1, tanh hidden
   layers, a logistic output, full-batch training with Adam.
2. A variational quantum classifier on points inside or outside a circle: a
   two-qubit circuit that re-uploads each point into RY rotations between
   trainable RY/RZ layers and a CNOT, read out as the expectation of Z on the
   first qubit. The whole batch runs as one batched state vector.

Both models are plain tensor programs: parameters are `Parameter` tensors,
gradients come from `backward`, and `Adam` updates the parameters in place.
"""

import time

import numpy as np

import pytorvane.qnn.vqc as vqc
import pytorvane.tensor as T
from pytorvane.dtype import kcomplex64
from pytorvane.nn.parameter import Parameter
from pytorvane.optim import Adam
from pytorvane.tensor import QTensor, no_grad

SEED = 7


def spirals(n, rng):
    t = np.sqrt(rng.uniform(0.05, 1.0, n)) * 3 * np.pi
    arm = np.stack([t * np.cos(t), t * np.sin(t)], axis=1) / (3 * np.pi)
    x = np.concatenate([arm, -arm]) + rng.normal(0, 0.02, (2 * n, 2))
    y = np.concatenate([np.zeros(n), np.ones(n)])
    return x.astype(np.float32), y.astype(np.float32).reshape(-1, 1)


def parameter(array):
    p = Parameter(array.shape)
    p.copy_value_from(QTensor(array.astype(np.float32)))
    return p


def sigmoid(z):
    return (T.tanh(z * 0.5) + 1.0) * 0.5


def bce(p, target, eps=1e-6):
    return -T.mean(target * T.log(p + eps) + (1.0 - target) * T.log((1.0 + eps) - p))


def train_mlp(rng, points_per_class=200, hidden=32, epochs=600, lr=0.02):
    x_np, y_np = spirals(points_per_class, rng)
    x, y = QTensor(x_np), QTensor(y_np)

    def glorot(n_in, n_out):
        return rng.normal(0, np.sqrt(2.0 / (n_in + n_out)), (n_in, n_out))

    params = [parameter(glorot(2, hidden)), parameter(np.zeros(hidden)),
              parameter(glorot(hidden, hidden)), parameter(np.zeros(hidden)),
              parameter(glorot(hidden, 1)), parameter(np.zeros(1))]
    opt = Adam(params, lr=lr)

    def forward(inputs):
        w1, b1, w2, b2, w3, b3 = params
        h = T.tanh(inputs @ w1 + b1)
        h = T.tanh(h @ w2 + b2)
        return sigmoid(h @ w3 + b3)

    start = time.perf_counter()
    for epoch in range(1, epochs + 1):
        opt.zero_grad()
        loss = bce(forward(x), y)
        loss.backward()
        opt.step()
        if epoch == 1 or epoch % 200 == 0:
            print(f"  epoch {epoch:4d}  loss {loss.item():.4f}")
    with no_grad():
        accuracy = float(np.mean((forward(x).to_numpy() > 0.5) == (y_np > 0.5)))
    print(f"  {epochs} epochs on {len(x_np)} points in {time.perf_counter() - start:.2f} s; accuracy {accuracy:.1%}")


def circle(n, rng):
    x = rng.uniform(-1, 1, (n, 2)).astype(np.float32)
    y = (np.sum(x**2, axis=1) < 0.55).astype(np.float32).reshape(-1, 1)
    return x, y


def train_vqc(rng, points=200, layers=3, epochs=80, lr=0.1):
    x_np, y_np = circle(points, rng)
    # rows of angles per upload: [B, 1] for each wire
    angles = [QTensor(np.ascontiguousarray(np.pi * x_np[:, [w]])) for w in range(2)]
    y = QTensor(y_np)
    weights = parameter(rng.uniform(-np.pi, np.pi, (layers, 4)))
    bias = parameter(np.zeros(1))
    machine = vqc.QEngine(2, dtype=kcomplex64)
    upload = [vqc.RY(wires=w) for w in range(2)]
    ry = [vqc.RY(wires=w) for w in range(2)]
    rz = [vqc.RZ(wires=w) for w in range(2)]
    cnot = vqc.CNOT(wires=[0, 1])

    def forward():
        machine.reset_states(points)
        for layer in range(layers):
            for w in range(2):
                upload[w](params=angles[w], q_machine=machine)
                ry[w](params=weights[layer, 2 * w], q_machine=machine)
                rz[w](params=weights[layer, 2 * w + 1], q_machine=machine)
            cnot(q_machine=machine)
        amplitudes = machine.states  # [B, 2, 2]
        probs = (amplitudes * amplitudes.conj()).real()
        z0 = T.sums(probs[:, 0, :], 1) - T.sums(probs[:, 1, :], 1)  # <Z> on qubit 0
        return sigmoid(T.reshape(z0, [points, 1]) * 4.0 + bias)

    opt = Adam([weights, bias], lr=lr)
    start = time.perf_counter()
    for epoch in range(1, epochs + 1):
        opt.zero_grad()
        loss = bce(forward(), y)
        loss.backward()
        opt.step()
        if epoch == 1 or epoch % 20 == 0:
            print(f"  epoch {epoch:4d}  loss {loss.item():.4f}")
    with no_grad():
        accuracy = float(np.mean((forward().to_numpy() > 0.5) == (y_np > 0.5)))
    print(f"  {epochs} epochs on {points} points in {time.perf_counter() - start:.2f} s; accuracy {accuracy:.1%}")


def main():
    rng = np.random.default_rng(SEED)
    print("MLP on two spirals")
    train_mlp(rng)
    print("variational quantum classifier on a circle")
    train_vqc(rng)


if __name__ == "__main__":
    main()
