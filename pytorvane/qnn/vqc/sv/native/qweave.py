"""The native gate classes.

Each class names its gate (the lower-case key of the gate-name table), its
number of parameter columns, its wires and its matrix (see ``_gate_matrix``).
Matrices follow the gate's wire order, controls first; rotations are
exp(-i theta/2 G).
"""

import numpy as np

from pytorvane.qnn.vqc.common._gate_matrix import (
    HADAMARD, PAULI_I, PAULI_X, PAULI_Y, PAULI_Z, MatrixSpec, controlled, fixed, kron, pauli_rotation,
    permutation, phase_on, plane_rotation,
)
from pytorvane.qnn.vqc.common.qgateop import DiagonalOperation, Observable, Operation, save_op_history
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, op_history_to_list
from pytorvane.qnn.vqc.sv.native.qengine import QEngine
from pytorvane.utils._args import as_int

__all__ = [
    "CCZ", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "RING_CNOT", "RX", "RXX", "RY", "RYY", "RZ",
    "RZX", "RZZ", "SDG", "SWAP", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1", "ControlledPhaseShift",
    "DoubleExcitation", "Hadamard", "I", "IsingXX", "IsingXY", "IsingYY", "IsingZZ", "MultiControlledX",
    "MultiRZ", "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "S", "SingleExcitation", "T", "Toffoli",
    "iSWAP", "QEngine", "save_op_history", "op_history_to_list", "construct_modules_from_ops",
]

_SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=np.complex128)
_ISWAP = np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]], dtype=np.complex128)
# The sine part of RY, shared by U3 and Rot.
_Y_TURN = np.array([[0, -1], [1, 0]], dtype=np.complex128)


def _spec(spec):
    """``_build_spec`` of a gate whose matrix does not depend on its wire count."""
    return classmethod(lambda cls, n_wires: spec)


# ---- single-qubit gates -------------------------------------------------------------------


class PauliX(Observable):
    name = "paulix"
    _build_spec = _spec(fixed(PAULI_X))


class PauliY(Observable):
    name = "pauliy"
    _build_spec = _spec(fixed(PAULI_Y))


class PauliZ(Observable):
    name = "pauliz"
    _build_spec = _spec(fixed(PAULI_Z))


class I(Observable):
    name = "i"
    _build_spec = _spec(fixed(PAULI_I))


class Hadamard(Observable):
    name = "hadamard"
    _build_spec = _spec(fixed(HADAMARD))


class S(DiagonalOperation):
    name = "s"
    _build_spec = _spec(fixed(np.diag([1, 1j])))


class T(DiagonalOperation):
    name = "t"
    _build_spec = _spec(fixed(np.diag([1, np.exp(1j * np.pi / 4)])))


class SDG(DiagonalOperation):
    name = "sdg"
    _build_spec = _spec(fixed(np.diag([1, -1j])))


class TDG(DiagonalOperation):
    name = "tdg"
    _build_spec = _spec(fixed(np.diag([1, np.exp(-1j * np.pi / 4)])))


class X1(Operation):
    """RX(pi/2)."""

    name = "x1"
    _build_spec = _spec(fixed((PAULI_I - 1j * PAULI_X) / np.sqrt(2)))


class Y1(Operation):
    """RY(pi/2)."""

    name = "y1"
    _build_spec = _spec(fixed((PAULI_I - 1j * PAULI_Y) / np.sqrt(2)))


class Z1(DiagonalOperation):
    """RZ(pi/2)."""

    name = "z1"
    _build_spec = _spec(fixed(np.diag([np.exp(-1j * np.pi / 4), np.exp(1j * np.pi / 4)])))


class RX(Operation):
    name = "rx"
    num_params = 1
    _build_spec = _spec(pauli_rotation(PAULI_X))


class RY(Operation):
    name = "ry"
    num_params = 1
    _build_spec = _spec(pauli_rotation(PAULI_Y))


class RZ(DiagonalOperation):
    name = "rz"
    num_params = 1
    _build_spec = _spec(pauli_rotation(PAULI_Z))


class PhaseShift(DiagonalOperation):
    """diag(1, e^{i theta})."""

    name = "phaseshift"
    num_params = 1
    _build_spec = _spec(phase_on(1, 2))


class U1(DiagonalOperation):
    """diag(1, e^{i theta})."""

    name = "u1"
    num_params = 1
    _build_spec = _spec(phase_on(1, 2))


class U2(Operation):
    """Parameters (phi, lambda): [[1, -e^{i lambda}], [e^{i phi}, e^{i (phi + lambda)}]] / sqrt(2)."""

    name = "u2"
    num_params = 2
    _build_spec = _spec(MatrixSpec(
        np.array([[1, -1], [1, 1]]) / np.sqrt(2),
        phase=[[[0, 0], [1, 1]], [[0, 1], [0, 1]]],
    ))


class U3(Operation):
    """Parameters (theta, phi, lambda):
    [[c, -e^{i lambda} s], [e^{i phi} s, e^{i (phi + lambda)} c]], c, s = cos, sin(theta/2)."""

    name = "u3"
    num_params = 3
    _build_spec = _spec(MatrixSpec(
        np.zeros((2, 2)), PAULI_I, _Y_TURN, angle=[0.5, 0, 0],
        phase=[np.zeros((2, 2)), [[0, 0], [1, 1]], [[0, 1], [0, 1]]],
    ))


class Rot(Operation):
    """Parameters (phi, theta, omega): RZ(omega) RY(theta) RZ(phi)."""

    name = "rot"
    num_params = 3
    _build_spec = _spec(MatrixSpec(
        np.zeros((2, 2)), PAULI_I, _Y_TURN, angle=[0, 0.5, 0],
        phase=[[[-0.5, 0.5], [-0.5, 0.5]], np.zeros((2, 2)), [[-0.5, -0.5], [0.5, 0.5]]],
    ))


# ---- two-qubit gates ----------------------------------------------------------------------


class _TwoWireOperation(Operation):
    _wire_count = 2


class _TwoWireDiagonal(DiagonalOperation):
    _wire_count = 2


class CNOT(_TwoWireOperation):
    name = "cnot"
    _build_spec = _spec(controlled(fixed(PAULI_X)))


class CY(_TwoWireOperation):
    name = "cy"
    _build_spec = _spec(controlled(fixed(PAULI_Y)))


class CZ(_TwoWireDiagonal):
    name = "cz"
    _build_spec = _spec(controlled(fixed(PAULI_Z)))


class SWAP(_TwoWireOperation):
    name = "swap"
    _build_spec = _spec(fixed(_SWAP))


class iSWAP(_TwoWireOperation):
    name = "iswap"
    _build_spec = _spec(fixed(_ISWAP))


class CRX(_TwoWireOperation):
    name = "crx"
    num_params = 1
    _build_spec = _spec(controlled(pauli_rotation(PAULI_X)))


class CRY(_TwoWireOperation):
    name = "cry"
    num_params = 1
    _build_spec = _spec(controlled(pauli_rotation(PAULI_Y)))


class CRZ(_TwoWireDiagonal):
    name = "crz"
    num_params = 1
    _build_spec = _spec(controlled(pauli_rotation(PAULI_Z)))


class CR(_TwoWireDiagonal):
    """Controlled phase: diag(1, 1, 1, e^{i theta})."""

    name = "cr"
    num_params = 1
    _build_spec = _spec(phase_on(3, 4))


class RXX(_TwoWireOperation):
    name = "rxx"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_X, PAULI_X)))


class RYY(_TwoWireOperation):
    name = "ryy"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_Y, PAULI_Y)))


class RZZ(_TwoWireDiagonal):
    name = "rzz"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_Z, PAULI_Z)))


class RZX(_TwoWireOperation):
    name = "rzx"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_Z, PAULI_X)))


class IsingXX(_TwoWireOperation):
    name = "isingxx"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_X, PAULI_X)))


class IsingYY(_TwoWireOperation):
    name = "isingyy"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_Y, PAULI_Y)))


class IsingZZ(_TwoWireDiagonal):
    name = "isingzz"
    num_params = 1
    _build_spec = _spec(pauli_rotation(kron(PAULI_Z, PAULI_Z)))


class IsingXY(_TwoWireOperation):
    """exp(i theta/4 (XX + YY)): cos(theta/2) and i sin(theta/2) between |01> and |10>."""

    name = "isingxy"
    num_params = 1
    _build_spec = _spec(plane_rotation(4, 1, 2, 1j, 1j))


class SingleExcitation(_TwoWireOperation):
    """The rotation by theta/2 between |01> and |10>."""

    name = "singleexcitation"
    num_params = 1
    _build_spec = _spec(plane_rotation(4, 1, 2, -1, 1))


# ---- three- and four-qubit gates ----------------------------------------------------------


class Toffoli(Operation):
    name = "toffoli"
    _wire_count = 3
    _build_spec = _spec(controlled(fixed(PAULI_X), 2))


class CSWAP(Operation):
    name = "cswap"
    _wire_count = 3
    _build_spec = _spec(controlled(fixed(_SWAP)))


class CCZ(DiagonalOperation):
    name = "ccz"
    _wire_count = 3
    _build_spec = _spec(controlled(fixed(PAULI_Z), 2))


class DoubleExcitation(Operation):
    """The rotation by theta/2 between |0011> and |1100>."""

    name = "doubleexcitation"
    num_params = 1
    _wire_count = 4
    _build_spec = _spec(plane_rotation(16, 3, 12, -1, 1))


# ---- gates on any number of wires ----------------------------------------------------------


class MultiRZ(DiagonalOperation):
    """exp(-i theta/2 Z x ... x Z) on all its wires."""

    name = "multirz"
    num_params = 1
    _wire_count = None

    @classmethod
    def _build_spec(cls, n_wires):
        return pauli_rotation(kron(*[PAULI_Z] * n_wires))


class ControlledPhaseShift(DiagonalOperation):
    """The phase e^{i theta} when every wire is 1 (controls first, target last)."""

    name = "controlledphaseshift"
    num_params = 1
    _wire_count = None
    _min_wires = 2

    @classmethod
    def _build_spec(cls, n_wires):
        return phase_on(2**n_wires - 1, 2**n_wires)


class MultiControlledX(Operation):
    """NOT on the last wire when the other wires hold ``control_values`` (one 0
    or 1 per control; None: all 1)."""

    name = "multicontrolledx"
    _wire_count = None
    _min_wires = 2
    _hyper_parameter_defaults = {"control_values": None}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        values = self.hyper_parameters["control_values"]
        if values is not None:
            values = [as_int(v, "control_values") for v in values]
            n_controls = None if self.wires is None else len(self.wires) - 1
            if any(v not in (0, 1) for v in values) or (n_controls is not None and len(values) != n_controls):
                raise ValueError(f"control_values should hold one 0 or 1 per control wire, got {values}")
            self.hyper_parameters["control_values"] = values

    def _spec_key(self):
        values = self.hyper_parameters["control_values"]
        return (None if values is None else tuple(values),)

    @classmethod
    def _build_spec(cls, n_wires, control_values):
        if control_values is None:
            control_values = (1,) * (n_wires - 1)
        if len(control_values) != n_wires - 1:
            raise ValueError(f"control_values should hold one 0 or 1 per control wire, got {list(control_values)}")
        pattern = int("".join(map(str, control_values)), 2)
        return fixed(permutation(2**n_wires, lambda b: b ^ 1 if b >> 1 == pattern else b))


class RING_CNOT(Operation):
    """CNOT(w[i], w[(i + 1) % n]) for i = 0, ..., n - 1 in order; on two wires a single CNOT."""

    name = "ring_cnot"
    _wire_count = None
    _min_wires = 2

    @classmethod
    def _build_spec(cls, n_wires):
        pairs = [(i, (i + 1) % n_wires) for i in range(n_wires if n_wires > 2 else 1)]

        def ring(b):
            for control, target in pairs:
                if (b >> (n_wires - 1 - control)) & 1:
                    b ^= 1 << (n_wires - 1 - target)
            return b

        return fixed(permutation(2**n_wires, ring))
