"""The native gate classes and their registry, functional gates and circuit helpers.

Each class declares its gate once (name, table keys, wires, parameter
columns, family, matrix source from the gate-matrix library); the gate-name
table and ``gate_spec(name)`` are derived from these declarations. Matrices
follow the gate's wire order, controls first; rotations are exp(-i theta/2 G).

Decisions:

* ``RING_CNOT`` applies CNOT(w[i], w[(i + 1) % n]) in order; on two wires it is
  one CNOT (the ring would otherwise undo its own first gate).
* ``CH``, ``CRot`` and the runtime's own ``multi_control_rz`` and ``unitary``
  gates are registered without a key of the gate-name table; ``P`` is ``U1``
  under the key "p" and is not registered on its own.
* Decompositions (``_get_decomp_ops``) return new native gates in application
  order, the same list whatever the dagger flag apart from the flags handed
  on; a daggered gate applies the list in reverse. Constant angles are double
  precision, so a double-precision machine applies a decomposition exactly.
  ``ControlledPhaseShift`` with more than one control has none (it owns one
  parameter column already) and returns None.
* Functional gates take ``(q_machine, wires, params=None, use_dagger=False)``
  and call a gate object kept per (class, wires, dagger flag) and thread with
  the call's angles, so recording, capture and decomposition follow the
  machine's switches and no layer is built per call.
* Observables' ``eigvals`` are real tensors in the gate's parameter precision;
  their ``diagonalizing_gates()`` are functional gates.
* ``helper_get_geneartor_from_dict``: U(theta) = exp(i theta c G) for every
  gate, so RX, RY, RZ give (-1/2, X/Y/Z) and the phase gates (-1/2, Z) up to
  a global phase; a daggered record negates c.
* Template names other than the one-gate templates and ``VQC_BasisEmbedding``
  exist for importers only and raise ``NotImplementedError`` when called.
"""

import atexit
import sys
import threading
from functools import partial

import numpy as np

from pytorvane.backends import cache_manager, global_backend
from pytorvane.qnn.vqc.common import gatemats
from pytorvane.qnn.vqc.common._registry import (  # noqa: F401  (the registry's names at their public path)
    REGISTRY, TABLE_KEYS, TABLE_ORDER, GateSpec, gate_spec, gate_table, register_gate_classes, route_of,
)
from pytorvane.qnn.vqc.common.qgateop import (
    DiagonalOperation, Observable, Operation, Operator, QModule, _wire_list, decomposition_part, negated_angle,
    noted_angle, save_op_history, scaled_angle, set_decomposition, summed_angle, widened_angle,
)
from pytorvane.qnn.vqc.common.utils import construct_modules_from_ops, op_history_to_list
from pytorvane.qnn.vqc.sv.native.qengine import QEngine
from pytorvane.qnn.vqc.sv.native.qengine_utils import qengines_in
from pytorvane.dtype import float_dtype_to_complex_dtype, kcomplex64, kfloat64
from pytorvane.tensor import QTensor, adjoint, astype, cat, full_like, reshape, zeros
from pytorvane.tensor.utils import device_code, dtype_code, is_tensor
from pytorvane.utils._args import as_int

__all__ = [
    "CCZ", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "RING_CNOT", "RX", "RXX", "RY", "RYY", "RZ",
    "RZX", "RZZ", "SDG", "SWAP", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1", "ControlledPhaseShift",
    "DoubleExcitation", "Hadamard", "I", "IsingXX", "IsingXY", "IsingYY", "IsingZZ", "MultiControlledX",
    "MultiRZ", "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "S", "SingleExcitation", "T", "Toffoli",
    "iSWAP", "CH", "CRot", "P", "QFT", "VQC_BasisEmbedding", "vqc_basis_embedding", "unitary", "multi_control_rz",
    "helper_get_geneartor_from_dict", "vqc_to_veltorir_list", "ExpressiveEntanglingAnsatz", "GATE_CLASSES", "GateSpec", "gate_spec", "gate_table", "QEngine", "save_op_history", "op_history_to_list", "construct_modules_from_ops",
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
        block = reshape(block, [1] + list(block.shape))
    rows, d = block.shape[0], block.shape[-1]
    full = d << n_controls
    device, dtype = device_code(block), dtype_code(block)
    upper = QTensor(np.tile(np.eye(full - d, full), (rows, 1, 1)), dtype=dtype, device=device)
    lower = cat([zeros([rows, d, full - d], device=device, dtype=dtype), block], dim=-1)
    return cat([upper, lower], dim=-2)


def _permutation(n_wires, target_of, float_dtype):
    """The fixed matrix sending basis state b to ``target_of[b]``."""
    dim = 2**n_wires
    matrix = np.zeros((dim, dim))
    matrix[target_of, np.arange(dim)] = 1
    return QTensor(matrix, dtype=float_dtype_to_complex_dtype(float_dtype))


# ---- gate classes from the registry's rows (see common/_registry.py) -------------------------
#
# The gates whose matrix comes from a builder are made here from their rows;
# gates with behaviour of their own are written out as classes below and take
# their declarations from their rows as well.

# What each gate is, by registry name: (what it is, its matrix in text). Rotations
# about an axis and controlled gates are written from their rows instead.
_GATE_TEXT = {
    "paulix": ("The Pauli X (NOT) gate; also an observable", "[[0, 1], [1, 0]]"),
    "pauliy": ("The Pauli Y gate; also an observable", "[[0, -i], [i, 0]]"),
    "pauliz": ("The Pauli Z gate; also an observable", "diag(1, -1)"),
    "i": ("The identity; also an observable", "diag(1, 1)"),
    "hadamard": ("The Hadamard gate; also an observable", "[[1, 1], [1, -1]] / sqrt(2)"),
    "s": ("The S gate (square root of Z)", "diag(1, i)"),
    "t": ("The T gate (fourth root of Z)", "diag(1, e^{i pi/4})"),
    "sdg": ("The inverse of S", "diag(1, -i)"),
    "tdg": ("The inverse of T", "diag(1, e^{-i pi/4})"),
    "x1": ("RX(pi/2)", "[[1, -i], [-i, 1]] / sqrt(2)"),
    "y1": ("RY(pi/2)", "[[1, -1], [1, 1]] / sqrt(2)"),
    "z1": ("RZ(pi/2)", "diag(e^{-i pi/4}, e^{i pi/4})"),
    "phaseshift": ("A phase on |1>", "diag(1, e^{i theta})"),
    "u1": ("A phase on |1>, as PhaseShift", "diag(1, e^{i theta})"),
    "u2": ("The single-qubit gate of parameters (phi, lambda)",
           "[[1, -e^{i lambda}], [e^{i phi}, e^{i (phi + lambda)}]] / sqrt(2)"),
    "u3": ("The general single-qubit gate of parameters (theta, phi, lambda)",
           "[[c, -e^{i lambda} s], [e^{i phi} s, e^{i (phi + lambda)} c]], c, s = cos, sin(theta/2)"),
    "rot": ("The rotation of parameters (phi, theta, omega)", "RZ(omega) RY(theta) RZ(phi)"),
    "swap": ("Exchanges its two wires", "|01> <-> |10>, |00> and |11> kept"),
    "iswap": ("Exchanges its two wires with a phase i", "|01> -> i|10>, |10> -> i|01>, |00> and |11> kept"),
    "rxx": ("The two-wire XX rotation", "exp(-i theta/2 X x X)"),
    "ryy": ("The two-wire YY rotation", "exp(-i theta/2 Y x Y)"),
    "rzz": ("The two-wire ZZ rotation", "exp(-i theta/2 Z x Z)"),
    "rzx": ("The two-wire ZX rotation (Z on the first wire)", "exp(-i theta/2 Z x X)"),
    "isingxx": ("The Ising XX coupling", "exp(-i theta/2 X x X)"),
    "isingyy": ("The Ising YY coupling", "exp(-i theta/2 Y x Y)"),
    "isingzz": ("The Ising ZZ coupling", "exp(-i theta/2 Z x Z)"),
    "isingxy": ("The Ising XY coupling", "exp(i theta/4 (X x X + Y x Y))"),
    "singleexcitation": ("The rotation by theta/2 between |01> and |10>",
                         "[[c, -s], [s, c]] on |01>, |10>, c, s = cos, sin(theta/2); |00> and |11> kept"),
    "doubleexcitation": ("The rotation by theta/2 between |0011> and |1100>",
                         "[[c, -s], [s, c]] on |0011>, |1100>, c, s = cos, sin(theta/2); other states kept"),
    "multirz": ("The Z...Z rotation on all its wires", "exp(-i theta/2 Z x ... x Z)"),
    "controlledphaseshift": ("A phase when every wire is 1 (controls first, target last)",
                             "diag(1, ..., 1, e^{i theta})"),
    "multicontrolledx": ("NOT on the last wire when the other wires hold ``control_values`` (one 0 or 1 per "
                         "control, a keyword of the constructor; None: all 1)",
                         "a permutation: the last bit flips where the leading bits match"),
    "ring_cnot": ("CNOT(w[i], w[(i + 1) % n]) for i = 0, ..., n - 1 in order; on two wires one CNOT",
                  "a permutation of the basis states"),
    "multi_control_rz": ("RZ on the last wire when every other wire is 1", "diag(I, ..., RZ(theta))"),
    "unitary": ("A given matrix on its wires (first wire the most significant bit): ``Unitary(wires=w, matrix=m)``",
                "``m`` of shape [d, d] or [batch, d, d], d = 2 ** len(w), applied as given, unitary or not"),
}

_CONSTRUCTOR_DOC = """\
:param has_params: whether the gate owns its parameters, default: False.
:param trainable: whether those parameters are trained (a ``Parameter`` of the layer), default: False.
:param init_params: the starting parameters, default: None (random angles when ``has_params``).
:param wires: the wires the gate acts on (one index or a list, controls first), default: None.
:param dtype: the complex dtype of the gate matrix, default: pytorvane.kcomplex64.
:param use_dagger: whether to apply the conjugate transpose, default: False."""

_NO_PARAMS_DOC = """\
:param has_params, trainable, init_params: not used: the gate has no parameters.
:param wires: the wires the gate acts on (one index or a list, controls first), default: None.
:param dtype: the complex dtype of the gate matrix, default: pytorvane.kcomplex64.
:param use_dagger: whether to apply the conjugate transpose, default: False."""


def _gate_text(row):
    """(what the gate is, its matrix in text) from its registry row."""
    if row["name"] in _GATE_TEXT:
        return _GATE_TEXT[row["name"]]
    if row["family"] == "controlled":
        base = REGISTRY[row["base"]]
        n = row["n_controls"]
        leading = "the first wire is 1" if n == 1 else f"the first {n} wires are 1"
        return (f"{base['class_name']} on the last wire{'s' if base['wires'] > 1 else ''} when {leading}",
                f"diag(I, {_gate_text(base)[1]})")
    axis = row["axis"].upper()
    return f"The rotation about the {axis} axis", f"exp(-i theta/2 {axis})"


def gate_summary(row):
    """The lines of a gate class's docstring that say what the gate is: its
    wires, parameters and matrix, all from its registry row."""
    what, matrix = _gate_text(row)
    if row["wires"] is None:
        wires = f"any number of wires (at least {row['min_wires']})"
    else:
        wires = f"{row['wires']} wire{'s' if row['wires'] > 1 else ''}"
    k = row["num_params"]
    params = {0: "no parameters", 1: "1 parameter (theta) per row"}.get(k, f"{k} parameters per row")
    return f"{what}.\n\nOn {wires}; {params}. Matrix: {matrix}."


def gate_doc(row, lead=None, constructor=True):
    """A gate class's docstring: ``lead`` if given, what the gate is (its wires,
    parameters and matrix), then the constructor arguments unless not asked."""
    text = gate_summary(row) if lead is None else f"{lead}\n\n{gate_summary(row)}"
    if not constructor:
        return text
    return f"{text}\n\n{_CONSTRUCTOR_DOC if row['num_params'] else _NO_PARAMS_DOC}"


# The registry row each gate class of this module was made from, by class name
# (P is U1's row under another name), for the docstrings of the torch flavour.
ROW_OF_CLASS = {}


def _declarations(name):
    """The class attributes a gate class takes from its registry row."""
    row = REGISTRY[name]
    keys = tuple(key for key, kind, _ in TABLE_KEYS if kind == name)
    declared = {
        "name": name, "table_keys": keys, "_wire_count": row["wires"], "_min_wires": row["min_wires"],
        "num_params": row["num_params"], "family": row["family"], "base": row["base"],
        "n_controls": row["n_controls"],
    }
    if row["num_params"] == 1:
        declared["phase_gate"] = row["derivative"] == "phase"
    return declared


def _declared(name):
    """Class decorator: the gate class takes the declarations and the docstring of its registry row."""

    def declare(cls):
        for key, value in _declarations(name).items():
            setattr(cls, key, value)
        cls.__doc__ = gate_doc(REGISTRY[name])
        ROW_OF_CLASS[cls.__name__] = REGISTRY[name]
        return cls

    return declare


def _base_class(row):
    if row["observable"]:
        return Observable
    return DiagonalOperation if route_of(row["name"])[0] == "diagonal" else Operation


def _gate_class(row, class_name=None, keys=None):
    builder = getattr(gatemats, row["builder"])
    k = row["num_params"]
    class_name = class_name or row["class_name"]
    declared = _declarations(row["name"])
    if keys is not None:
        declared["table_keys"] = keys
    ROW_OF_CLASS[class_name] = row
    return type(class_name, (_base_class(row),), {
        "__module__": __name__, "__qualname__": class_name, "__doc__": gate_doc(row),
        "_param_matrix" if k else "_fixed_matrix": _parametric(builder) if k else _fixed(builder), **declared,
    })


_BUILT_ROWS = [row for row in REGISTRY.values() if row["builder"] is not None]
for _row in _BUILT_ROWS:
    globals()[_row["class_name"]] = _gate_class(_row)
del _row


# ---- gates on any number of wires ----------------------------------------------------------


@_declared("multirz")
class MultiRZ(DiagonalOperation):
    @classmethod
    def _param_matrix(cls, params, n_wires):
        return gatemats.multirz_matrix(params, n_wires)


@_declared("controlledphaseshift")
class ControlledPhaseShift(DiagonalOperation):
    @classmethod
    def _param_matrix(cls, params, n_wires):
        if n_wires == 2:
            return gatemats.controlledphaseshift_matrix(params)
        return _under_controls(gatemats.phaseshift_matrix(params), n_wires - 1)


@_declared("multicontrolledx")
class MultiControlledX(Operation):
    _hyper_parameter_defaults = {"control_values": None}

    def _check_hyper_parameters(self):
        # Each value is 0 or 1 as it is given (0.5 is refused, not truncated); kept as ints.
        hyper = self.hyper_parameters
        values = hyper["control_values"]
        if values is None:
            return
        n_controls = None if self.wires is None else len(self.wires) - 1
        try:
            given = list(values)
        except TypeError:
            given = None
        if (given is None or any(isinstance(v, (str, bytes)) or v not in (0, 1) for v in given)
                or (n_controls is not None and len(given) != n_controls)):
            raise ValueError(f"control_values should hold one 0 or 1 per control wire, got {values}")
        if any(type(v) is not int for v in given):
            hyper["control_values"] = [int(v) for v in given]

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


@_declared("ring_cnot")
class RING_CNOT(Operation):
    @classmethod
    def _fixed_matrix(cls, float_dtype, n_wires):
        target_of = np.arange(2**n_wires)
        for control in range(n_wires if n_wires > 2 else 1):
            target = (control + 1) % n_wires
            control_set = (target_of >> (n_wires - 1 - control)) & 1
            target_of = target_of ^ (control_set << (n_wires - 1 - target))
        return _permutation(n_wires, target_of, float_dtype)


@_declared("multi_control_rz")
class MultiControlRZ(DiagonalOperation):
    @classmethod
    def _param_matrix(cls, params, n_wires):
        return _under_controls(gatemats.rz_matrix(params), n_wires - 1)


@_declared("unitary")
class Unitary(Operation):
    _hyper_parameter_defaults = {"matrix": None}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        matrix = self.hyper_parameters["matrix"]
        if matrix is None:
            raise ValueError("Unitary needs its matrix: create it with matrix=")
        shape = list(matrix.shape)
        d = None if self.wires is None else 2 ** len(self.wires)
        if len(shape) not in (2, 3) or shape[-1] != shape[-2] or (d is not None and shape[-1] != d):
            raise ValueError(f"Unitary on wires {self.wires} needs a [{d}, {d}] or [batch, {d}, {d}] matrix, got {shape}")

    def _matrix(self, params, shared=False, dtype=None):
        self._require_wires()
        if dtype is None:
            dtype = self.dtype if self.dtype is not None else kcomplex64
        matrix = self.hyper_parameters["matrix"]
        if not is_tensor(matrix):
            matrix = QTensor(np.asarray(matrix), dtype=dtype, device=self.backend)
        elif dtype_code(matrix) != dtype:
            matrix = astype(matrix, dtype)
        return adjoint(matrix) if self.use_dagger else matrix


# P is U1 under the other name the gate-name table gives it: its records say
# "p", which the table maps to U1, so it takes no entry of its own.
P = _gate_class(REGISTRY["u1"], "P", keys=())
P.name = "p"


# ---- lookups -------------------------------------------------------------------------------

GATE_CLASSES = tuple(globals()[row["class_name"]] for row in _BUILT_ROWS) + (
    MultiRZ, ControlledPhaseShift, MultiControlledX, RING_CNOT, MultiControlRZ, Unitary,
)

register_gate_classes(GATE_CLASSES)


# ---- decompositions --------------------------------------------------------------------------
#
# ``_get_decomp_ops(*, params=None)`` returns new gates of the decomposed gate's own flavour
# (native gates here; gates of the torch flavour for its classes, which reuse
# these functions), whose product, applied in list order, is exactly the
# gate's matrix (no global phase). The list does not
# depend on the dagger flag except through the flags handed on; the gate base
# applies it in reverse order for a daggered gate, which gives the adjoint for
# every list below. Angles derived from the gate's parameters keep their
# autograd path; constant angles are double-precision tensors (of the
# parameters' shape where they stand beside them), so a double-precision
# machine applies them exactly. ``params``: the angles of the call being
# decomposed ([rows, k]); None takes the gate's own. An angle taken as it is
# from the gate's angles (``_params_of``, ``_columns``), scaled, negated,
# widened or summed (``scaled_angle``, ``negated_angle``, ``widened_angle``,
# ``summed_angle``) or constant (``_angle``) is noted as
# such: a later call whose parts all hold noted angles is run by the core, which gives each part
# its angles itself (any other expression rebuilds the parts at every call).


# Gate modules by module name: this one and the flavours that register theirs.
_GATE_MODULES = {__name__: sys.modules[__name__]}


def register_gate_module(module):
    """Let the decompositions of the gate classes defined in ``module`` (a
    flavour deriving from these classes) build the gates of ``module``, found
    by class name when a decomposition runs."""
    _GATE_MODULES[module.__name__] = module


def decomposition_gates(gate):
    """The module whose gate classes the decomposition of ``gate`` builds: that
    of the nearest class of ``gate`` defined in a registered gate module."""
    for cls in type(gate).__mro__:
        module = _GATE_MODULES.get(cls.__module__)
        if module is not None:
            return module
    return _GATE_MODULES[__name__]


def _angle(value, like=None):
    """A constant angle in double precision, shaped like ``like`` when given;
    it never requires gradients (``full_like`` would copy the flag of a
    trainable ``like``, making the constant a trainable parameter of its own)."""
    if like is None:
        return noted_angle(QTensor(np.array(value), dtype=kfloat64), None)
    return noted_angle(full_like(like.detach(), value, dtype=kfloat64), None)


def _columns(gate, params):
    """The angles a decomposition of several angles uses, each as [rows, 1]: the columns of those given
    at the call, else of the gate's own [rows, num_params], read in one backend call."""
    columns = global_backend.columns(gate.params if params is None else params, gate.num_params)
    return [noted_angle(column, (k, 1.0)) for k, column in enumerate(columns)]


# A part holding the angles ``angle``: ``_rotation(cls, angle, wires, dagger)``, the part itself (a
# function around it would cost a Python frame per part at each call).
_rotation = decomposition_part


def _fixed_gate(cls, wires, dagger):
    return decomposition_part(cls, None, wires, dagger)


def _params_of(gate, params):
    """The angles a decomposition uses: those given at the call, else the gate's own."""
    return noted_angle(gate.params if params is None else params, (-1, 1.0))


def _decompose_controlledphaseshift(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    if len(w) != 2:
        return None  # more controls: applied whole (it owns one parameter column already)
    theta = _params_of(self, params)
    return [
        _rotation(g.PhaseShift, scaled_angle(theta, 0.5), w[0], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.PhaseShift, scaled_angle(theta, -0.5), w[1], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.PhaseShift, scaled_angle(theta, 0.5), w[1], d),
    ]


def _decompose_crx(self, *, params=None):
    g = decomposition_gates(self)
    w, d, theta = self.wires, self.use_dagger, _params_of(self, params)
    return [
        _rotation(g.RZ, _angle(np.pi / 2, theta), w[1], d), _rotation(g.RY, scaled_angle(theta, 0.5), w[1], d),
        _fixed_gate(g.CNOT, w, d), _rotation(g.RY, scaled_angle(theta, -0.5), w[1], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.RZ, _angle(-np.pi / 2, theta), w[1], d),
    ]


def _controlled_by_cnots(rotation):
    """CRY, CRZ: the half ``rotation`` (a class name), CNOT, the negative half rotation, CNOT."""
    def decompose(self, *, params=None):
        g = decomposition_gates(self)
        cls = getattr(g, rotation)
        w, d, theta = self.wires, self.use_dagger, _params_of(self, params)
        return [_rotation(cls, scaled_angle(theta, 0.5), w[1], d), _fixed_gate(g.CNOT, w, d),
                _rotation(cls, scaled_angle(theta, -0.5), w[1], d), _fixed_gate(g.CNOT, w, d)]
    return decompose


def _decompose_cz(self, *, params=None):
    g = decomposition_gates(self)
    return [_rotation(g.ControlledPhaseShift, _angle(np.pi), self.wires, self.use_dagger)]


def _decompose_cswap(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    return [_fixed_gate(g.Toffoli, (w[0], w[2], w[1]), d), _fixed_gate(g.Toffoli, (w[0], w[1], w[2]), d),
            _fixed_gate(g.Toffoli, (w[0], w[2], w[1]), d)]


def _decompose_ccz(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    n = not d  # T-dagger entries

    def cnot(i, j):
        return _fixed_gate(g.CNOT, [w[i], w[j]], d)

    return [
        cnot(1, 2), _fixed_gate(g.T, w[2], n), cnot(0, 2), _fixed_gate(g.T, w[2], d), cnot(1, 2),
        _fixed_gate(g.T, w[2], n),
        cnot(0, 2), _fixed_gate(g.T, w[2], d), _fixed_gate(g.T, w[1], d), cnot(0, 1), _fixed_gate(g.Hadamard, w[2], d),
        _fixed_gate(g.T, w[0], d), _fixed_gate(g.T, w[1], n), cnot(0, 1), _fixed_gate(g.Hadamard, w[2], d),
    ]


def _decompose_multirz(self, *, params=None):
    g = decomposition_gates(self)
    w, d, theta = self.wires, self.use_dagger, _params_of(self, params)
    ladder = [(w[k], w[k - 1]) for k in range(len(w) - 1, 0, -1)]
    return ([_fixed_gate(g.CNOT, pair, d) for pair in ladder] + [_rotation(g.RZ, theta, w[0], d)]
            + [_fixed_gate(g.CNOT, pair, d) for pair in reversed(ladder)])


def _pauli_product(before, after):
    """RXX, RZX, RZZ: basis changes ``before`` (gate class name, wire position)
    around CNOT, RZ(theta) on the second wire, CNOT; ``after`` undoes them."""
    def decompose(self, *, params=None):
        g = decomposition_gates(self)
        w, d = self.wires, self.use_dagger
        return ([_fixed_gate(getattr(g, cls), w[i], d) for cls, i in before]
                + [_fixed_gate(g.CNOT, w, d), _rotation(g.RZ, _params_of(self, params), w[1], d), _fixed_gate(g.CNOT, w, d)]
                + [_fixed_gate(getattr(g, cls), w[i], d) for cls, i in after])
    return decompose


def _decompose_ryy(self, *, params=None):
    g = decomposition_gates(self)
    w, d, theta = self.wires, self.use_dagger, _params_of(self, params)
    quarter, back = _angle(np.pi / 2, theta), _angle(-np.pi / 2, theta)
    return [
        _rotation(g.RX, quarter, w[0], d), _rotation(g.RX, quarter, w[1], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.RZ, theta, w[1], d), _fixed_gate(g.CNOT, w, d), _rotation(g.RX, back, w[0], d),
        _rotation(g.RX, back, w[1], d),
    ]


def _conjugated(entangler, rotation, position):
    """IsingXX, IsingYY, IsingZZ: ``entangler``, the rotation by theta on wire
    ``position``, ``entangler`` (class names)."""
    def decompose(self, *, params=None):
        g = decomposition_gates(self)
        w, d = self.wires, self.use_dagger
        return [_fixed_gate(getattr(g, entangler), w, d),
                _rotation(getattr(g, rotation), _params_of(self, params), [w[position]], d),
                _fixed_gate(getattr(g, entangler), w, d)]
    return decompose


def _decompose_isingxy(self, *, params=None):
    g = decomposition_gates(self)
    w, d, theta = self.wires, self.use_dagger, _params_of(self, params)
    return [
        _fixed_gate(g.Hadamard, [w[0]], d), _fixed_gate(g.CY, w, d),
        _rotation(g.RY, scaled_angle(theta, 0.5), [w[0]], d), _rotation(g.RX, scaled_angle(theta, -0.5), [w[1]], d),
        _fixed_gate(g.CY, w, d), _fixed_gate(g.Hadamard, [w[0]], d),
    ]


def _decompose_u2(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    phi, lam = _columns(self, params)
    return [
        _rotation(g.RZ, lam, w, d), _rotation(g.RY, _angle(np.pi / 2, lam), w, d),
        _rotation(g.RZ, negated_angle(lam), w, d),
        _rotation(g.PhaseShift, lam, w, d), _rotation(g.PhaseShift, phi, w, d),
    ]


def _decompose_u3(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    theta, phi, lam = _columns(self, params)
    return [
        _rotation(g.RZ, lam, w, d), _rotation(g.RY, theta, w, d), _rotation(g.RZ, negated_angle(lam), w, d),
        _rotation(g.PhaseShift, lam, w, d), _rotation(g.PhaseShift, phi, w, d),
    ]


def _decompose_rot(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    phi, theta, omega = _columns(self, params)
    return [_rotation(g.RZ, phi, w, d), _rotation(g.RY, theta, w, d), _rotation(g.RZ, omega, w, d)]


def _decompose_ch(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    return [_rotation(g.RY, _angle(-np.pi / 4), w[1], d), _fixed_gate(g.CZ, w, d),
            _rotation(g.RY, _angle(np.pi / 4), w[1], d)]


def _decompose_crot(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    # Sums of angles in double precision, so that they add no rounding of their own; halves as products
    # with 0.5, which give (phi - omega) / 2 and -(phi + omega) / 2 exactly.
    phi, theta, omega = (widened_angle(angle) for angle in _columns(self, params))
    return [
        _rotation(g.RZ, summed_angle((phi, 0.5), (omega, -0.5)), w[1], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.RZ, summed_angle((phi, -0.5), (omega, -0.5)), w[1], d),
        _rotation(g.RY, scaled_angle(theta, -0.5), w[1], d), _fixed_gate(g.CNOT, w, d),
        _rotation(g.RY, scaled_angle(theta, 0.5), w[1], d),
        _rotation(g.RZ, omega, w[1], d),
    ]


def _decompose_single_excitation(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    half, n = scaled_angle(_params_of(self, params), 0.5), not d
    return [
        _fixed_gate(g.T, w[0], n), _fixed_gate(g.Hadamard, [w[0]], d), _fixed_gate(g.S, [w[0]], d),
        _fixed_gate(g.T, w[1], n),
        _fixed_gate(g.S, [w[1]], n), _fixed_gate(g.Hadamard, [w[1]], d), _fixed_gate(g.CNOT, [w[1], w[0]], d),
        _rotation(g.RZ, negated_angle(half), w[0], d), _rotation(g.RY, half, w[1], d),
        _fixed_gate(g.CNOT, [w[1], w[0]], d),
        _fixed_gate(g.S, w[0], n), _fixed_gate(g.Hadamard, [w[0]], d), _fixed_gate(g.T, w[0], d),
        _fixed_gate(g.Hadamard, w[1], d), _fixed_gate(g.S, w[1], d), _fixed_gate(g.T, w[1], d),
    ]


# DoubleExcitation: entries (gate, wire positions, sign of the eighth angle) in order.
_DOUBLE_EXCITATION_STEPS = (
    ("CNOT", (2, 3)), ("CNOT", (0, 2)), ("H", (3,)), ("H", (0,)), ("CNOT", (2, 3)), ("CNOT", (0, 1)),
    ("RY", (1,), 1), ("RY", (0,), -1), ("CNOT", (0, 3)), ("H", (3,)), ("CNOT", (3, 1)), ("RY", (1,), 1),
    ("RY", (0,), -1), ("CNOT", (2, 1)), ("CNOT", (2, 0)), ("RY", (1,), -1), ("RY", (0,), 1), ("CNOT", (3, 1)),
    ("H", (3,)), ("CNOT", (0, 3)), ("RY", (1,), -1), ("RY", (0,), 1), ("CNOT", (0, 1)), ("CNOT", (2, 0)),
    ("H", (0,)), ("H", (3,)), ("CNOT", (0, 2)), ("CNOT", (2, 3)),
)


def _decompose_double_excitation(self, *, params=None):
    g = decomposition_gates(self)
    w, d = self.wires, self.use_dagger
    eighth = scaled_angle(_params_of(self, params), 0.125)
    ops = []
    for step in _DOUBLE_EXCITATION_STEPS:
        kind, positions = step[0], step[1]
        if kind == "CNOT":
            ops.append(_fixed_gate(g.CNOT, [w[positions[0]], w[positions[1]]], d))
        elif kind == "H":
            ops.append(_fixed_gate(g.Hadamard, w[positions[0]], d))
        else:
            ops.append(_rotation(g.RY, eighth if step[2] > 0 else negated_angle(eighth), w[positions[0]], d))
    return ops


_DECOMPOSITIONS = {
    ControlledPhaseShift: _decompose_controlledphaseshift,
    CRX: _decompose_crx, CRY: _controlled_by_cnots("RY"), CRZ: _controlled_by_cnots("PhaseShift"),
    CZ: _decompose_cz, CCZ: _decompose_ccz, CSWAP: _decompose_cswap,
    MultiRZ: _decompose_multirz,
    RXX: _pauli_product([("Hadamard", 0), ("Hadamard", 1)], [("Hadamard", 1), ("Hadamard", 0)]),
    RYY: _decompose_ryy,
    RZZ: _pauli_product([], []),
    RZX: _pauli_product([("Hadamard", 1)], [("Hadamard", 1)]),
    IsingXX: _conjugated("CNOT", "RX", 0), IsingXY: _decompose_isingxy,
    IsingYY: _conjugated("CY", "RY", 0), IsingZZ: _conjugated("CNOT", "RZ", 1),
    U2: _decompose_u2, U3: _decompose_u3, Rot: _decompose_rot, CH: _decompose_ch, CRot: _decompose_crot,
    SingleExcitation: _decompose_single_excitation, DoubleExcitation: _decompose_double_excitation,
}
for _cls, _decompose in _DECOMPOSITIONS.items():
    set_decomposition(_cls, _decompose, takes_call_params=True)
del _cls, _decompose


# ---- observables: spectra and measurement rotations ----------------------------------------
#
# ``eigvals``: the eigenvalues in the basis order of the probabilities of the
# observable's wires, once ``diagonalizing_gates()`` (functional gates, each
# called as ``g(q_machine=qm, wires=w)``) have rotated its eigenbasis onto the
# computational basis.


def _spectrum(values):
    def eigvals(self):
        return QTensor(np.array(values), dtype=self._param_dtype())
    return property(eigvals, doc="The observable's eigenvalues, a real tensor without autograd history.")


def _rotations(*gates):
    def diagonalizing_gates(self):
        """The functional gates that turn the eigenbasis into the computational basis, in order."""
        return list(gates)
    return diagonalizing_gates


# ---- functional gates ----------------------------------------------------------------------


# One gate object per (class, wires, dagger) and thread, reused by every call
# of the functional gates: building a layer costs more than applying a small
# gate, and the object keeps its compiled route between calls. The objects
# hold no parameters (the angles come with each call) and never leave this
# module, so no caller sees one being reused; each thread has its own, so a
# route recompiled for one thread's machine never swaps under another's call.
class _GateObjects(dict):
    """Bounded; emptied when the backend changes and at exit (the objects'
    routes hold core tensors)."""

    limit = 4096
    cache_clear = dict.clear


_GATE_OBJECTS = cache_manager.register(_GateObjects())
atexit.register(_GATE_OBJECTS.clear)


def functional_gate_object(cls, wires, use_dagger):
    """The kept gate object of ``cls`` on ``wires`` (checked as the
    constructor checks them) with the dagger flag ``use_dagger``, for the
    calling thread."""
    if wires is None:
        return cls(wires=None, use_dagger=use_dagger)  # refused at the call, as before
    key = (cls, tuple(_wire_list(wires)), bool(use_dagger), threading.get_ident())
    gate = _GATE_OBJECTS.get(key)
    if gate is None:
        gate = cls(wires=key[1], use_dagger=key[2])
        if len(_GATE_OBJECTS) >= _GATE_OBJECTS.limit:
            _GATE_OBJECTS.clear()
        _GATE_OBJECTS[key] = gate
    return gate


def _functional_gate(name, cls):
    def gate(q_machine, wires, params=None, use_dagger=False):
        functional_gate_object(cls, wires, use_dagger)(params=params, q_machine=q_machine)

    gate.__name__ = gate.__qualname__ = name
    gate.__module__ = __name__
    if cls.num_params:
        params = "``params``: the angles, one row shared by the batch or one row per batch entry."
    else:
        params = "the gate has no parameters, so ``params`` stays None (a ValueError otherwise)."
    gate.__doc__ = f"Applies {cls.__name__} (its inverse when ``use_dagger``) to ``wires`` of ``q_machine``; {params}"
    return gate


# The functional gate of every gate class with a key of the gate-name table
# (and of P), named as the class's gate; CCZ's is the template VQC_CCZ and the
# excitations' take their table key with the underscore.
_FUNCTIONAL_NAMES = {"singleexcitation": "single_excitation", "doubleexcitation": "double_excitation"}
_FUNCTIONAL_GATES = dict(sorted(
    (_FUNCTIONAL_NAMES.get(cls.name, cls.name), cls)
    for cls in GATE_CLASSES + (P,) if (cls.table_keys or cls is P) and cls is not CCZ
))
for _name, _cls in _FUNCTIONAL_GATES.items():
    globals()[_name] = _functional_gate(_name, _cls)
del _name, _cls
__all__ += list(_FUNCTIONAL_GATES)

PauliX.eigvals, PauliX.diagonalizing_gates = _spectrum([1.0, -1.0]), _rotations(hadamard)  # noqa: F821
PauliY.eigvals, PauliY.diagonalizing_gates = _spectrum([1.0, -1.0]), _rotations(pauliz, s, hadamard)  # noqa: F821
PauliZ.eigvals, PauliZ.diagonalizing_gates = _spectrum([1.0, -1.0]), _rotations()
I.eigvals, I.diagonalizing_gates = _spectrum([1.0, 1.0]), _rotations()
Hadamard.eigvals = _spectrum([1.0, -1.0])
Hadamard.diagonalizing_gates = _rotations(partial(ry, params=-np.pi / 4))  # noqa: F821


def _flat_wires(wires):
    """``[[c1, c2], [t]]`` (or a flat list) as one list of wires."""
    flat = []
    for w in wires:
        flat.extend(w if isinstance(w, (list, tuple)) else [w])
    return flat


def multi_control_rz(q_machine, wires, params=None, use_dagger=False):
    """RZ(params) on the target when every control is 1: ``wires`` =
    ``[[controls...], [target]]``."""
    MultiControlRZ(wires=_flat_wires(wires), use_dagger=use_dagger)(params=params, q_machine=q_machine)


def unitary(q_machine, wires, matrix, use_dagger=False):
    """Applies the dense ``matrix`` ([d, d] or [batch, d, d], d = 2 ** len(wires),
    first wire the most significant bit) to ``wires`` of every row."""
    Unitary(wires=wires, matrix=matrix, use_dagger=use_dagger)(q_machine=q_machine)


def VQC_BasisEmbedding(value, q_machine, wires=None):
    """Writes the non-negative integer ``value`` into the basis state of
    ``wires`` (all wires when None), most significant bit on the first wire,
    by flipping the wires of its 1 bits: the wires are expected to hold |0>."""
    wires = list(range(q_machine.num_wires)) if wires is None else _flat_wires(
        [wires] if isinstance(wires, (int, np.integer)) else wires)
    value = as_int(value, "value")
    if not 0 <= value < 2 ** len(wires):
        raise ValueError(f"VQC_BasisEmbedding: {value} does not fit in {len(wires)} wire(s) as a non-negative integer")
    for position, wire in enumerate(wires):
        if (value >> (len(wires) - 1 - position)) & 1:
            PauliX(wires=wire)(q_machine=q_machine)


vqc_basis_embedding = VQC_BasisEmbedding


class QFT(QModule):
    """The quantum Fourier transform over ``wires`` (``wires[0]`` the most
    significant bit), or its inverse when ``use_dagger``: the basis state m
    becomes sum_k e^{2 pi i m k / 2^n} |k> / sqrt(2^n), so wire ``wires[j]``
    carries e^{i pi m / 2^j} on |1>. Made of Hadamard, controlled-phase and SWAP
    gates, each applied (and recorded) as a gate of its own."""

    def __init__(self, wires, use_dagger=False, name=""):
        super().__init__(name)
        self.wires = _flat_wires([wires] if isinstance(wires, (int, np.integer)) else wires)
        self.use_dagger = bool(use_dagger)

    def _gates(self):
        w, n, d = self.wires, len(self.wires), self.use_dagger
        gates = []
        for j in range(n):
            gates.append(Hadamard(wires=w[j], use_dagger=d))
            for k in range(j + 1, n):
                gates.append(CR(init_params=_angle(np.pi / 2 ** (k - j)), wires=[w[k], w[j]], use_dagger=d))
        gates += [SWAP(wires=[w[i], w[n - 1 - i]], use_dagger=d) for i in range(n // 2)]
        return reversed(gates) if d else gates

    def forward(self, q_machine):
        for gate in self._gates():
            gate(q_machine=q_machine)


# ---- records and captured texts ---------------------------------------------------------------

# Generators in the convention U(theta) = exp(i theta * coefficient * observable)
# for the gates left after decomposition; the phase gates differ from
# exp(-i theta/2 Z) by a global phase, which no covariance sees.
# Derived from the registry: the one-wire gates of one angle, rotations about
# their axis and phase gates about Z (P under its own record name).
_PAULI_OF_AXIS = {"x": PauliX, "y": PauliY, "z": PauliZ}
_GENERATORS = {
    row["name"]: PauliZ if row["derivative"] == "phase" else _PAULI_OF_AXIS[row["axis"]]
    for row in REGISTRY.values() if row["wires"] == 1 and row["num_params"] == 1
}
_GENERATORS[P.name] = _GENERATORS[REGISTRY["u1"]["name"]]


def helper_get_geneartor_from_dict(record):
    """``(coefficient, observable)`` of an op-history gate record: coefficient
    times observable is the generator of the gate as applied (negated for a
    daggered record). ``NotImplementedError`` for gates without one."""
    observable = _GENERATORS.get(record["name"])
    if observable is None:
        raise NotImplementedError(f"no generator for the gate {record['name']!r}: decompose it into one-parameter rotations")
    return (0.5 if record["use_dagger"] else -0.5), observable(wires=record["wires"])


def vqc_to_veltorir_list(vqc_module):
    """A new list of the VeltorIR texts (one per batch row, in row order) that
    the first machine of ``vqc_module`` (depth first, in registration order)
    captured in its last run."""
    machines = qengines_in(vqc_module)
    if not machines:
        raise ValueError("vqc_module must contain a QEngine instance")
    return list(machines[0].veltorir_str_list)


# ---- circuit templates -----------------------------------------------------------------------
#
# The one-gate templates are the functional forms of their gates. The other
# template names exist so that modules importing them load; the native runtime
# does not build those circuits, and calling one says so.

for _name, _cls in (("VQC_CCZ", CCZ), ("VQC_Controlled_Hadamard", CH), ("VQC_CSWAPcircuit", CSWAP),
                    ("VQC_RotCircuit", Rot), ("VQC_CRotCircuit", CRot)):
    globals()[_name] = _functional_gate(_name, _cls)
vqc_ccz, vqc_controlled_hadamard, vqc_rotcircuit, vqc_crot_circuit = (  # noqa: F821
    VQC_CCZ, VQC_Controlled_Hadamard, VQC_RotCircuit, VQC_CRotCircuit)  # noqa: F821


def _not_built(name):
    def template(*args, **kwargs):
        raise NotImplementedError(f"{name} is not available in the native circuit runtime")

    template.__name__ = template.__qualname__ = name
    template.__module__ = __name__
    template.__doc__ = "Not available in the native circuit runtime: calling it raises NotImplementedError."
    return template


for _name in ("VQC_AllSinglesDoubles", "VQC_AngleEmbedding", "VQC_BasisRotation", "VQC_BasisState",
              "VQC_ComplexEntangledCircuit", "VQC_FermionicDoubleExcitation", "VQC_FermionicSingleExcitation",
              "VQC_IQPEmbedding", "VQC_QuantumPoolingCircuit", "VQC_UCCSD", "VQC_ZFeatureMap", "VQC_ZZFeatureMap"):
    globals()[_name] = _not_built(_name)
for _name, _same in (("vqc_allsinglesdoubles", "VQC_AllSinglesDoubles"), ("vqc_angle_embedding", "VQC_AngleEmbedding"),
                     ("vqc_basisrotation", "VQC_BasisRotation"),
                     ("vqc_fermionic_double_excitation", "VQC_FermionicDoubleExcitation"),
                     ("vqc_fermionic_single_excitation", "VQC_FermionicSingleExcitation"),
                     ("vqc_iqp_embedding", "VQC_IQPEmbedding"), ("vqc_quantumpooling_circuit", "VQC_QuantumPoolingCircuit"),
                     ("vqc_uccsd", "VQC_UCCSD"), ("vqc_zfeaturemap", "VQC_ZFeatureMap"),
                     ("vqc_zzfeaturemap", "VQC_ZZFeatureMap")):
    globals()[_name] = globals()[_same]
del _name, _cls, _same


# The expressive entangling circuits, in a module of their own.
from pytorvane.qnn.vqc.sv.native._expressive import (  # noqa: E402,F401
    ExpressiveEntanglingAnsatz, ExpressiveEntanglingCircuit, _expressive_layout,
)
