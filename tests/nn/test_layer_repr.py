"""A model prints as torch prints a module: the tree of its children, each
with its settings (``extra_repr``); ``zero_grad`` of a model."""

import numpy as np
import pytest
import torch

from pytorvane import nn
from pytorvane.nn import Module
from pytorvane.nn.rope import RoPE
from pytorvane.qnn.vqc import CNOT, RY, MeasureAll, PauliZ, Probability, QEngine
from pytorvane.qnn.vqc.common.qreadout import HermitianExpval, Samples
from pytorvane.tensor import QTensor


def _torch_mirror(layer):
    """A torch module tree of the same shape, class names and ``extra_repr``s:
    torch's own printing is the oracle of the layout."""
    cls = type(type(layer).__name__, (torch.nn.Module,), {"extra_repr": lambda self, text=layer.extra_repr(): text})
    mirror = cls()
    for name, child in layer._modules.items():
        mirror.add_module(name, _torch_mirror(child))
    return mirror


class Classifier(Module):
    def __init__(self):
        super().__init__()
        self.qm = QEngine(2)
        self.ry = RY(has_params=True, trainable=True, wires=0)
        self.head = nn.Sequential(nn.Linear(1, 3), nn.Dropout(0.25), nn.Sequential(nn.Identity()))
        self.measure = MeasureAll(obs={"Z0": 1.0})


def test_the_tree_is_laid_out_as_torch_lays_it_out():
    model = Classifier()
    assert repr(model) == repr(_torch_mirror(model))
    assert str(model).splitlines()[:3] == [
        "Classifier(",
        "  (qm): QEngine(num_wires=2, dtype=kcomplex64, batch_size=1, grad_switch='')",
        "  (ry): RY(wires=[0], num_params=1, trainable=True, use_dagger=False)",
    ]


@pytest.mark.parametrize("make, text", [
    (lambda: nn.Linear(2, 3, use_bias=False), "Linear(input_channels=2, output_channels=3, use_bias=False)"),
    (lambda: nn.Conv2D(3, 8, 3), "Conv2D(3, 8, kernel_size=(3, 3), stride=(1, 1))"),
    (lambda: nn.Conv1D(3, 6, 2, stride=2, padding="same", group=3, use_bias=False),
     "Conv1D(3, 6, kernel_size=2, stride=2, padding='same', group=3, use_bias=False)"),
    (lambda: nn.ConvT2D(2, 4, 3, dilation_rate=2, out_padding=1),
     "ConvT2D(2, 4, kernel_size=(3, 3), stride=(1, 1), dilation_rate=(2, 2), out_padding=(1, 1))"),
    (lambda: nn.BatchNorm2d(4, momentum=0.2), "BatchNorm2d(4, momentum=0.2, epsilon=1e-05, affine=True)"),
    (lambda: nn.GroupNorm(2, 4, affine=False), "GroupNorm(2, 4, epsilon=1e-05, affine=False)"),
    (lambda: nn.LayerNorm1d(5), "LayerNorm1d(5, epsilon=1e-05, affine=True)"),
    (lambda: nn.LayerNormNd([2, 3], epsilon=1e-3), "LayerNormNd([2, 3], epsilon=0.001, affine=True)"),
    (lambda: nn.RNN(4, 6, 2, nonlinearity="relu", batch_first=False, bidirectional=True),
     "RNN(4, 6, num_layers=2, nonlinearity='relu', batch_first=False, bidirectional=True)"),
    (lambda: nn.GRU(4, 6, use_bias=False), "GRU(4, 6, use_bias=False)"),
    (lambda: nn.LSTM(4, 6), "LSTM(4, 6)"),
    (lambda: nn.MaxPool2D([2, 2], [1, 1], "same"), "MaxPool2D(kernel=[2, 2], stride=[1, 1], padding='same')"),
    (lambda: nn.AdaptiveAvgPool2d((2, 3)), "AdaptiveAvgPool2d(out_size=(2, 3))"),
    (lambda: nn.Interpolate(size=(4, 4), mode="bilinear"), "Interpolate(size=(4, 4), mode='bilinear', align_corners=False)"),
    (lambda: nn.DropPath(0.1), "DropPath(dropout_rate=0.1)"),
    (lambda: nn.ELU(0.5), "ELU(alpha=0.5)"),
    (lambda: nn.Softmax(axis=1), "Softmax(axis=1)"),
    (lambda: nn.Tanh(), "Tanh()"),
    (lambda: RoPE(8), "RoPE(8, max_seq_len=2048, base=10000.0, rope_type='standard')"),
    (lambda: CNOT(wires=[1, 0], use_dagger=True), "CNOT(wires=[1, 0], num_params=0, trainable=False, use_dagger=True)"),
    (lambda: RY(wires=2), "RY(wires=[2], num_params=1, trainable=False, use_dagger=False)"),
    (lambda: QEngine(3, grad_switch="adjoint"),
     "QEngine(num_wires=3, dtype=kcomplex64, batch_size=1, grad_switch='adjoint')"),
    (lambda: MeasureAll(obs=[{"Z0": 1.0}, {"X1 Y0": -0.5}]), "MeasureAll(obs=[{'Z0': 1.0}, {'X1 Y0': -0.5}])"),
    (lambda: MeasureAll(obs=PauliZ), "MeasureAll(obs=PauliZ)"),
    (lambda: Probability([0, 2]), "Probability(wires=[0, 2])"),
    (lambda: Samples(wires=1, shots=5), "Samples(wires=[1], shots=5)"),
    (lambda: HermitianExpval({"wires": [0, 1], "observables": np.eye(4)}), "HermitianExpval(wires=[0, 1])"),
])
def test_each_layer_shows_its_settings(make, text):
    assert repr(make()) == text


def test_a_machine_shows_the_batch_of_its_run():
    qm = QEngine(2)
    qm.reset_states(5)
    assert "batch_size=5" in repr(qm)


def test_zero_grad_zeroes_every_gradient_of_the_tree_in_place():
    model = nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Linear(2, 1)))
    (model(QTensor(np.ones((3, 2), np.float32))) ** 2).sum().backward()
    grads = [p.grad for p in model.parameters()]
    assert all(np.abs(g.to_numpy()).sum() > 0 for g in grads)
    model.zero_grad()
    for before, p in zip(grads, model.parameters()):
        np.testing.assert_array_equal(p.grad.to_numpy(), np.zeros(p.shape))
        np.testing.assert_array_equal(before.to_numpy(), np.zeros(p.shape))  # the same storage
