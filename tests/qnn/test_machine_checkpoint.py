"""A trained circuit model saves its parameters only: the machine's state is
rebuilt by every run, so it stays out of the state_dict (a checkpoint saved
with it still loads, the state ignored). The model reloads from its
state_dict and from a pickle, and the next training step matches the
original's."""

import pickle

import numpy as np
import pytest

from pytorvane.nn import Module
from pytorvane.optim import Adam
from pytorvane.qnn.vqc import CNOT, RY, MeasureAll, QEngine
from pytorvane.tensor import QTensor
from tests.helpers import CheckpointCircuit


class Circuit(CheckpointCircuit, Module):
    engine_class, ry_class, cnot_class, measure_class = QEngine, RY, CNOT, MeasureAll


X = QTensor(np.linspace(-1.0, 1.0, 8).reshape(8, 1))


def step(model):
    """One Adam step from fresh optimizer state; the loss and the parameters after it."""
    opt = Adam(model.parameters(), lr=0.1)
    opt.zero_grad()
    loss = model(X).sum()
    loss.backward()
    opt.step()
    return loss.item(), [p.to_numpy().copy() for p in model.parameters()]


def assert_same_step(copies, original):
    want = step(original)
    for copy in copies:
        loss, params = step(copy)
        assert loss == want[0]
        for mine, theirs in zip(params, want[1]):
            np.testing.assert_array_equal(mine, theirs)


def test_a_trained_model_saves_its_parameters_only_and_reloads_from_them_and_from_a_pickle():
    trained = Circuit()
    step(trained)
    trained(X)                                  # the machine now holds a state of the batch
    saved = trained.state_dict()
    assert list(saved) == [name for name, _ in trained.named_parameters()]
    assert len(pickle.dumps(saved)) < 2000
    fresh = Circuit()
    assert fresh.load_state_dict(saved) == ([], [])
    unpickled = pickle.loads(pickle.dumps(trained))
    assert_same_step([fresh, unpickled], trained)


@pytest.mark.parametrize("state", [
    np.ones((8, 2, 2), np.complex64),           # the batch's state, as older checkpoints saved it
    np.ones((8, 2, 2, 2), np.complex64),        # a state no machine of this model could take
], ids=["batch-state", "other-shape"])
@pytest.mark.parametrize("strict", [True, False])
def test_a_checkpoint_that_carries_the_machine_state_loads_and_the_state_is_ignored(state, strict):
    source = Circuit()
    step(source)
    saved = dict(source.state_dict())
    saved["qm.states"] = state
    target = Circuit()
    kept = target.qm.states.to_numpy().copy()
    assert target.load_state_dict(saved, strict=strict) == ([], [])
    np.testing.assert_array_equal(target.qm.states.to_numpy(), kept)
    for mine, theirs in zip(target.parameters(), source.parameters()):
        np.testing.assert_array_equal(mine.to_numpy(), theirs.to_numpy())
    assert_same_step([target], source)


@pytest.mark.parametrize("strict", [True, False])
def test_a_shape_the_entry_cannot_take_is_refused_naming_the_key_before_any_copy(strict):
    source = Circuit()
    source(X)
    saved = dict(source.state_dict())
    saved["ry0.params"] = np.ones((2, 2), np.float32)
    target = Circuit()
    before = {name: np.asarray(t.to_numpy()).copy() for name, t in target.state_dict().items()}
    with pytest.raises(RuntimeError, match="size mismatch for ry0.params"):
        target.load_state_dict(saved, strict=strict)
    for name, t in target.state_dict().items():
        np.testing.assert_array_equal(t.to_numpy(), before[name])
