"""The torch flavour's circuit models save their parameters only (the
machine's state stays out of the state dict) and reload from torch.save'd
state dicts, as a package model and inside a torch model; a state dict that
carries the state still loads, the state ignored; the next training step
matches the original's."""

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


def assert_same_step(copies, original):
    want = step(original)
    for copy in copies:
        loss, params = step(copy)
        assert loss == want[0]
        for mine, theirs in zip(params, want[1]):
            torch.testing.assert_close(mine, theirs, rtol=0, atol=0)


MAKERS = pytest.mark.parametrize("make", [Circuit, TorchModel], ids=["package-model", "inside-a-torch-model"])


@MAKERS
def test_a_trained_model_saves_its_parameters_only_and_reloads_from_them(make):
    torch.manual_seed(0)
    trained = make()
    step(trained)
    trained(X)
    saved = trained.state_dict()
    assert list(saved) == [name for name, _ in trained.named_parameters()]
    buffer = io.BytesIO()
    torch.save(saved, buffer)
    assert buffer.tell() < 4000
    buffer.seek(0)
    fresh = make()
    assert tuple(fresh.load_state_dict(torch.load(buffer))) == ([], [])
    unpickled = pickle.loads(pickle.dumps(trained))
    assert_same_step([fresh, unpickled], trained)


@MAKERS
@pytest.mark.parametrize("strict", [True, False])
def test_a_state_dict_that_carries_the_machine_state_loads_and_the_state_is_ignored(make, strict):
    torch.manual_seed(0)
    source = make()
    step(source)
    saved = dict(source.state_dict())
    prefix = "" if make is Circuit else "circuit."
    saved[prefix + "qm.states"] = torch.ones(8, 2, 2, dtype=torch.complex64)
    target = make()
    kept = machine_of(target).states.clone()
    assert tuple(target.load_state_dict(saved, strict=strict)) == ([], [])
    torch.testing.assert_close(machine_of(target).states, kept, rtol=0, atol=0)
    assert_same_step([target], source)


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
