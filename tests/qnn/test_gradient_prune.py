"""Gradient pruning: the six-call cycle, the flat index space across parameters, the recorded
magnitudes and the refusals."""

import numpy as np
import pytest

from pytorvane.nn import Parameter
from pytorvane.qnn.opt import Gradient_Prune_Instance
from pytorvane.tensor import QTensor, tensor


def _with_grads(*grads):
    """Fresh parameters whose gradients are ``grads`` (by a backward pass)."""
    params = []
    for g in grads:
        p = Parameter([len(g)])
        (p * QTensor(np.array(g, dtype=np.float32))).sum().backward()
        params.append(p)
    return params


def _grads(params):
    return [p.grad.to_numpy() for p in params]


def _kept_magnitudes(kept, grads):
    return np.array([abs(g) if i in kept else 0.0 for i, g in enumerate(grads)])


def test_default_cycle_of_six_calls():
    np.random.seed(0)
    pruner = Gradient_Prune_Instance(4)
    grads = [1.0, -2.0, 3.0, -4.0]
    kept = []
    for call in range(1, 8):
        params = _with_grads(grads)
        pruner.step(params)
        (g,) = _grads(params)
        zeroed = np.flatnonzero(g == 0)
        if call in (5, 6):
            assert zeroed.size == 2  # int(0.5 * 4) distinct sampled entries keep theirs
            np.testing.assert_allclose(np.delete(g, zeroed), np.delete(grads, zeroed))
            np.testing.assert_allclose(pruner.last_abs_grad.to_numpy(), np.abs(g))
            kept.append(set(range(4)) - set(zeroed))
        else:
            np.testing.assert_allclose(g, grads)
    assert pruner.count2 == 28 and pruner.count1 == 4
    assert pruner.is_accumulation and pruner.accumulation_steps == 1 and pruner.pruning_steps == 0
    # The sampling weights were reset to 0.01 by the last pruning call, then call 7 added |g| of call 6.
    np.testing.assert_allclose(pruner.sum_abs_grad.to_numpy(), 0.01 + _kept_magnitudes(kept[-1], grads), rtol=1e-6)


def test_accumulation_sums_the_previous_magnitudes():
    pruner = Gradient_Prune_Instance(3, accumulation_window_size=3)
    for _ in range(3):
        pruner.step(_with_grads([0.5, -1.0, 2.0]))
    # Call 1 adds the initial zeros, calls 2 and 3 the magnitudes of the call before.
    np.testing.assert_allclose(pruner.sum_abs_grad.to_numpy(), 0.01 + 2 * np.array([0.5, 1.0, 2.0]), rtol=1e-6)
    assert not pruner.is_accumulation


def test_flat_index_spans_the_parameters(monkeypatch):
    monkeypatch.setattr(tensor, "multinomial", lambda t, n: QTensor(np.array([3])))
    pruner = Gradient_Prune_Instance(5, prune_ratio=0.3, accumulation_window_size=1, pruning_window_size=1)
    calls = []
    for _ in range(4):  # the phases alternate on every call
        params = _with_grads([1.0, 2.0, 3.0], [4.0, 5.0])
        pruner.step(params)
        calls.append(_grads(params))
    for i, (a, b) in enumerate(calls):
        if i % 2:  # entry 3 is element 0 of the second parameter
            np.testing.assert_allclose(a, [0, 0, 0]) and np.testing.assert_allclose(b, [4.0, 0])
        else:
            np.testing.assert_allclose(a, [1, 2, 3]) and np.testing.assert_allclose(b, [4, 5])
    assert pruner.count1 == 8


def test_full_ratio_keeps_everything_and_small_ratio_one():
    np.random.seed(1)
    full = Gradient_Prune_Instance(5, prune_ratio=1.0, accumulation_window_size=1)
    small = Gradient_Prune_Instance(5, prune_ratio=0.3, accumulation_window_size=1)
    full.step(_with_grads([1.0] * 5)), small.step(_with_grads([1.0] * 5))
    a, b = _with_grads([1.0] * 5), _with_grads([1.0] * 5)
    full.step(a), small.step(b)
    assert np.count_nonzero(_grads(a)[0]) == 5 and np.count_nonzero(_grads(b)[0]) == 1


def test_refusals():
    with pytest.raises(ValueError, match="accumulation_window_size"):
        Gradient_Prune_Instance(4, accumulation_window_size=0)
    with pytest.raises(ValueError, match="pruning_window_size"):
        Gradient_Prune_Instance(4, pruning_window_size=-1)
    pruner = Gradient_Prune_Instance(4)
    p = Parameter([2, 2])
    (p * QTensor(np.ones((2, 2), dtype=np.float32))).sum().backward()
    with pytest.raises(ValueError, match="^GBP algo only accpet 1 dim parameters as input$"):
        pruner.step([p])
    np.testing.assert_allclose(p.grad.to_numpy(), np.ones((2, 2)))
    with pytest.raises(AssertionError):
        pruner.step(_with_grads([1.0, 2.0, 3.0]))
