"""A few-line numpy state-vector reference for the ready-made circuits, the
models' layers in numpy, and helpers to set and read their tensors."""

import contextlib

import numpy as np

from tests.helpers import apply_np


def _angles(angle, batch):
    return np.broadcast_to(np.asarray(angle, dtype=np.float64).reshape(-1), (batch,))


def rotation(axis, angle, batch):
    """[batch, 2, 2] matrices exp(-i angle P / 2) for P = X, Y or Z."""
    t = _angles(angle, batch) / 2
    c, s = np.cos(t), np.sin(t)
    m = np.zeros((batch, 2, 2), complex)
    if axis == "X":
        m[:, 0, 0] = m[:, 1, 1] = c
        m[:, 0, 1] = m[:, 1, 0] = -1j * s
    elif axis == "Y":
        m[:, 0, 0] = m[:, 1, 1] = c
        m[:, 0, 1], m[:, 1, 0] = -s, s
    else:
        m[:, 0, 0], m[:, 1, 1] = np.exp(-1j * t), np.exp(1j * t)
    return m


class StateRef:
    """``batch`` states of ``n`` wires, wire 0 the most significant bit, from |0...0>."""

    def __init__(self, n, batch):
        s = np.zeros((batch, 2**n), complex)
        s[:, 0] = 1
        self.n, self.batch, self.s = n, batch, s.reshape([batch] + [2] * n)

    def rot(self, axis, wire, angle):
        self.s = apply_np(self.s, rotation(axis, angle, self.batch), [wire])

    def rx(self, wire, angle):
        self.rot("X", wire, angle)

    def ry(self, wire, angle):
        self.rot("Y", wire, angle)

    def rz(self, wire, angle):
        self.rot("Z", wire, angle)

    def rot3(self, wire, phi, theta, omega):
        """The runtime's three-angle rotation: RZ(phi), then RY(theta), then RZ(omega)."""
        self.rz(wire, phi)
        self.ry(wire, theta)
        self.rz(wire, omega)

    def cnot(self, control, target):
        m = np.eye(4)[[0, 1, 3, 2]]
        self.s = apply_np(self.s, m, [control, target])

    def crx(self, control, target, angle):
        m = np.zeros((self.batch, 4, 4), complex)
        m[:, 0, 0] = m[:, 1, 1] = 1
        m[:, 2:, 2:] = rotation("X", angle, self.batch)
        self.s = apply_np(self.s, m, [control, target])

    def ring(self, width):
        """The models' CNOT ring (one CNOT for two wires, none for one)."""
        if width > 2:
            for j in range(width):
                self.cnot(j, (j + 1) % width)
        elif width == 2:
            self.cnot(0, 1)

    def z(self):
        """[batch, n]: the Pauli-Z expectation of each wire."""
        p = np.abs(self.s) ** 2
        out = []
        for w in range(self.n):
            m = np.moveaxis(p, w + 1, 1).reshape(self.batch, 2, -1).sum(-1)
            out.append(m[:, 0] - m[:, 1])
        return np.stack(out, 1)

    def probs(self):
        return (np.abs(self.s) ** 2).reshape(self.batch, -1)


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def linear(layer, v):
    """A ``Linear`` layer in numpy, with its own weights."""
    out = v @ value(layer.weights).T
    return out if layer.bias is None else out + value(layer.bias)


def value(t):
    return np.asarray(t.to_numpy(), dtype=np.float64)


def set_values(param, array):
    from pytorvane.tensor import QTensor

    param.copy_value_from(QTensor(np.asarray(array, dtype=np.float32)))


@contextlib.contextmanager
def package_seed(seed):
    """The package seed set to ``seed`` (None: unset) for the block, then put back."""
    import pytorvane.utils as utils
    from pytorvane import _core

    core = _core.torvane
    previous = core.get_random_seed()
    core.set_random_seed(utils._UNSEEDED if seed is None else seed)
    try:
        yield
    finally:
        core.set_random_seed(previous)


def numeric_grad(f, base, eps=1e-6):
    """Central differences of the scalar ``f`` at the float64 array ``base``."""
    grad = np.zeros_like(base, dtype=np.float64)
    for idx in np.ndindex(base.shape):
        d = np.zeros_like(base, dtype=np.float64)
        d[idx] = eps
        grad[idx] = (f(base + d) - f(base - d)) / (2 * eps)
    return grad
