"""Argument checks shared by the circuit templates."""

__all__ = ["_check_single_rot_gate_list"]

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
