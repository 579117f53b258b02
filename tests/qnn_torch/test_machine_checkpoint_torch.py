"""The torch flavour's circuit models reload from torch.save'd state dicts, as
a package model and inside a torch model: the machine takes the saved batch,
and the next training step matches the original's."""

import io
import pickle

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, RY  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from tests.helpers import CheckpointCircuit  # noqa: E402


class Circuit(CheckpointCircuit, TorchModule):
    engine_class, ry_class, cnot_class, measure_class = QEngine, RY, CNOT, MeasureAll


class TorchModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.circuit = Circuit()
        self.fc = torch.nn.Linear(1, 1)

    def forward(self, x):
        return self.fc(self.circuit(x))


X = torch.linspace(-1.0, 1.0, 8).reshape(8, 1)


def step(model):
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    opt.zero_grad()
    loss = model(X).sum()
    loss.backward()
    opt.step()
    return loss.item(), [p.detach().clone() for p in model.parameters()]


def machine_of(model):
    return model.qm if isinstance(model, Circuit) else model.circuit.qm


@pytest.mark.parametrize("make", [Circuit, TorchModel], ids=["package-model", "inside-a-torch-model"])
def test_a_trained_model_reloads_from_a_saved_state_dict(make):
    torch.manual_seed(0)
    trained = make()
    step(trained)
    trained(X)
    buffer = io.BytesIO()
    torch.save(trained.state_dict(), buffer)
    buffer.seek(0)
    fresh = make()
    fresh.load_state_dict(torch.load(buffer))
    assert tuple(machine_of(fresh).states.shape) == (8, 2, 2)
    torch.testing.assert_close(machine_of(fresh).states, machine_of(trained).states, rtol=0, atol=0)
    unpickled = pickle.loads(pickle.dumps(trained))
    want = step(trained)
    for copy in (fresh, unpickled):
        loss, params = step(copy)
        assert loss == want[0]
        for mine, theirs in zip(params, want[1]):
            torch.testing.assert_close(mine, theirs, rtol=0, atol=0)


def test_a_wrong_parameter_shape_is_refused_naming_the_key():
    saved = Circuit().state_dict()
    saved["ry0.params"] = torch.ones(3, 3)
    target = Circuit()
    before = target.ry0.params.detach().clone()
    with pytest.raises(RuntimeError, match="size mismatch for ry0.params"):
        target.load_state_dict(saved)
    torch.testing.assert_close(target.ry0.params.detach(), before)
    with pytest.raises(RuntimeError, match="size mismatch for circuit.ry0.params"):
        TorchModel().load_state_dict({f"circuit.{k}": v for k, v in saved.items()}
                                     | {"fc.weight": torch.ones(1, 1), "fc.bias": torch.zeros(1)})
