"""A deep copy of a model is a model of its own (``best = copy.deepcopy(model)``
in a training loop): its parameters are leaf parameters, a backward through
the copy fills only the copy's gradients, and an optimizer over the copy's
parameters moves the copy and leaves the original (values, gradients,
buffers) as it was. Parameters shared within the model stay shared within
the copy."""

import copy

import numpy as np
import pytest

from pytorvane import backends

RNG = np.random.default_rng(11)


def _native_values(t):
    return t.to_numpy().copy()


def _torch_values(t):
    return t.detach().numpy().copy()


class _Kind:
    """How to build, feed and train a model of one backend."""

    def __init__(self, backend, build, inputs):
        self.backend, self.build, self.inputs = backend, build, inputs

    def values(self, t):
        return _torch_values(t) if self.backend == "torch" else _native_values(t)

    def train_step(self, model):
        """One step of plain gradient descent on the model's parameters, from a weighted sum of its output."""
        out = model(self.inputs())
        out = out[0] if isinstance(out, tuple) else out
        if self.backend == "torch":
            import torch

            weights = torch.tensor(RNG.standard_normal(tuple(out.shape)), dtype=out.dtype)
            (out * weights).sum().backward()
            optimizer = torch.optim.SGD(model.parameters(), lr=0.5)
        else:
            from pytorvane.optim import SGD
            from pytorvane.tensor import QTensor

            weights = QTensor(RNG.standard_normal(tuple(out.shape)).astype(np.float32))
            (out * weights).sum().backward()
            optimizer = SGD(model.parameters(), lr=0.5)
        optimizer.step()


def _qtensor(shape):
    from pytorvane.tensor import QTensor

    return QTensor(RNG.standard_normal(shape).astype(np.float32))


def _circuit(torch_flavour, adjoint=False):
    """Two wires: an input RY, a trainable RX and a trainable RZ, a measurement."""
    from pytorvane.qnn.vqc.common import qreadout

    if torch_flavour:
        from pytorvane.nn.torch import TorchModule as Base
        from pytorvane.qnn.vqc.sv.torch import RX, RY, RZ
        from pytorvane.qnn.vqc.sv.torch.qengine import QEngine
    else:
        from pytorvane.nn import Module as Base
        from pytorvane.qnn.vqc import RX, RY, RZ, QEngine

    class Circuit(Base):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(2, grad_switch="adjoint" if adjoint else "")
            self.rx = RX(has_params=True, trainable=True, wires=0)
            self.rz = RZ(has_params=True, trainable=True, wires=1)
            self.measure = qreadout.MeasureAll(obs={"Z0": 1.0, "X1": 0.5})

        def forward(self, angles):
            self.qm.reset_states(angles.shape[0])
            RY(wires=1)(params=angles, q_machine=self.qm)
            self.rx(q_machine=self.qm)
            self.rz(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

    return Circuit()


def _linear():
    from pytorvane.nn import Linear

    return Linear(3, 2)


def _conv():
    from pytorvane.nn import Conv2D

    return Conv2D(2, 3, (3, 3), padding=(1, 1))


def _norm():
    from pytorvane.nn import BatchNorm2d

    return BatchNorm2d(3)


def _recurrent():
    from pytorvane.nn import LSTM

    return LSTM(3, 4, num_layers=2)


def _adjoint():
    from pytorvane.qnn.vqc import QnLayerAdjoint

    return QnLayerAdjoint(_circuit(False, adjoint=True))


def _embedding():
    from pytorvane.nn.torch.embedding import Embedding

    return Embedding(5, 3)


def _torch_angles():
    import torch

    return torch.tensor(RNG.standard_normal((3, 1)), dtype=torch.float32)


def _torch_indices():
    import torch

    return torch.tensor([[0, 3], [4, 3]])


KINDS = {
    "linear": _Kind("pytorvane", _linear, lambda: _qtensor((4, 3))),
    "conv": _Kind("pytorvane", _conv, lambda: _qtensor((2, 2, 4, 4))),
    "norm-with-buffers": _Kind("pytorvane", _norm, lambda: _qtensor((4, 3, 2, 2))),
    "recurrent": _Kind("pytorvane", _recurrent, lambda: _qtensor((2, 5, 3))),
    "quantum": _Kind("pytorvane", lambda: _circuit(False), lambda: _qtensor((3, 1))),
    "quantum-adjoint": _Kind("pytorvane", _adjoint, lambda: _qtensor((3, 1))),
    "torch-quantum": _Kind("torch", lambda: _circuit(True), _torch_angles),
    "torch-embedding": _Kind("torch", _embedding, _torch_indices),
}


@pytest.fixture
def backend_of(request):
    previous = backends.get_backend_name()
    yield lambda name: backends.set_backend(name)
    backends.set_backend(previous)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_copied_model_trains_on_its_own(backend_of, kind):
    kind = KINDS[kind]
    backend_of(kind.backend)
    model = kind.build()
    kind.train_step(model)  # the original has run and holds gradients of its own
    params, buffers = list(model.parameters()), list(model.buffers())
    assert params
    before = [kind.values(p) for p in params]
    grads = [kind.values(p.grad) for p in params]
    kept_buffers = [kind.values(b) for b in buffers]

    best = copy.deepcopy(model)
    copied = list(best.parameters())
    assert len(copied) == len(params)
    for mine, theirs, values in zip(copied, params, before):
        assert mine is not theirs and type(mine) is type(theirs)
        assert mine.is_leaf and mine.requires_grad
        np.testing.assert_array_equal(kind.values(mine), values)

    kind.train_step(best)
    # The copy moved; the original's values, gradients and buffers are as they were.
    for mine, theirs, values, grad in zip(copied, params, before, grads):
        assert mine.grad is not None
        assert not np.array_equal(kind.values(mine), values)
        np.testing.assert_array_equal(kind.values(theirs), values)
        np.testing.assert_array_equal(kind.values(theirs.grad), grad)
    for buffer, values in zip(buffers, kept_buffers):
        np.testing.assert_array_equal(kind.values(buffer), values)
    if kind.build is _norm:  # the copy's running statistics moved with it
        assert not np.array_equal(kind.values(best.global_mean), kind.values(model.global_mean))


@pytest.mark.parametrize("backend", ["pytorvane", "torch"])
def test_a_shared_parameter_stays_shared_within_the_copy(backend_of, backend):
    backend_of(backend)
    build = _embedding if backend == "torch" else _linear
    layer, other = build(), build()
    other._parameters["weights"] = layer._parameters["weights"]  # a second layer over the same weights
    pair = [layer, other]
    weight = lambda m: m.weights  # noqa: E731
    first, second = copy.deepcopy(pair)
    assert weight(first) is weight(second)
    assert weight(first) is not weight(layer)
    # One copy per deep copy, whatever reached the parameter first.
    again = copy.deepcopy([weight(layer), pair])
    assert again[0] is weight(again[1][0]) is weight(again[1][1])
