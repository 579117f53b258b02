"""Helpers of the SDK-backed and convolution layers and of the adapters that
run Qiskit and Cirq circuits as layers.

The adapter helpers convert between the layers' core tensors and the numpy
arrays a user's circuit object takes and returns. The Cirq helpers import
``cirq`` and ``sympy`` when they are called: the adapters never need either
library themselves, only the user's own objects do.
"""

import numbers
import re

import numpy as np

__all__ = ["default_noise_config", "pair", "get_conv_outsize", "validate_compatible_input",
           "validate_compatible_output", "validate_compatible_grad", "get_circuit_symbols", "bind_cirq_symbol",
           "merge_cirq_paramsolver"]

# The default noise of the noisy SDK simulator: a bit flip of this probability
# after every gate of these kinds, on each qubit the gate touches.
_DEFAULT_BIT_FLIP = 0.01
_NOISY_GATES = ("PAULI_X_GATE", "PAULI_Y_GATE", "PAULI_Z_GATE", "RX_GATE", "RY_GATE", "RZ_GATE", "CNOT_GATE")


def default_noise_config(machine, qubits):
    """Install the default noise model on the noisy SDK machine ``machine``
    (a ``NoiseQVM``): bit-flip Kraus noise, p = 0.01, on X, Y, Z, RX, RY, RZ
    and CNOT. ``qubits`` are the machine's qubits (the noise acts on all of
    them). Returns the machine."""
    import pybelmora

    for gate in _NOISY_GATES:
        machine.set_noise_model(pybelmora.NoiseModel.BITFLIP_KRAUS_OPERATOR, getattr(pybelmora.GateType, gate),
                                _DEFAULT_BIT_FLIP)
    return machine


def pair(v):
    """(height value, width value): (v, v) for an integer, the two values of a pair as they stand."""
    if isinstance(v, numbers.Integral):
        return (v, v)
    if len(v) != 2:
        raise ValueError(f"expected an integer or a pair (height, width), got {v!r}")
    return (v[0], v[1])


def get_conv_outsize(size, kernel, stride, pad):
    """The number of window positions along one axis of a convolution."""
    return (size + 2 * pad - kernel) // stride + 1


# ---- adapters: host arrays ------------------------------------------------------------------------

# A result whose imaginary parts are this small next to its values is real:
# exact expectation values of Hermitian operators come back as complex numbers
# with rounding noise in the imaginary part.
_IMAG_RTOL = 1e-10


def validate_compatible_input(x):
    """One sample's features as a new one-axis numpy array.

    ``x`` is a core tensor on the CPU or a numpy array of shape [N] or [1, N].
    More than one sample raises ``ValueError``."""
    features = np.array(x)
    if features.ndim > 2 or (features.ndim == 2 and features.shape[0] != 1):
        raise ValueError(f"validate_compatible_input takes the features of one sample, got shape "
                         f"{list(features.shape)}")
    return features.reshape(-1)


_NOT_REAL = "the circuit's run should return real numbers, got "


def _what_is_not_a_number(value, elements=True):
    """How a refusal names ``value`` when it cannot stand for a real number,
    else None; with ``elements`` false ``value`` may also hold numbers (a
    sample's K results), and only None and text are named."""
    if value is None:
        return "None"
    if isinstance(value, (str, bytes)):
        return "text"
    if elements and not isinstance(value, (numbers.Number, np.number, np.bool_)):
        return type(value).__name__
    return None


def _real_results(results):
    """``results`` (a circuit object's result, or a list of them) as a float64
    numpy array. None, text and other objects that are no numbers are refused
    (numpy would make None a NaN); complex values are refused unless their
    imaginary parts are rounding noise. Every result an adapter takes, in the
    forward and in the shifted runs of the gradients, passes here."""
    # Looked at before numpy: None next to a sample's K results would fail as a ragged shape.
    for value in results if isinstance(results, (list, tuple)) else (results,):
        what = _what_is_not_a_number(value, elements=False)
        if what is not None:
            raise ValueError(_NOT_REAL + what)
    out = np.asarray(results)
    if out.dtype.kind in "USa":
        raise ValueError(_NOT_REAL + "text")
    if out.dtype.kind not in "biufc":  # objects inside arrays or nested lists
        for value in out.reshape(-1):
            what = _what_is_not_a_number(value)
            if what is not None:
                raise ValueError(_NOT_REAL + what)
        out = out.astype(np.complex128)
    if np.iscomplexobj(out):
        scale = max(1.0, float(np.max(np.abs(out.real), initial=0.0)))
        if np.max(np.abs(out.imag), initial=0.0) > _IMAG_RTOL * scale:
            raise ValueError(_NOT_REAL + "complex values")
        out = out.real
    return out.astype(np.float64, copy=False)


def validate_compatible_output(results, batched):
    """The layer output of a batch, as a float64 numpy array.

    ``results`` holds the circuit object's results, one per sample in sample
    order: each a number or K numbers, the same K for every sample. The shape
    rule: [B, K] for a batch (``batched`` True) and [1, K] for one sample
    (``batched`` False); K = 1 for scalar results. Results of different
    lengths fail with numpy's shape error; results that are no real numbers
    are refused (``_real_results``)."""
    out = _real_results(results)
    count = len(results)
    if count == 0:
        raise ValueError("validate_compatible_output needs the result of at least one sample")
    if not batched and count != 1:
        raise ValueError(f"one sample has one result, got {count}")
    return out.reshape(count, -1)


def validate_compatible_grad(g):
    """The gradient of an adapter's output (a core tensor on the CPU or an
    array) as a float64 numpy array [B, K], the shape the output has."""
    grad = np.asarray(g, dtype=np.float64)
    if grad.ndim < 2:
        return grad.reshape(1, -1)
    return grad.reshape(grad.shape[0], -1)


# ---- adapters: Cirq symbols -----------------------------------------------------------------------

# The symbol convention of the Cirq adapter: a symbol whose name begins with
# "x" carries an input feature, every other symbol a trainable weight.
_INPUT_SYMBOL_PREFIX = "x"


def _natural_key(name):
    """Sort key that orders the numbers inside names by value: x2 before x10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name) if part]


def get_circuit_symbols(circuit):
    """The symbols of a Cirq circuit, split into (weight symbols, input symbols).

    Input symbols are those whose name begins with "x" (``x0``, ``x1``, ...);
    all others are weights. Each list is in the natural order of the names
    (``x2`` before ``x10``, ``w9`` before ``w10``): weight j of the layer binds
    the j-th weight symbol and feature i of a sample the i-th input symbol."""
    import cirq
    import sympy

    names = sorted(cirq.parameter_names(circuit), key=_natural_key)
    weights = [sympy.Symbol(n) for n in names if not n.startswith(_INPUT_SYMBOL_PREFIX)]
    inputs = [sympy.Symbol(n) for n in names if n.startswith(_INPUT_SYMBOL_PREFIX)]
    return weights, inputs


def bind_cirq_symbol(values, symbols):
    """A binding {symbol: value} of one value per symbol, in order.

    ``values`` is a one-axis array (or None, which binds nothing and needs an
    empty symbol list). A count of values that differs from the count of
    symbols raises ``ValueError``: a circuit would otherwise run with some of
    its angles left out or taken from the wrong place."""
    if values is None:
        if len(symbols):
            raise ValueError(f"no values given for the {len(symbols)} symbols {[str(s) for s in symbols]}")
        return {}
    values = np.asarray(values).reshape(-1)
    if values.shape[0] != len(symbols):
        raise ValueError(f"{values.shape[0]} values cannot bind the {len(symbols)} symbols "
                         f"{[str(s) for s in symbols]}")
    return {symbol: float(value) for symbol, value in zip(symbols, values.tolist())}


def merge_cirq_paramsolver(wbind, xbind):
    """A ``cirq.ParamResolver`` of the weight binding and the input binding."""
    import cirq

    return cirq.ParamResolver({**wbind, **xbind})
