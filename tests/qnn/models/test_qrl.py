"""The reinforcement-learning circuit model against the numpy reference."""

import numpy as np
import pytest

from pytorvane.qnn.qrl.circuit import encoder
from pytorvane.qnn.qrl.QRL import QRLModel
from pytorvane.tensor import QTensor
from tests.qnn.models._sv_ref import StateRef, numeric_grad, value

RNG = np.random.default_rng(4)


def model_ref(x, weights):
    n = weights.shape[1]
    rows = []
    for row in x:
        ref = StateRef(n, 1)
        for k in np.flatnonzero(row > 0.5):
            ref.rx(k, np.pi)
            ref.rz(k, np.pi)
        for layer in weights:
            for i in range(n):
                ref.rot3(i, *layer[i])
            ref.ring(n)
        rows.append(ref.z()[0])
    return np.array(rows).reshape(len(x), n)


@pytest.mark.parametrize("n, n_layers", [(4, 2), (3, 3), (2, 1), (1, 2)])
def test_matches_reference(n, n_layers):
    model = QRLModel(n, n_layers=n_layers)
    assert model.weights.shape == [n_layers, n, 3]
    x = RNG.random((3, n))
    got = value(model(QTensor(x.astype(np.float32))))
    np.testing.assert_allclose(got, model_ref(x, value(model.weights)), atol=2e-5)
    assert np.all(np.abs(got) <= 1)


def test_encoder_picks_entries_above_one_half():
    assert encoder(QTensor(np.array([0.2, 0.7, 0.5, 0.9], np.float32))) == [1, 3]
    assert encoder(QTensor(np.zeros(4, np.float32))) == []


def test_zero_rows_give_an_empty_result():
    assert QRLModel(4)(QTensor(np.zeros((0, 4), np.float32))).shape == [0, 4]


def test_gradients_against_finite_differences():
    model = QRLModel(3, n_layers=1)
    x = RNG.random((2, 3))
    coef = RNG.normal(size=(2, 3))
    (model(QTensor(x.astype(np.float32))) * QTensor(coef.astype(np.float32))).sum().backward()
    w = value(model.weights)
    np.testing.assert_allclose(value(model.weights.grad),
                               numeric_grad(lambda w_: (model_ref(x, w_) * coef).sum(), w), atol=1e-4)
