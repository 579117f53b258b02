"""Rotosolve: closed-form sweeps over angles against known minima."""

import numpy as np
import pytest

from pytorvane.dtype import kbfloat16, kfloat32, kfloat64
from pytorvane.optim import Rotosolve
from pytorvane.tensor import QTensor

A = np.array([0.7, 1.3, 0.4])
B = np.array([0.2, -2.5, 3.0])


def separable(t):
    return float(np.sum(A * np.cos(t - B)) + 0.1)


def coupled(t):
    # cos(t0) cos(t1) + 0.5 sin(t1): minimum -sqrt(1 + 0.25)
    return np.cos(t[0]) * np.cos(t[1]) + 0.5 * np.sin(t[1])


@pytest.mark.parametrize("cost,start,minimum,sweeps", [
    (separable, np.zeros(3), 0.1 - A.sum(), 1),
    (coupled, np.array([0.3, 0.2]), -np.sqrt(1.25), 30),
    (lambda t: np.cos(t[0]), np.array([0.3]), -1.0, 1),
])
def test_sweeps_reach_the_minimum(cost, start, minimum, sweeps):
    opt = Rotosolve(max_iter=sweeps + 1)
    costs = opt.minimize(QTensor(start), cost)
    assert costs is opt.total_cost and len(costs) == sweeps + 1
    assert costs[0] == opt.cost_last_iter == cost(start)
    assert costs[-1] == pytest.approx(minimum, abs=1e-6)
    assert np.all(np.diff(costs) <= 1e-12)


def test_one_sweep_sets_each_angle_to_its_minimiser_in_range():
    opt = Rotosolve()
    angles = np.array([0.3, 0.25])
    out = opt._rotoselect_cycle(angles, lambda t: 0.5 * np.sin(t[0]) + 0.8 * np.cos(t[1]))
    assert out is angles
    np.testing.assert_allclose(angles, [-np.pi / 2, np.pi])  # -pi is wrapped to pi
    flat = np.array([0.3])
    opt._rotosolve(0, flat, lambda t: 1.0)  # a cost that ignores the angle
    assert flat[0] == -np.pi / 2


def test_the_caller_tensor_is_left_and_history_accumulates():
    fresh = Rotosolve()
    assert (fresh.max_iter, fresh.total_cost, fresh.cost_last_iter, fresh.dtype) == (50, [], None, None)
    opt = Rotosolve(max_iter=2)
    t = QTensor(np.array([0.3, 1.0]))
    first = opt.minimize(t, coupled)
    np.testing.assert_array_equal(t.to_numpy(), [0.3, 1.0])
    assert opt.dtype == kfloat64
    assert opt.minimize(t, coupled) is first and len(first) == 4


def test_bfloat16_angles_are_worked_as_float32():
    opt, seen = Rotosolve(max_iter=1), []
    opt.minimize(QTensor(np.array([0.5, 0.25]), dtype=kbfloat16), lambda t: seen.append(t.dtype) or np.cos(t[0]))
    assert opt.dtype == kbfloat16 and set(seen) == {np.dtype(np.float32)}


def test_zero_sweeps_evaluate_the_start_only():
    opt, calls = Rotosolve(max_iter=0), []
    costs = opt.minimize(QTensor(np.array([0.1])), lambda t: calls.append(1) or 2.0)
    assert costs == []
    assert opt.cost_last_iter == 2.0 and len(calls) == 1


@pytest.mark.parametrize("params,match", [
    (lambda: np.zeros(2, np.float32), "params should be QTensor"),
    (lambda: QTensor(np.zeros((2, 2), np.float32)), "params should be 1 dim"),
])
def test_bad_params(params, match):
    opt = Rotosolve(max_iter=1)
    with pytest.raises(ValueError, match=match):
        opt.minimize(params(), lambda t: 0.0)
    assert opt.total_cost == [] and opt.cost_last_iter is None
    assert opt.dtype in (np.float32, kfloat32)
