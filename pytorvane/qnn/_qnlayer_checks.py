"""Argument checks and shapes of the SDK-v2 hybrid layers: batch and
gradient widths, parameter creation, the layers' typed arguments and the host
arrays their circuit results become."""

import numpy as np

from pytorvane import _core
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_readable_dtype_str
from pytorvane.nn import Parameter
from pytorvane.tensor import QTensor
from pytorvane.utils.initializer import quantum_uniform

CoreTensor = _core.Tensor


def _validate_torvane_output(output_data, dtype, batch_or_not=False, tranpose=False):
    """A host array [rows, outputs] of a circuit result (see the layer road)."""
    if isinstance(output_data, QTensor):
        if output_data.device == DEV_CPU:
            out = output_data.to_numpy()
        else:
            out = output_data.copy().toCPU().to_numpy()
    elif isinstance(output_data, CoreTensor):
        out = np.array(output_data if output_data.device == DEV_CPU else output_data.CPU())
    else:
        try:
            if np.iscomplexobj(output_data) and not np.issubdtype(np.dtype(dtype), np.complexfloating):
                raise TypeError("complex values do not fit a real dtype")
            out = np.array(output_data, dtype=dtype)
        except Exception:
            out = np.array(output_data)
            if out.dtype == np.complex128 and np.dtype(dtype) == np.float32:
                out = out.astype(np.complex64)
            elif out.dtype == np.complex64 and np.dtype(dtype) == np.float64:
                out = out.astype(np.complex128)
    if out.ndim == 0:
        out = out.reshape([1, 1])
    elif out.ndim == 1:
        out = out.reshape([out.shape[0], 1]) if batch_or_not else out.reshape([1, out.shape[0]])
    return out


def _check_bsz_of_qlayer_input(x):
    if x.ndim != 2:
        raise ValueError(" input for qnlayer should be 2 dim [batch , input]")
    return x.shape[0]


def _check_num_of_qlayer_g(g):
    if g.ndim > 2:
        raise ValueError("grad for quantum circutis should not more than 2 dim")
    n = 1
    for d in tuple(g.shape)[1:]:
        n *= d
    return n


def _check_num_of_qlayer_p(param):
    n = 1
    for d in tuple(param.shape):
        n *= d
    return n


def _get_bsz_num_x_qlayer_bp(xdata):
    if xdata.ndim == 1:
        return 1, xdata.shape[0]
    return xdata.shape[0], xdata.shape[1]


def _init_param(para_num, initializer, factory_kwargs):
    if para_num == 0:
        return True, QTensor([1])
    init = initializer if initializer else quantum_uniform
    return False, Parameter((para_num,), initializer=init, **factory_kwargs)


def _init_factory_kwargs_and_backend(device, dtype):
    return DEV_CPU, {"device": DEV_CPU, "dtype": dtype}


def check_diff_method(diff_method):
    if not (diff_method == "finite_diff" or diff_method == "parameter_shift"):
        raise ValueError("diff method should be 'finite_diff' or 'parameter_shift'")


def check_same_dtype_qlayer(x, m_para):
    if x.dtype != m_para.dtype:
        raise ValueError("input and QnLayer's parameters should have same dtype,input is "
                         + str(get_readable_dtype_str(x.dtype)) + ", parameter is "
                         + str(get_readable_dtype_str(m_para.dtype)))


def _check_layer_args(**typed):
    """Exact ``str``/``dict`` arguments; numbers truncated to ``int``; else ``TypeError``."""
    out = {}
    for name, (value, kind) in typed.items():
        if kind is int:
            if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, complex):
                out[name] = int(value)
                continue
        elif type(value) is kind:
            out[name] = value
            continue
        raise TypeError(f"{name} should be {kind.__name__}, got {type(value).__name__}")
    return out


def _check_delta(delta):
    if isinstance(delta, (bool, np.bool_)) or not isinstance(delta, (int, float, np.integer, np.floating)):
        raise TypeError(f"delta should be a real number, got {type(delta).__name__}")
    return float(delta)
