"""A trained circuit model reloads from its state_dict and from a pickle:
the machine's state loads as it was saved (its batch included), the gates'
parameters as usual, and the next training step matches the original's."""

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


def test_a_trained_model_reloads_from_its_state_dict_and_from_a_pickle():
    trained = Circuit()
    step(trained)
    trained(X)                                  # the machine now holds a state of the batch
    saved = trained.state_dict()
    assert saved["qm.states"].shape == [8, 2, 2]
    fresh = Circuit()
    assert fresh.load_state_dict(saved) == ([], [])
    assert fresh.qm.states.shape == [8, 2, 2] and fresh.qm.batch_size == 8
    np.testing.assert_array_equal(fresh.qm.states.to_numpy(), trained.qm.states.to_numpy())
    unpickled = pickle.loads(pickle.dumps(trained))
    want = step(trained)
    for copy in (fresh, unpickled):
        loss, params = step(copy)
        assert loss == want[0]
        for mine, theirs in zip(params, want[1]):
            np.testing.assert_array_equal(mine, theirs)


@pytest.mark.parametrize("key, bad", [
    ("ry0.params", np.ones((2, 2), np.float32)),
    ("qm.states", np.ones((8, 2, 2, 2), np.complex64)),      # a state of three qubits
], ids=["parameter", "state"])
@pytest.mark.parametrize("strict", [True, False])
def test_a_shape_the_entry_cannot_take_is_refused_naming_the_key_before_any_copy(key, bad, strict):
    source = Circuit()
    source(X)
    saved = dict(source.state_dict())
    saved[key] = bad
    target = Circuit()
    before = {name: np.asarray(t.to_numpy()).copy() for name, t in target.state_dict().items()}
    with pytest.raises(RuntimeError, match=f"size mismatch for {key}"):
        target.load_state_dict(saved, strict=strict)
    for name, t in target.state_dict().items():
        np.testing.assert_array_equal(t.to_numpy(), before[name])
