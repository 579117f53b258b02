"""Argument checks shared by the circuit templates, and host-array converters of the SDK layers."""

import itertools

import numpy as np

__all__ = ["_check_single_rot_gate_list", "_entangle_pairs"]

# The single-qubit rotations a rotation layer can build, compared lower-cased.
_SINGLE_ROTATIONS = ("rx", "ry", "rz")


def _check_single_rot_gate_list(single_rot_gate_list):
    """Raise for a list of rotation names that a rotation layer cannot build:
    the argument must be a list of "rx", "ry" or "rz" names (any letter case).
    An empty list is accepted (the layer is then empty). Returns None."""
    if not isinstance(single_rot_gate_list, list):
        raise TypeError("single_rot_gate_list must be a list of rotation names ('rx', 'ry', 'rz'), but get "
                        + str(type(single_rot_gate_list)))
    for gate in single_rot_gate_list:
        if not isinstance(gate, str):
            raise TypeError("single_rot_gate_list holds rotation names, but get " + str(type(gate)))
        if gate.lower() not in _SINGLE_ROTATIONS:
            raise ValueError("single_rot_gate_list supports 'rx', 'ry' and 'rz' gates, but get " + gate)


# ---- host arrays for the SDK layers ----------------------------------------------------------------
# The SDK layers compute on the host: their inputs, output gradients and
# weights arrive as the package's tensors (or raw core tensors) and leave as
# numpy arrays. numpy has no bfloat16, so such values are widened to float32.


def _entangle_pairs(n_qubits, entangle_rules):
    """The qubit pairs of an entangling layer: "all" is every pair (i, j),
    i < j, in ascending order; "linear" the neighbours (i, i + 1); a list of
    2-tuples is taken as it stands (a new list, pairs as tuples)."""
    if isinstance(entangle_rules, str):
        if entangle_rules == "all":
            return list(itertools.combinations(range(n_qubits), 2))
        if entangle_rules == "linear":
            return [(i, i + 1) for i in range(n_qubits - 1)]
        raise ValueError("entangle_rules can only be 'all', 'linear', or a list of tuple of the qubits that the "
                         "entanglement gate act on.")
    if isinstance(entangle_rules, list):
        for rule in entangle_rules:
            if not isinstance(rule, tuple):
                raise TypeError("Element of entangle_rules need a tuple, but get " + str(type(rule)))
            if len(rule) != 2:
                raise ValueError("entanglement only act on two qubits, but get " + str(rule))
        return [(a, b) for a, b in entangle_rules]
    raise ValueError("entangle_rules can only be 'all' or 'linear'")

__all__ += ["_to_numpy_maybe_b16", "_validate_torvane_input", "_validate_torvane_grad",
            "_validate_torvane_weights"]


def _to_numpy_maybe_b16(t):
    """A host numpy array of the values of ``t``: a ``QTensor``, a core tensor
    (copied off a non-CPU device, bfloat16 widened to float32) or anything
    numpy converts (taken as it is)."""
    from pytorvane import _core
    from pytorvane.device import DEV_CPU
    from pytorvane.dtype import kbfloat16, kfloat32

    raw = getattr(t, "data", None)
    if isinstance(raw, _core.Tensor):  # a QTensor: its core tensor
        t = raw
    if isinstance(t, _core.Tensor):
        if t.device != DEV_CPU:
            t = t.CPU()
        if t.dtype == kbfloat16:
            t = t.toDtype(kfloat32)
        return np.array(t)
    return np.asarray(t)


def _validate_torvane_input(x):
    """The layer input as a host array (2-D for a batch of rows)."""
    return _to_numpy_maybe_b16(x)


def _validate_torvane_grad(g):
    """The output gradient as a host array [batch, outputs]."""
    return _to_numpy_maybe_b16(g)


def _validate_torvane_weights(weights):
    """The weights as a NEW writable 1-D host array: callers shift entries of it in place."""
    return np.array(_to_numpy_maybe_b16(weights), copy=True).reshape(-1)
