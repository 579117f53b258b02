"""The native gate classes and their registry.

Each class declares its gate once (name, table keys, wires, parameter
columns, family, matrix source from the gate-matrix library); the gate-name
table and ``gate_spec(name)`` are derived from these declarations. Matrices
follow the gate's wire order, controls first; rotations are exp(-i theta/2 G).
"""

from typing import NamedTuple, Optional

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
    "iSWAP", "GATE_CLASSES", "GateSpec", "gate_spec", "gate_table", "QEngine", "save_op_history", "op_history_to_list", "construct_modules_from_ops",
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


# ---- the gate registry ---------------------------------------------------------------------
#
# Every gate class declares, once: ``name`` (canonical, lower case),
# ``table_keys`` (its keys in the gate-name table, possibly none), its wires,
# ``num_params``, ``family`` and its matrix source. The family tells the
# kernels what the matrix is without reading it:
#   "diagonal"     diagonal in the computational basis;
#   "permutation"  a permutation of basis states;
#   "controlled"   diag(I, U): ``base`` (the gate U, itself with a family) on
#                  the last wires when the ``n_controls`` leading wires are 1;
#   "dense"        anything else.
# The uniform gates below are rows of one table; gates with behaviour of their
# own are written out as classes with the same declarations.


def _C(base, n_controls=1):
    return ("controlled", base, n_controls)


_OB, _OP, _DG = Observable, Operation, DiagonalOperation

# class name, base class, table keys, wires, k, family, matrix builder, doc
_GATE_ROWS = [
    ("PauliX", _OB, ("paulix", "x", "X"), 1, 0, "permutation", gatemats.paulix_matrix, None),
    ("PauliY", _OB, ("pauliy", "y", "Y"), 1, 0, "dense", gatemats.pauliy_matrix, None),
    ("PauliZ", _OB, ("pauliz", "z", "Z"), 1, 0, "diagonal", gatemats.pauliz_matrix, None),
    ("I", _OB, ("i", "I"), 1, 0, "diagonal", gatemats.identity_matrix, None),
    ("Hadamard", _OB, ("hadamard", "h"), 1, 0, "dense", gatemats.hadamard_matrix, None),
    ("S", _DG, ("s",), 1, 0, "diagonal", gatemats.s_matrix, None),
    ("T", _DG, ("t",), 1, 0, "diagonal", gatemats.t_matrix, None),
    ("SDG", _DG, ("sdg",), 1, 0, "diagonal", gatemats.sdg_matrix, None),
    ("TDG", _DG, ("tdg",), 1, 0, "diagonal", gatemats.tdg_matrix, None),
    ("X1", _OP, ("x1",), 1, 0, "dense", gatemats.x1_matrix, "RX(pi/2)."),
    ("Y1", _OP, ("y1",), 1, 0, "dense", gatemats.y1_matrix, "RY(pi/2)."),
    ("Z1", _DG, ("z1",), 1, 0, "diagonal", gatemats.z1_matrix, "RZ(pi/2)."),
    ("RX", _OP, ("rx",), 1, 1, "dense", gatemats.rx_matrix, None),
    ("RY", _OP, ("ry",), 1, 1, "dense", gatemats.ry_matrix, None),
    ("RZ", _DG, ("rz",), 1, 1, "diagonal", gatemats.rz_matrix, None),
    ("PhaseShift", _DG, ("phaseshift",), 1, 1, "diagonal", gatemats.phaseshift_matrix, "diag(1, e^{i theta})."),
    ("U1", _DG, ("u1", "p"), 1, 1, "diagonal", gatemats.u1_matrix, "diag(1, e^{i theta})."),
    ("U2", _OP, ("u2",), 1, 2, "dense", gatemats.u2_matrix,
     "Parameters (phi, lambda): [[1, -e^{i lambda}], [e^{i phi}, e^{i (phi + lambda)}]] / sqrt(2)."),
    ("U3", _OP, ("u3",), 1, 3, "dense", gatemats.u3_matrix,
     "Parameters (theta, phi, lambda): [[c, -e^{i lambda} s], [e^{i phi} s, e^{i (phi + lambda)} c]],"
     " c, s = cos, sin(theta/2)."),
    ("Rot", _OP, ("rot",), 1, 3, "dense", gatemats.rot_matrix, "Parameters (phi, theta, omega): RZ(omega) RY(theta) RZ(phi)."),
    ("CNOT", _OP, ("cx", "cnot"), 2, 0, _C("paulix"), gatemats.cnot_matrix, None),
    ("CY", _OP, ("cy",), 2, 0, _C("pauliy"), gatemats.cy_matrix, None),
    ("CZ", _DG, ("cz",), 2, 0, _C("pauliz"), gatemats.cz_matrix, None),
    ("SWAP", _OP, ("swap",), 2, 0, "permutation", gatemats.swap_matrix, None),
    ("iSWAP", _OP, ("iswap",), 2, 0, "dense", gatemats.iswap_matrix, None),
    ("CRX", _OP, ("crx",), 2, 1, _C("rx"), gatemats.crx_matrix, None),
    ("CRY", _OP, ("cry",), 2, 1, _C("ry"), gatemats.cry_matrix, None),
    ("CRZ", _DG, ("crz",), 2, 1, _C("rz"), gatemats.crz_matrix, None),
    ("CR", _DG, ("cu1", "cr"), 2, 1, _C("phaseshift"), gatemats.cu1_matrix, "Controlled phase: diag(1, 1, 1, e^{i theta})."),
    ("RXX", _OP, ("rxx", "xx"), 2, 1, "dense", gatemats.rxx_matrix, None),
    ("RYY", _OP, ("ryy", "yy"), 2, 1, "dense", gatemats.ryy_matrix, None),
    ("RZZ", _DG, ("rzz", "zz"), 2, 1, "diagonal", gatemats.rzz_matrix, None),
    ("RZX", _OP, ("rzx", "zx"), 2, 1, "dense", gatemats.rzx_matrix, None),
    ("IsingXX", _OP, ("isingxx",), 2, 1, "dense", gatemats.isingxx_matrix, None),
    ("IsingYY", _OP, ("isingyy",), 2, 1, "dense", gatemats.isingyy_matrix, None),
    ("IsingZZ", _DG, ("isingzz",), 2, 1, "diagonal", gatemats.isingzz_matrix, None),
    ("IsingXY", _OP, ("isingxy",), 2, 1, "dense", gatemats.isingxy_matrix,
     "exp(i theta/4 (XX + YY)): cos(theta/2) and i sin(theta/2) between |01> and |10>."),
    ("SingleExcitation", _OP, ("single_excitation", "singleexcitation"), 2, 1, "dense",
     gatemats.single_excitation_matrix, "The rotation by theta/2 between |01> and |10>."),
    ("Toffoli", _OP, ("toffoli", "ccx"), 3, 0, _C("paulix", 2), gatemats.toffoli_matrix, None),
    ("CSWAP", _OP, ("cswap",), 3, 0, _C("swap"), gatemats.cswap_matrix, None),
    ("CCZ", _DG, ("ccz",), 3, 0, _C("pauliz", 2), gatemats.ccz_matrix, None),
    ("DoubleExcitation", _OP, ("double_excitation", "doubleexcitation"), 4, 1, "dense",
     gatemats.double_excitation_matrix, "The rotation by theta/2 between |0011> and |1100>."),
]


def _family_declarations(family):
    if isinstance(family, tuple):
        return {"family": family[0], "base": family[1], "n_controls": family[2]}
    return {"family": family}


def _gate_class(class_name, base_class, keys, wires, k, family, builder, doc):
    source = _parametric(builder) if k else _fixed(builder)
    return type(class_name, (base_class,), {
        "__module__": __name__, "__qualname__": class_name, "__doc__": doc,
        "name": class_name.lower(), "table_keys": keys, "_wire_count": wires, "num_params": k,
        "_param_matrix" if k else "_fixed_matrix": source, **_family_declarations(family),
    })


for _row in _GATE_ROWS:
    globals()[_row[0]] = _gate_class(*_row)
del _row


# ---- gates on any number of wires ----------------------------------------------------------


class MultiRZ(DiagonalOperation):
    """exp(-i theta/2 Z x ... x Z) on all its wires."""

    name = "multirz"
    table_keys = ("multirz",)
    family = "diagonal"
    num_params = 1
    _wire_count = None

    @classmethod
    def _param_matrix(cls, params, n_wires):
        return gatemats.multirz_matrix(params, n_wires)


class ControlledPhaseShift(DiagonalOperation):
    """The phase e^{i theta} when every wire is 1 (controls first, target last)."""

    name = "controlledphaseshift"
    table_keys = ("controlledphaseshift",)
    family = "diagonal"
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
    table_keys = ("multicontrolledx",)
    family = "permutation"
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
    table_keys = ("ring_cnot",)
    family = "permutation"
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


# ---- lookups -------------------------------------------------------------------------------

GATE_CLASSES = tuple(globals()[row[0]] for row in _GATE_ROWS) + (MultiRZ, ControlledPhaseShift, MultiControlledX, RING_CNOT)

# The insertion order of the gate-name table, a fixed part of its interface.
TABLE_ORDER = (
    "ring_cnot", "iswap", "multicontrolledx", "single_excitation", "double_excitation", "x1", "y1", "z1",
    "hadamard", "h", "paulix", "x", "pauliy", "y", "pauliz", "z", "X", "Y", "Z", "i", "I", "s", "t", "cx",
    "cnot", "cz", "crx", "cry", "crz", "rx", "ry", "rz", "rxx", "xx", "ryy", "yy", "rzz", "zz", "rzx", "zx",
    "swap", "toffoli", "ccx", "phaseshift", "isingxx", "isingyy", "isingzz", "isingxy", "multirz", "sdg", "tdg",
    "controlledphaseshift", "singleexcitation", "doubleexcitation", "u1", "p", "u2", "u3", "cu1", "rot", "cr",
    "cswap", "cy", "ccz",
)


class GateSpec(NamedTuple):
    """What a gate class declares: see the registry notes above."""

    name: str
    cls: type
    table_keys: tuple
    wires: Optional[int]  # None: any number, at least ``min_wires``
    min_wires: int
    num_params: int
    family: str
    base: Optional[str]
    n_controls: int

    @property
    def route(self):
        """``(family, n_controls)`` of the matrix as a whole for the kernels:
        a controlled gate's block family with its control count, otherwise
        the gate's own family and 0."""
        if self.family == "controlled":
            return gate_spec(self.base).family, self.n_controls
        return self.family, 0


def _spec_of(cls):
    return GateSpec(cls.name, cls, tuple(cls.table_keys), cls._wire_count, cls._min_wires, cls.num_params,
                    cls.family, cls.base, cls.n_controls)


_SPECS = {}
for _cls in GATE_CLASSES:
    _spec = _spec_of(_cls)
    for _key in (_cls.name,) + _spec.table_keys:
        if _SPECS.setdefault(_key, _spec) is not _spec:
            raise RuntimeError(f"gate name {_key!r} is declared twice")
del _cls, _spec, _key
if {key for spec in _SPECS.values() for key in spec.table_keys} != set(TABLE_ORDER):
    raise RuntimeError("the gate classes' table keys and the gate-name table order disagree")


def gate_spec(name):
    """The declarations of the gate called ``name`` (canonical name or table
    key); ``KeyError`` for an unknown name."""
    try:
        return _SPECS[name]
    except KeyError:
        raise KeyError(f"no gate named {name!r}") from None


def gate_table():
    """A new gate-name table: each table key to its gate class, in the table's order."""
    return {key: _SPECS[key].cls for key in TABLE_ORDER}
