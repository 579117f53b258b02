"""SPSA: coefficient defaults, ``optimize`` against a hand-written numpy SPSA loop, and ``_step``
on a model's parameter tensors (fresh directions, dtypes, restoring shifted parameters)."""

import numpy as np
import pytest

from pytorvane.dtype import kfloat32, kfloat64
from pytorvane.nn import Parameter
from pytorvane.qnn import opt
from pytorvane.qnn.opt import SPSA
from pytorvane.tensor import QTensor


@pytest.mark.parametrize("kwargs, want", [
    ({}, [0.05 * 101 ** 0.602, 0.2, 0.602, 0.101, 100.0]),
    ({"maxiter": 20}, [0.05 * 3 ** 0.602, 0.2, 0.602, 0.101, 2.0]),
    ({"maxiter": 10.7}, [0.05 * 2 ** 0.602, 0.2, 0.602, 0.101, 1.0]),
    ({"c0": 2 * np.pi * 0.1, "c4": 9.0}, [0.05 * 10 ** 0.602, 0.2, 0.602, 0.101, 9.0]),
    ({"c0": 4.0, "c1": 0.1, "c2": 1, "c3": 0.5}, [4.0, 0.1, 1.0, 0.5, 100.0]),
])
def test_coefficients(kwargs, want):
    spsa = SPSA(**kwargs)
    np.testing.assert_allclose(spsa._parameters, want, rtol=1e-12)
    assert spsa._options == {"last_avg": 1} and spsa._maxiter == int(kwargs.get("maxiter", 1000))
    if "c0" not in kwargs or kwargs["c0"] != 4.0:
        assert spsa._gains(0)[0] == pytest.approx(0.05)


def test_constructor_refusals():
    with pytest.raises(TypeError, match="maxiter.*int.*str"):
        SPSA(maxiter="many")
    with pytest.raises(TypeError, match="last_avg"):
        SPSA(last_avg=None)
    with pytest.raises(AssertionError):
        SPSA(last_avg=0)
    with pytest.raises(TypeError, match="non-zero imaginary part"):
        SPSA(c4=-3.0)
    with pytest.raises(TypeError):
        SPSA(c1=None)


def _numpy_spsa(cost, theta, p, maxiter, save_steps, last_avg):
    """A hand-written SPSA loop on numpy's generator (the same draws as ``optimize``)."""
    c0, c1, c2, c3, c4 = p
    iterates, saved = [], []
    for k in range(maxiter):
        a, c = c0 / (k + 1 + c4) ** c2, c1 / (k + 1) ** c3
        delta = 2 * np.random.randint(2, size=theta.size) - 1
        plus, minus = theta + c * delta, theta - c * delta
        fp, fm = cost(plus), cost(minus)
        theta = theta - a * (fp - fm) * delta / (2 * c)
        iterates.append(theta)
        if k % save_steps == 0:
            saved.append((fp, fm, plus, minus))
    return iterates, saved


def _quadratic(theta):
    return float(np.sum((theta - np.array([0.5, -1.0, 2.0])) ** 2))


@pytest.mark.parametrize("maxiter, save_steps, last_avg", [(7, 3, 1), (7, 1, 3), (4, 5, 10), (200, 5, 20)])
def test_optimize_against_numpy(maxiter, save_steps, last_avg):
    spsa = SPSA(maxiter=maxiter)
    start = np.array([1.0, 1.0, 1.0])
    np.random.seed(1)
    cost, best, fps, fms, plus, minus = spsa.optimize(_quadratic, start, maxiter, save_steps, last_avg)
    np.random.seed(1)
    iterates, saved = _numpy_spsa(_quadratic, start, spsa._parameters, maxiter, save_steps, last_avg)
    # theta_best: the mean of the last last_avg iterates actually taken (all of them when fewer).
    want = np.mean(iterates[-min(last_avg, maxiter):], axis=0)
    np.testing.assert_allclose(best, want, rtol=1e-12)
    assert best.dtype == np.float64 and cost == pytest.approx(_quadratic(want))
    assert len(fps) == len(range(0, maxiter, save_steps))
    np.testing.assert_allclose(fps, [s[0] for s in saved]) and np.testing.assert_allclose(fms, [s[1] for s in saved])
    np.testing.assert_allclose(plus, [s[2] for s in saved]) and np.testing.assert_allclose(minus, [s[3] for s in saved])
    np.testing.assert_array_equal(start, [1.0, 1.0, 1.0])
    if maxiter == 200:
        assert cost < 0.05 * _quadratic(start)


def test_optimize_without_iterations_returns_the_start():
    start = np.array([1, 2], dtype=np.int64)
    cost, best, *histories = SPSA().optimize(lambda t: float(np.sum(t)), start, 0)
    np.testing.assert_array_equal(best, [1.0, 2.0])
    assert best.dtype == np.float64 and best is not start and cost == 3.0 and histories == [[], [], [], []]


class _Model:
    """cost = sum over parameters of sum((p - target)^2), read from the parameters' data."""

    def __init__(self, params, targets, fail_on=None, outputs=1):
        self.params, self.targets, self.calls, self.fail_on, self.outputs = params, targets, 0, fail_on, outputs
        self.seen = []

    def __call__(self, x):
        self.calls += 1
        self.seen.append(x)
        if self.calls == self.fail_on:
            raise RuntimeError("model failed")
        value = sum(float(np.sum((p.to_numpy() - t) ** 2)) for p, t in zip(self.params, self.targets))
        return QTensor(np.full(self.outputs, value))


def _params(dtype, values=((0.3, -0.2, 0.9), (1.5, 0.5))):
    out = []
    for v in values:
        p = Parameter([len(v)], dtype=dtype)
        p.data.copy_from_(QTensor(np.array(v), dtype=dtype).data)
        out.append(p)
    return out


@pytest.mark.parametrize("dtype", [kfloat64, kfloat32])
def test_step_draws_a_fresh_direction_every_iteration(dtype):
    params = _params(dtype)
    targets = [np.array([1.0, 0.0, -1.0]), np.array([0.0, 2.0])]
    model = _Model(params, targets)
    start = [p.to_numpy().astype(np.float64) for p in params]
    spsa = SPSA(maxiter=6, last_avg=2, c0=0.3, init_para=params, model=model, calibrate_flag=True)
    np.random.seed(2)
    got, best = spsa._step(QTensor(np.zeros((1, 2))))
    assert got == params and all(p.dtype == dtype for p in got) and all(b.dtype == dtype for b in best)
    assert model.calls == 12 and all(x.dtype == dtype for x in model.seen)

    np.random.seed(2)
    theta, iterates = [s.copy() for s in start], []
    cost = lambda th: sum(float(np.sum((a - t) ** 2)) for a, t in zip(th, targets))  # noqa: E731
    for k in range(6):
        a, c = spsa._gains(k)
        deltas = [2 * np.random.randint(2, size=s.shape) - 1 for s in start]
        diff = cost([t + c * d for t, d in zip(theta, deltas)]) - cost([t - c * d for t, d in zip(theta, deltas)])
        theta = [t - a * diff / (2 * c * d) for t, d in zip(theta, deltas)]
        iterates.append(theta)
    tol = 1e-12 if dtype == kfloat64 else 1e-5
    for i in range(2):
        np.testing.assert_allclose(got[i].to_numpy(), theta[i], rtol=tol, atol=tol)
        np.testing.assert_allclose(best[i].to_numpy(), (iterates[-1][i] + iterates[-2][i]) / 2, rtol=tol, atol=tol)


def test_step_calibrates_once_and_only_for_false():
    for flag, first_calls in ((False, 50 + 4), (True, 4), (None, 4), (0, 4)):
        params = _params(kfloat64)
        model = _Model(params, [np.zeros(3), np.zeros(2)])
        spsa = SPSA(maxiter=2, init_para=params, model=model, calibrate_flag=flag)
        np.random.seed(3)
        spsa._step(QTensor(np.zeros(1)))
        assert model.calls == first_calls
        spsa._step(QTensor(np.zeros(1)))
        assert model.calls == first_calls + 4


def test_calibrate_against_numpy():
    params = _params(kfloat64)
    targets = [np.array([1.0, 0.0, -1.0]), np.array([0.0, 2.0])]
    spsa = SPSA(init_para=params, model=_Model(params, targets))
    start = [p.to_numpy().copy() for p in params]
    np.random.seed(4)
    a, c = spsa.calibrate(spsa._model, QTensor(np.zeros(1)), 0.1)
    np.random.seed(4)
    cost = lambda th: sum(float(np.sum((x - t) ** 2)) for x, t in zip(th, targets))  # noqa: E731
    total = 0.0
    for _ in range(25):
        deltas = [2 * np.random.randint(2, size=s.shape) - 1 for s in start]
        total += abs((cost([s + 0.1 * d for s, d in zip(start, deltas)])
                      - cost([s - 0.1 * d for s, d in zip(start, deltas)])) / 0.2)
    assert a == pytest.approx(2 * np.pi / 10 / (total / 25), rel=1e-10) and c == 0.1 and isinstance(c, float)
    for p, s in zip(params, start):
        np.testing.assert_allclose(p.to_numpy(), s, atol=1e-15)


def test_flat_cost_keeps_the_step_size():
    params = _params(kfloat64)
    model = lambda x: QTensor(np.array([1.0]))  # noqa: E731
    spsa = SPSA(maxiter=3, c0=0.7, init_para=params, model=model)
    with pytest.warns(RuntimeWarning, match="keeping the step size 0.7"):
        spsa._step(QTensor(np.zeros(1)))
    assert spsa._parameters[0] == 0.7 and all(np.isfinite(p.to_numpy()).all() for p in params)


@pytest.mark.parametrize("fail_on", [1, 2])
def test_cost_pair_restores_the_parameters_when_the_model_raises(fail_on):
    params = _params(kfloat64)
    start = [p.to_numpy().copy() for p in params]
    model = _Model(params, [np.zeros(3), np.zeros(2)], fail_on=fail_on)
    deltas = [QTensor(np.array([1.0, -1.0, 1.0])), QTensor(np.array([-1.0, 1.0]))]
    for helper in (opt.helper_function_for_calibrate, opt.helper_function_for_cost_plus_minus_run):
        model.calls = 0
        with pytest.raises(RuntimeError, match="model failed"):
            helper(model, params, None, 0.25, deltas)
        for p, s in zip(params, start):
            np.testing.assert_allclose(p.to_numpy(), s, atol=1e-15)
    model.fail_on = None
    plus, minus, same = opt.helper_function_for_cost_plus_minus_run(model, params, None, 0.25, deltas)
    assert same == params and same is not params
    want = [np.sum((s + sign * 0.25 * d.to_numpy()) ** 2) for sign in (1, -1) for s, d in zip(start, deltas)]
    assert (plus, minus) == pytest.approx((want[0] + want[1], want[2] + want[3]))
    wide = _Model(params, [np.zeros(3), np.zeros(2)], outputs=2)
    with pytest.raises(ValueError):
        opt.helper_function_for_calibrate(wide, params, None, 0.25, deltas)
    for p, s in zip(params, start):
        np.testing.assert_allclose(p.to_numpy(), s, atol=1e-15)


def test_save_best_theta_adds_in_place():
    best = [QTensor(np.zeros(2)), QTensor(np.ones(1))]
    out = opt.helper_function_for_save_best_theta(best, [QTensor(np.array([2.0, 4.0])), QTensor(np.array([6.0]))], 2)
    assert out is best
    np.testing.assert_allclose(best[0].to_numpy(), [1.0, 2.0]) and np.testing.assert_allclose(best[1].to_numpy(), [4.0])
