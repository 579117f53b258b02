"""Helpers of the SDK-backed and convolution layers."""

import numbers

__all__ = ["default_noise_config", "pair", "get_conv_outsize"]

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
