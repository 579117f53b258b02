"""Trains a small classifier on the native core.

Two interleaved spirals, an MLP 2 -> 32 -> 32 -> 1 with tanh hidden layers and
a logistic output, full-batch gradient descent with momentum. Every operation
runs on the core's differentiable kernels; gradients come from its autograd
engine.
"""

import time

import numpy as np

from pytorvane import _core

Tensor = _core.Tensor
ad = _core.torvane.autograd

SEED = 7
POINTS_PER_CLASS = 200
HIDDEN = 32
EPOCHS = 600
LEARNING_RATE = 0.5
MOMENTUM = 0.9


def spirals(n, rng):
    t = np.sqrt(rng.uniform(0.05, 1.0, n)) * 3 * np.pi
    arm = np.stack([t * np.cos(t), t * np.sin(t)], axis=1) / (3 * np.pi)
    x = np.concatenate([arm, -arm]) + rng.normal(0, 0.02, (2 * n, 2))
    y = np.concatenate([np.zeros(n), np.ones(n)])
    return x.astype(np.float32), y.astype(np.float32).reshape(-1, 1)


def parameter(array):
    t = Tensor(array.astype(np.float32))
    t.requires_grad = True
    return t


def main():
    rng = np.random.default_rng(SEED)
    x_np, y_np = spirals(POINTS_PER_CLASS, rng)
    x, y = Tensor(x_np), Tensor(y_np)

    def glorot(n_in, n_out):
        return rng.normal(0, np.sqrt(2.0 / (n_in + n_out)), (n_in, n_out))

    params = [
        parameter(glorot(2, HIDDEN)), parameter(np.zeros(HIDDEN)),
        parameter(glorot(HIDDEN, HIDDEN)), parameter(np.zeros(HIDDEN)),
        parameter(glorot(HIDDEN, 1)), parameter(np.zeros(1)),
    ]
    velocity = [Tensor.zeros(p.shape, 0, p.dtype) for p in params]

    def forward(inputs):
        w1, b1, w2, b2, w3, b3 = params
        h = ad.tanh(ad.matmul(inputs, w1) + b1)
        h = ad.tanh(ad.matmul(h, w2) + b2)
        return ad.sigmoid(ad.matmul(h, w3) + b3)

    def bce(p, target):
        eps = 1e-6
        log_p = ad.log(p + eps)
        log_q = ad.log((1 + eps) - p)
        return ad.neg(ad.mean(target * log_p + (1 - target) * log_q))

    start = time.perf_counter()
    for epoch in range(1, EPOCHS + 1):
        for p in params:
            p.zero_grad()
        loss = bce(forward(x), y)
        ad.backward([loss], [None], False, False, [])
        _core.torvane.set_grad_enabled(False)
        for p, v in zip(params, velocity):
            v.mul_(MOMENTUM)
            v.add_(p.grad())
            p.sub_(v * LEARNING_RATE)
        _core.torvane.set_grad_enabled(True)
        if epoch == 1 or epoch % 100 == 0:
            print(f"epoch {epoch:4d}  loss {np.array(loss).item():.4f}")
    elapsed = time.perf_counter() - start

    _core.torvane.set_grad_enabled(False)
    predicted = np.array(forward(x)) > 0.5
    _core.torvane.set_grad_enabled(True)
    accuracy = float(np.mean(predicted == (y_np > 0.5)))
    print(f"trained {EPOCHS} epochs on {len(x_np)} points in {elapsed:.2f} s; accuracy {accuracy:.1%}")


if __name__ == "__main__":
    main()
