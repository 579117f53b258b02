"""SPSA: the gradient of a cost estimated from two evaluations along one random ±1 direction."""

import math
import warnings

import numpy as np

from pytorvane.tensor import QTensor, tensor
from pytorvane.qnn.utils import _convert_maybe_b16_qtensor_to_np


def _as_int(value, name):
    if isinstance(value, int):
        return value
    try:
        return int(value)
    except (TypeError, ValueError):
        raise TypeError(f"argument '{name}' should be int, got {type(value).__name__}") from None


def _sign_draw(shape):
    """±1 components drawn from numpy's process-wide generator."""
    return 2 * np.random.randint(2, size=shape) - 1


def _perturbation(p):
    """A ±1 tensor shaped like the parameter ``p``, on its device and in its dtype."""
    return QTensor(_sign_draw(tuple(p.shape)), device=p.device, dtype=p.dtype)


class SPSA:
    """Simultaneous Perturbation Stochastic Approximation.

    Each iteration k estimates the gradient from two cost evaluations at the
    parameters shifted forward and backward by c_k along a random direction
    of ±1 components, and steps by a_k along the estimate, with
    a_k = c0 / (k + 1 + c4)^c2 and c_k = c1 / (k + 1)^c3.

    ``optimize`` minimises a cost function of a numpy vector. ``_step``
    trains a model's parameter tensors in place (``init_para`` the model's
    ``parameters()``, ``model`` the model, ``_step(input_data)``),
    calibrating the step size c0 before its first use.
    """

    _C0 = 2 * np.pi * 0.1
    _COPTIONS = ["save_steps", "last_avg"]

    def __init__(self, maxiter: int = 1000, last_avg: int = 1, c0: float = _C0, c1: float = 0.2,
                 c2: float = 0.602, c3: float = 0.101, c4: float = 0, init_para=None, model=None,
                 calibrate_flag=False) -> None:
        maxiter = _as_int(maxiter, "maxiter")
        last_avg = _as_int(last_avg, "last_avg")
        c0, c1, c2, c3, c4 = float(c0), float(c1), float(c2), float(c3), float(c4)
        self._options = {}
        assert last_avg >= 1
        for name, value in (("last_avg", last_avg),):
            if name in self._COPTIONS:
                self._options[name] = value
        self._maxiter = maxiter
        if c4 == 0:
            c4 = maxiter * 0.1
        if c0 == 2 * np.pi * 0.1:
            # So that the first step size a_0 is 0.05.
            power = complex(c4 + 1) ** c2
            if power.imag != 0:
                raise TypeError("can't convert complex value with non-zero imaginary part to a real number")
            c0 = 0.05 * power.real
        self._parameters = np.array([c0, c1, c2, c3, c4])
        self._trained_params = init_para
        self._model = model
        self._last_avg = last_avg
        self._cali_flag = calibrate_flag

    def _gains(self, k):
        p = self._parameters
        return float(p[0]) / np.power(k + 1 + p[4], p[2]), float(p[1]) / np.power(k + 1, p[3])

    def optimize(self, obj_fun, train_para, maxiter, save_steps=5, last_avg=1):
        """``maxiter`` SPSA iterations from ``train_para``: [cost at theta_best, theta_best, forward
        costs, backward costs, forward vectors, backward vectors], recorded every ``save_steps``
        iterations; theta_best is the mean of the last ``last_avg`` iterates."""
        theta_plus_list, theta_minus_list, cost_plus_list, cost_minus_list = [], [], [], []
        theta = train_para
        size = np.shape(train_para)[0]
        # The mean of the iterates actually taken: fewer than last_avg when maxiter is smaller.
        averaged = min(last_avg, maxiter)
        theta_best = np.zeros(train_para.shape)
        for k in range(maxiter):
            a_k, c_k = self._gains(k)
            delta = _sign_draw(size)
            theta_plus = theta + c_k * delta
            theta_minus = theta - c_k * delta
            cost_plus = obj_fun(theta_plus)
            cost_minus = obj_fun(theta_minus)
            g = (cost_plus - cost_minus) * delta / (2.0 * c_k)
            theta = theta - a_k * g
            if k % save_steps == 0:
                theta_plus_list.append(theta_plus)
                theta_minus_list.append(theta_minus)
                cost_plus_list.append(cost_plus)
                cost_minus_list.append(cost_minus)
            if k >= maxiter - averaged:
                theta_best += theta / averaged
        if maxiter <= 0:
            theta_best = np.array(train_para, dtype=np.float64, copy=True)
        return [obj_fun(theta_best), theta_best, cost_plus_list, cost_minus_list, theta_plus_list, theta_minus_list]

    def _step(self, input_data):
        """``_maxiter`` SPSA iterations on the model's parameters in place: (the parameters, the
        mean of each over the last ``_last_avg`` iterates)."""
        maxiter = self._maxiter
        input_data = input_data.astype(self._trained_params[0].dtype)
        model = self._model
        train_para = self._trained_params
        if self._cali_flag is False:
            a, c = self.calibrate(self._model, input_data, self._parameters[1])
            self._cali_flag = True
            self._parameters[0] = a
            self._parameters[1] = c
        theta_best = [tensor.zeros(p.shape, device=p.device, dtype=p.dtype) for p in self._trained_params]
        for k in range(maxiter):
            a_k, c_k = self._gains(k)
            # A fresh direction every iteration: one fixed direction would only move the
            # parameters back and forth along it.
            delta_list = [_perturbation(p) for p in train_para]
            cost_plus, cost_minus, train_para = helper_function_for_cost_plus_minus_run(
                model, train_para, input_data, c_k, delta_list)
            g_spsa = (-a_k) * (cost_plus - cost_minus)
            for i in range(len(train_para)):
                z = delta_list[i] * 2.0 * c_k
                g = tensor.reciprocal(z) * g_spsa
                train_para[i].data.add_(g.data)
            averaged = min(self._last_avg, maxiter)
            if k >= maxiter - averaged:
                theta_best = helper_function_for_save_best_theta(theta_best, train_para, averaged)
        return train_para, theta_best

    def calibrate(self, model_func, input_data, c: float = 0.2):
        """(a, c): the step-size numerator that makes the first step move by about 2 pi / 10,
        from 25 sampled SPSA gradient magnitudes at the current parameters."""
        c = float(c)
        target_magnitude = 2 * np.pi / 10
        steps = 25
        losses = []
        for _ in range(steps):
            perturbations = [_perturbation(p) for p in self._trained_params]
            cost_plus, cost_minus = helper_function_for_calibrate(model_func, self._trained_params, input_data, c,
                                                                  perturbations)
            losses += [cost_plus, cost_minus]
        avg_magnitudes = 0
        for i in range(steps):
            avg_magnitudes += np.abs((losses[2 * i] - losses[2 * i + 1]) / (2 * c))
        avg_magnitudes /= steps
        if avg_magnitudes == 0 or not math.isfinite(avg_magnitudes):
            # A flat cost gives no scale; a = inf would turn every parameter into inf or NaN.
            warnings.warn("SPSA calibration: every sampled cost difference is zero or not finite; keeping the "
                          f"step size {self._parameters[0]}", RuntimeWarning, stacklevel=2)
            return self._parameters[0], c
        return target_magnitude / avg_magnitudes, c


def _cost_pair(model, trained_params, input_data, c_spsa, delta):
    """(cost at params + c delta, cost at params - c delta); the parameters are shifted in
    place and always restored, also when the model raises."""
    shift = [d * c_spsa for d in delta]
    back = [d * (-2 * c_spsa) for d in delta]
    applied = 0  # multiples of the shift currently in the parameters
    try:
        for p, s in zip(trained_params, shift):
            p.data.add_(s.data)
        applied = 1
        cost_plus = model(input_data)
        for p, s in zip(trained_params, back):
            p.data.add_(s.data)
        applied = -1
        cost_minus = model(input_data)
    finally:
        if applied == 1:
            for p, s in zip(trained_params, shift):
                p.data.add_((s * -1).data)
        elif applied == -1:
            for p, s in zip(trained_params, shift):
                p.data.add_(s.data)
    return (_convert_maybe_b16_qtensor_to_np(cost_plus).item(),
            _convert_maybe_b16_qtensor_to_np(cost_minus).item())


def helper_function_for_calibrate(model, trained_params, input_data, c_spsa, delta):
    """(cost_plus, cost_minus) of ``model`` at the parameters shifted by ±``c_spsa`` ``delta``."""
    return _cost_pair(model, trained_params, input_data, c_spsa, delta)


def helper_function_for_cost_plus_minus_run(model, trained_params, input_data, c_spsa, delta):
    """(cost_plus, cost_minus, the parameter objects in order)."""
    origin_param_list = list(trained_params)
    cost_plus, cost_minus = _cost_pair(model, trained_params, input_data, c_spsa, delta)
    return cost_plus, cost_minus, origin_param_list


def helper_function_for_save_best_theta(theta_best_list, theta_list, last_avg):
    """Adds theta_list[i] / last_avg in place to theta_best_list[i]; returns theta_best_list."""
    for i in range(len(theta_best_list)):
        theta_best_list[i].data.add_(theta_list[i].data / last_avg)
    return theta_best_list
