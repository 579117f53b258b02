"""Parameter-shift and finite-difference derivatives of the SDK-v2 hybrid
layers: the per-sample derivative kernels, the shifted inputs of a batched
backward pass and how their results fill the Jacobians, and ``grad``."""

import numpy as np

from pytorvane.device import DEV_CPU
from pytorvane.qnn.utils.utils import _validate_torvane_weights
from pytorvane.tensor import QTensor

_HALF_PI = np.pi / 2
# Four-term shift rule of a controlled rotation.
_C_PLUS = (np.sqrt(2) + 1) / (4 * np.sqrt(2))
_C_MINUS = (np.sqrt(2) - 1) / (4 * np.sqrt(2))


def _check_diff(diff_method):
    if diff_method not in ("finite_diff", "parameter_shift"):
        raise ValueError("not supported diff_method")


def _shifted(values, idx, amount):
    values = np.array(values, copy=True)
    if values.ndim > 1:
        values[0, idx] += amount
    else:
        values[idx] += amount
    return values


def _v1_result(r):
    if isinstance(r, tuple) and len(r) == 2:
        r = r[0]
    return np.array(r)


def _derivative(run, fresh_copy, idx, b, history_expectation, delta, diff_method):
    _check_diff(diff_method)
    if diff_method == "finite_diff":
        return (run(_shifted(fresh_copy(), idx, delta)) - history_expectation[b, :]) / delta
    plus = run(_shifted(fresh_copy(), idx, _HALF_PI))
    minus = run(_shifted(fresh_copy(), idx, -_HALF_PI))
    return (plus - minus) / 2


def _fun_of_calc_x_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    return _derivative(lambda x: _v1_result(prog_func(x, param, qubits, cbits, machine)), lambda: np.array(x_),
                       idx, b, history_expectation, delta, diff_method)


def _fun_of_calc_w_grad(prog_func, qubits, cbits, machine, x_, idx, b, param, history_expectation, delta,
                        diff_method):
    return _derivative(lambda w: _v1_result(prog_func(x_, w, qubits, cbits, machine)),
                       lambda: _validate_torvane_weights(param), idx, b, history_expectation, delta, diff_method)


def _fun_of_calc_x_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _derivative(lambda x: np.array(prog_func(x, param)), lambda: np.array(x_), idx, b, history_expectation,
                       delta, diff_method)


def _fun_of_calc_w_grad_v2(prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
    return _derivative(lambda w: np.array(prog_func(x_, w)), lambda: _validate_torvane_weights(param), idx, b,
                       history_expectation, delta, diff_method)


def _update_data_for_default_ps(x_amp_w_preload_all, stride, batchsize):
    start = 2 * stride * batchsize
    x_amp_w_preload_all[start:start + batchsize, stride] += _HALF_PI
    x_amp_w_preload_all[start + batchsize:start + 2 * batchsize, stride] -= _HALF_PI


def _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists, clists):
    plus = x_amp_w_preload_all[stride * 2 * batchsize + p]
    minus = x_amp_w_preload_all[stride * 2 * batchsize + p + batchsize]
    output_plus_ir = prog_func(plus[:num_x], plus[num_x:], machine, qlists, clists)
    output_sub_ir = prog_func(minus[:num_x], minus[num_x:], machine, qlists, clists)
    return output_plus_ir, output_sub_ir


def _as_row(result, x_):
    return np.array(result, dtype=x_.dtype)


def _write_column(delta, p, s, num_x, _x_jacobian, _jacobian):
    if s < num_x:
        _x_jacobian[p, :, s] = np.transpose(delta)
    else:
        _jacobian[p, :, s - num_x] = np.transpose(delta)


def _update_jac_use_default_ps(idx, batchsize, outputs, x_, num_x, stride, _x_jacobian, _jacobian):
    for p in range(batchsize):
        delta = (_as_row(outputs[idx + 2 * p], x_) - _as_row(outputs[idx + 2 * p + 1], x_)) / 2
        _write_column(delta, p, stride, num_x, _x_jacobian, _jacobian)


def _create_x_cat_w_matrix_for_ps_grad(x_, param, batchsize):
    weights = _validate_torvane_weights(param)
    return np.concatenate([x_, np.repeat(np.expand_dims(weights, 0), batchsize, 0)], 1)


def _expand_results(outputs, built_blocks, total_blocks, batch):
    """Results of the built blocks placed at their blocks' positions; the
    others read as zeros of the results' width."""
    width = len(outputs[0]) if outputs and isinstance(outputs[0], list) else 1
    full = [[0] * width for _ in range(total_blocks * 2 * batch)]
    for c, s in enumerate(built_blocks):
        full[2 * batch * s:2 * batch * (s + 1)] = outputs[c * 2 * batch:(c + 1) * 2 * batch]
    return full


def grad(quantum_prog_func, input_params, *args):
    """Parameter-shift gradient of ``quantum_prog_func(params, *args)``: one row
    (f(theta + pi/2) - f(theta - pi/2)) / 2 per parameter, in row-major order."""
    params = np.array(input_params) if isinstance(input_params, list) else input_params
    params_shape = tuple(params.shape)
    num_of_params = int(np.prod(params_shape, dtype=np.int64))
    params_flat = params.flatten()
    grad_list = []
    for idx in range(num_of_params):
        outputs = []
        for shift in (_HALF_PI, -_HALF_PI):
            weights = _validate_torvane_weights(params_flat)
            if weights.dtype not in (np.float32, np.float64):
                raise ValueError("Only supports float32 or float64.")
            weights[idx] = weights[idx] + shift
            outputs.append(np.array(quantum_prog_func(weights.reshape(params_shape), *args)))
        grad_list.append((outputs[0] - outputs[1]) / 2)
    if isinstance(input_params, np.ndarray):
        return np.array(grad_list, dtype=input_params.dtype)
    if isinstance(input_params, QTensor):
        return QTensor(np.array(grad_list), device=input_params.device, dtype=input_params.dtype)
    return QTensor(np.array(grad_list), device=DEV_CPU)
