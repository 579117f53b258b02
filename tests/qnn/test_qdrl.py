"""The data re-uploading layer ``vmodel`` against an exact numpy simulation of
its one-qubit circuit: outputs, finite-difference weight gradients, and the
baselines a backward pass reads."""

import numpy as np
import pytest

pytest.importorskip("pybelmora3")

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.qdrl import torvane_model
from pytorvane.qnn.qdrl.torvane_model import build_circult, qdrl_circuit, vmodel

from tests.helpers import backward, grad_of, qt, rand
from ._sdk2_ref import exact_probabilities

DELTA = 1e-4


def ops_of(row, w):
    """The layer's circuit as (gate, target, angle, controls): one data upload
    and one block of three weights per block."""
    upload = [("RZ", 0, row[0], ()), ("RY", 0, row[1], ()), ("RZ", 0, row[2], ())]
    ops = []
    for k in range(len(w) // 3):
        ops += upload + [("RZ", 0, w[3 * k], ()), ("RY", 0, w[3 * k + 1], ()), ("RZ", 0, w[3 * k + 2], ())]
    return ops


def probs(row, w):
    # Angles in double precision: single-precision rotation matrices would
    # swamp the differences of a DELTA step.
    return exact_probabilities(ops_of(np.float64(row), np.float64(w)), 1, [0])


def reference_grad(x, w, g):
    """The layer's rule: each weight shifted up by DELTA (in the weights' own
    element type), one-sided differences contracted with g, batch mean."""
    base = np.array([probs(r, w) for r in x])
    grad = np.zeros(w.size)
    for i in range(w.size):
        shifted = w.copy()
        shifted[i] = shifted[i] + DELTA
        up = np.array([probs(r, shifted) for r in x])
        grad[i] = np.sum(g * (up - base) / DELTA) / len(x)
    return grad


def layer_with(w, num_layers=None, dtype=kfloat64):
    layer = vmodel(1000, num_layers=len(w) // 3 if num_layers is None else num_layers)
    layer.params = Parameter([w.size], initializer=lambda *args, **kwargs: w.copy(), dtype=dtype)
    return layer


def test_fields_and_the_unused_shots():
    a, b = vmodel(1), vmodel(10 ** 6, num_layers=2, q_delta=0.01)
    assert (a.delta, a.num_layers, a.n_qubits, a.last) == (1e-4, 3, [0], [])
    assert a.params.shape == [9] and a.params.requires_grad
    assert type(a.machine).__name__ == "CPUQVM"
    assert (b.delta, b.num_layers, b.params.shape) == (0.01, 2, [6])
    assert [p is b.params for p in b.parameters()] == [True]


@pytest.mark.parametrize("num_layers, features, batch", [(3, 3, 4), (1, 3, 2), (4, 5, 3), (3, 4, 1)])
def test_outputs_match_exact_probabilities(num_layers, features, batch):
    w = rand(3 * num_layers, seed=num_layers)
    x = rand((batch, features), seed=features)
    layer = layer_with(w)
    y = layer(qt(x))
    assert y.shape == [batch, 2]
    expected = np.array([probs(r, w) for r in x])
    np.testing.assert_allclose(y.to_numpy(), expected, atol=1e-12)
    np.testing.assert_allclose(layer.last, expected.reshape(-1), atol=1e-12)


def test_identity_row_and_extra_features():
    layer = layer_with(np.zeros(9))
    y = layer(qt(np.array([[0.0, 0.0, 0.0, 5.0], [0.0, 0.0, 0.0, -2.0]]))).to_numpy()
    np.testing.assert_allclose(y, [[1.0, 0.0], [1.0, 0.0]], atol=1e-15)


@pytest.mark.parametrize("num_layers, batch, wdtype", [(3, 3, kfloat64), (3, 1, kfloat32), (2, 2, kfloat64),
                                                        (4, 2, kfloat32)])
def test_weight_gradient_follows_the_one_sided_rule(num_layers, batch, wdtype):
    w64 = rand(3 * num_layers, seed=3)
    layer = layer_with(w64, dtype=wdtype)
    w = layer.params.to_numpy()
    x = rand((batch, 3), seed=4)
    g = rand((batch, 2), seed=5)
    xt = qt(x, requires_grad=True)
    backward(layer(xt), g)
    expected = reference_grad(x, w, g)
    np.testing.assert_allclose(grad_of(layer.params), expected.astype(w.dtype), rtol=1e-8, atol=1e-8)
    assert grad_of(xt) is None
    # The rule approximates the true derivative (central differences of the exact probabilities).
    exact = np.array([np.sum(g * np.array([(probs(r, w + e) - probs(r, w - e)) / 2e-6 for r in x]))
                      for e in np.eye(w.size) * 1e-6]) / batch
    np.testing.assert_allclose(expected, exact, atol=1e-3)


def test_backward_reads_the_baselines_of_its_own_forward():
    w = rand(9, seed=6)
    layer = layer_with(w)
    x1, x2 = rand((3, 3), seed=7), rand((1, 3), seed=8)
    g = rand((3, 2), seed=9)
    y1 = layer(qt(x1))
    layer(qt(x2))  # a later, smaller forward of the same layer
    backward(y1, g)
    np.testing.assert_allclose(grad_of(layer.params), reference_grad(x1, w, g), rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(layer.last, probs(x2[0], w), atol=1e-12)


def test_gradient_runs_one_program_per_weight_and_row(monkeypatch):
    layer = layer_with(rand(6, seed=1))
    y = layer(qt(rand((2, 3), seed=2)))
    built = []
    monkeypatch.setattr(torvane_model, "build_circult",
                        lambda *args: built.append(1) or build_circult(*args))
    backward(y, np.zeros((2, 2)))
    assert len(built) == 6 * 2
    np.testing.assert_array_equal(grad_of(layer.params), np.zeros(6))


def test_short_row_fails_while_building():
    layer = vmodel(1)
    with pytest.raises(IndexError):
        layer(qt(np.zeros((1, 2))))


def test_builders_standalone():
    import pybelmora3.core as bm

    w, row = rand(9, seed=11), rand(3, seed=12)
    machine = bm.CPUQVM()
    np.testing.assert_allclose(qdrl_circuit(row[None, :], w[None, :], [2], [0], machine),
                               probs(row, w), atol=1e-12)
    machine.run(build_circult(w.tolist(), row[None, :], [0]), shots=1)
    np.testing.assert_allclose(list(machine.result().get_prob_dict([0]).values()), probs(row, w), atol=1e-12)
