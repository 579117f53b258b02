"""The native gate classes.

Each class names its gate (the lower-case key of the gate-name table), its
number of parameter columns, its wires and its matrix, taken from the
gate-matrix library. Matrices follow the gate's wire order, controls first;
rotations are exp(-i theta/2 G).
"""

import numpy as np

from pytorvane.qnn.vqc.common import gatemats
from pytorvane.qnn.vqc.common.qgateop import DiagonalOperation, Observable, Operation, save_op_history
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, op_history_to_list
from pytorvane.qnn.vqc.sv.native.qengine import QEngine
from pytorvane.dtype import float_dtype_to_complex_dtype
from pytorvane.tensor import QTensor, cat, reshape, zeros
from pytorvane.utils._args import as_int

__all__ = [
    "CCZ", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "RING_CNOT", "RX", "RXX", "RY", "RYY", "RZ",
    "RZX", "RZZ", "SDG", "SWAP", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1", "ControlledPhaseShift",
    "DoubleExcitation", "Hadamard", "I", "IsingXX", "IsingXY", "IsingYY", "IsingZZ", "MultiControlledX",
    "MultiRZ", "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "S", "SingleExcitation", "T", "Toffoli",
    "iSWAP", "QEngine", "save_op_history", "op_history_to_list", "construct_modules_from_ops",
]


def _fixed(builder):
    """``_fixed_matrix`` of a gate whose matrix is the library's ``builder(dtype)``."""
    return classmethod(lambda cls, float_dtype, n_wires: builder(float_dtype))


def _parametric(builder):
    """``_param_matrix`` of a gate whose matrices are the library's ``builder(params)``."""
    return classmethod(lambda cls, params, n_wires: builder(params))


def _under_controls(block, n_controls):
    """[rows, D, D] matrices: ``block`` ([rows, d, d] or [d, d]) on the last
    wires when all ``n_controls`` leading wires are 1, the identity otherwise."""
    if block.ndim == 2:
        block = reshape(block, [1] + block.shape)
    rows, d = block.shape[0], block.shape[-1]
    full = d << n_controls
    upper = QTensor(np.tile(np.eye(full - d, full), (rows, 1, 1)), dtype=block.dtype, device=block.device)
    lower = cat([zeros([rows, d, full - d], device=block.device, dtype=block.dtype), block], dim=-1)
    return cat([upper, lower], dim=-2)


def _permutation(n_wires, target_of, float_dtype):
    """The fixed matrix sending basis state b to ``target_of[b]``."""
    dim = 2**n_wires
    matrix = np.zeros((dim, dim))
    matrix[target_of, np.arange(dim)] = 1
    return QTensor(matrix, dtype=float_dtype_to_complex_dtype(float_dtype))


# ---- single-qubit gates -------------------------------------------------------------------


class PauliX(Observable):
    name = "paulix"
    _fixed_matrix = _fixed(gatemats.paulix_matrix)


class PauliY(Observable):
    name = "pauliy"
    _fixed_matrix = _fixed(gatemats.pauliy_matrix)


class PauliZ(Observable):
    name = "pauliz"
    _fixed_matrix = _fixed(gatemats.pauliz_matrix)


class I(Observable):
    name = "i"
    _fixed_matrix = _fixed(gatemats.identity_matrix)


class Hadamard(Observable):
    name = "hadamard"
    _fixed_matrix = _fixed(gatemats.hadamard_matrix)


class S(DiagonalOperation):
    name = "s"
    _fixed_matrix = _fixed(gatemats.s_matrix)


class T(DiagonalOperation):
    name = "t"
    _fixed_matrix = _fixed(gatemats.t_matrix)


class SDG(DiagonalOperation):
    name = "sdg"
    _fixed_matrix = _fixed(gatemats.sdg_matrix)


class TDG(DiagonalOperation):
    name = "tdg"
    _fixed_matrix = _fixed(gatemats.tdg_matrix)


class X1(Operation):
    """RX(pi/2)."""

    name = "x1"
    _fixed_matrix = _fixed(gatemats.x1_matrix)


class Y1(Operation):
    """RY(pi/2)."""

    name = "y1"
    _fixed_matrix = _fixed(gatemats.y1_matrix)


class Z1(DiagonalOperation):
    """RZ(pi/2)."""

    name = "z1"
    _fixed_matrix = _fixed(gatemats.z1_matrix)


class RX(Operation):
    name = "rx"
    num_params = 1
    _param_matrix = _parametric(gatemats.rx_matrix)


class RY(Operation):
    name = "ry"
    num_params = 1
    _param_matrix = _parametric(gatemats.ry_matrix)


class RZ(DiagonalOperation):
    name = "rz"
    num_params = 1
    _param_matrix = _parametric(gatemats.rz_matrix)


class PhaseShift(DiagonalOperation):
    """diag(1, e^{i theta})."""

    name = "phaseshift"
    num_params = 1
    _param_matrix = _parametric(gatemats.phaseshift_matrix)


class U1(DiagonalOperation):
    """diag(1, e^{i theta})."""

    name = "u1"
    num_params = 1
    _param_matrix = _parametric(gatemats.u1_matrix)


class U2(Operation):
    """Parameters (phi, lambda): [[1, -e^{i lambda}], [e^{i phi}, e^{i (phi + lambda)}]] / sqrt(2)."""

    name = "u2"
    num_params = 2
    _param_matrix = _parametric(gatemats.u2_matrix)


class U3(Operation):
    """Parameters (theta, phi, lambda):
    [[c, -e^{i lambda} s], [e^{i phi} s, e^{i (phi + lambda)} c]], c, s = cos, sin(theta/2)."""

    name = "u3"
    num_params = 3
    _param_matrix = _parametric(gatemats.u3_matrix)


class Rot(Operation):
    """Parameters (phi, theta, omega): RZ(omega) RY(theta) RZ(phi)."""

    name = "rot"
    num_params = 3
    _param_matrix = _parametric(gatemats.rot_matrix)


# ---- two-qubit gates ----------------------------------------------------------------------


class _TwoWireOperation(Operation):
    _wire_count = 2


class _TwoWireDiagonal(DiagonalOperation):
    _wire_count = 2


class CNOT(_TwoWireOperation):
    name = "cnot"
    _fixed_matrix = _fixed(gatemats.cnot_matrix)


class CY(_TwoWireOperation):
    name = "cy"
    _fixed_matrix = _fixed(gatemats.cy_matrix)


class CZ(_TwoWireDiagonal):
    name = "cz"
    _fixed_matrix = _fixed(gatemats.cz_matrix)


class SWAP(_TwoWireOperation):
    name = "swap"
    _fixed_matrix = _fixed(gatemats.swap_matrix)


class iSWAP(_TwoWireOperation):
    name = "iswap"
    _fixed_matrix = _fixed(gatemats.iswap_matrix)


class CRX(_TwoWireOperation):
    name = "crx"
    num_params = 1
    _param_matrix = _parametric(gatemats.crx_matrix)


class CRY(_TwoWireOperation):
    name = "cry"
    num_params = 1
    _param_matrix = _parametric(gatemats.cry_matrix)


class CRZ(_TwoWireDiagonal):
    name = "crz"
    num_params = 1
    _param_matrix = _parametric(gatemats.crz_matrix)


class CR(_TwoWireDiagonal):
    """Controlled phase: diag(1, 1, 1, e^{i theta})."""

    name = "cr"
    num_params = 1
    _param_matrix = _parametric(gatemats.cu1_matrix)


class RXX(_TwoWireOperation):
    name = "rxx"
    num_params = 1
    _param_matrix = _parametric(gatemats.rxx_matrix)


class RYY(_TwoWireOperation):
    name = "ryy"
    num_params = 1
    _param_matrix = _parametric(gatemats.ryy_matrix)


class RZZ(_TwoWireDiagonal):
    name = "rzz"
    num_params = 1
    _param_matrix = _parametric(gatemats.rzz_matrix)


class RZX(_TwoWireOperation):
    name = "rzx"
    num_params = 1
    _param_matrix = _parametric(gatemats.rzx_matrix)


class IsingXX(_TwoWireOperation):
    name = "isingxx"
    num_params = 1
    _param_matrix = _parametric(gatemats.isingxx_matrix)


class IsingYY(_TwoWireOperation):
    name = "isingyy"
    num_params = 1
    _param_matrix = _parametric(gatemats.isingyy_matrix)


class IsingZZ(_TwoWireDiagonal):
    name = "isingzz"
    num_params = 1
    _param_matrix = _parametric(gatemats.isingzz_matrix)


class IsingXY(_TwoWireOperation):
    """exp(i theta/4 (XX + YY)): cos(theta/2) and i sin(theta/2) between |01> and |10>."""

    name = "isingxy"
    num_params = 1
    _param_matrix = _parametric(gatemats.isingxy_matrix)


class SingleExcitation(_TwoWireOperation):
    """The rotation by theta/2 between |01> and |10>."""

    name = "singleexcitation"
    num_params = 1
    _param_matrix = _parametric(gatemats.single_excitation_matrix)


# ---- three- and four-qubit gates ----------------------------------------------------------


class Toffoli(Operation):
    name = "toffoli"
    _wire_count = 3
    _fixed_matrix = _fixed(gatemats.toffoli_matrix)


class CSWAP(Operation):
    name = "cswap"
    _wire_count = 3
    _fixed_matrix = _fixed(gatemats.cswap_matrix)


class CCZ(DiagonalOperation):
    name = "ccz"
    _wire_count = 3
    _fixed_matrix = _fixed(gatemats.ccz_matrix)


class DoubleExcitation(Operation):
    """The rotation by theta/2 between |0011> and |1100>."""

    name = "doubleexcitation"
    num_params = 1
    _wire_count = 4
    _param_matrix = _parametric(gatemats.double_excitation_matrix)


# ---- gates on any number of wires ----------------------------------------------------------


class MultiRZ(DiagonalOperation):
    """exp(-i theta/2 Z x ... x Z) on all its wires."""

    name = "multirz"
    num_params = 1
    _wire_count = None

    @classmethod
    def _param_matrix(cls, params, n_wires):
        return gatemats.multirz_matrix(params, n_wires)


class ControlledPhaseShift(DiagonalOperation):
    """The phase e^{i theta} when every wire is 1 (controls first, target last)."""

    name = "controlledphaseshift"
    num_params = 1
    _wire_count = None
    _min_wires = 2

    @classmethod
    def _param_matrix(cls, params, n_wires):
        if n_wires == 2:
            return gatemats.controlledphaseshift_matrix(params)
        return _under_controls(gatemats.phaseshift_matrix(params), n_wires - 1)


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

    def _matrix_key(self):
        values = self.hyper_parameters["control_values"]
        return (None if values is None else tuple(values),)

    @classmethod
    def _fixed_matrix(cls, float_dtype, n_wires, control_values):
        if control_values is None:
            control_values = (1,) * (n_wires - 1)
        if len(control_values) != n_wires - 1:
            raise ValueError(f"control_values should hold one 0 or 1 per control wire, got {list(control_values)}")
        pattern = int("".join(map(str, control_values)), 2)
        basis = np.arange(2**n_wires)
        return _permutation(n_wires, np.where(basis >> 1 == pattern, basis ^ 1, basis), float_dtype)


class RING_CNOT(Operation):
    """CNOT(w[i], w[(i + 1) % n]) for i = 0, ..., n - 1 in order; on two wires a single CNOT."""

    name = "ring_cnot"
    _wire_count = None
    _min_wires = 2

    @classmethod
    def _fixed_matrix(cls, float_dtype, n_wires):
        target_of = np.arange(2**n_wires)
        for control in range(n_wires if n_wires > 2 else 1):
            target = (control + 1) % n_wires
            control_set = (target_of >> (n_wires - 1 - control)) & 1
            target_of = target_of ^ (control_set << (n_wires - 1 - target))
        return _permutation(n_wires, target_of, float_dtype)
