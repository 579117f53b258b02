"""Gates of the torch flavour of the state-vector circuits.

Each gate class joins a torch operator base (``Operation``,
``DiagonalOperation`` or ``Observable`` of ``.qgateop``) and the native gate
class of the same name: the native class says what the gate is (name, wires,
parameters, matrix, decomposition), the torch base makes it a torch module
whose trained angle is a ``torch.nn.Parameter``. Decompositions build gates
of this module, found by class name when they run.

Usage::

    from pytorvane.backends import set_backend
    set_backend("torch")

    class Model(TorchModule):
        def __init__(self):
            super().__init__()
            self.qm = QEngine(2)                       # the torch-flavour machine
            self.rx = RX(has_params=True, trainable=True, wires=0)
            self.cnot = CNOT(wires=[0, 1])
            self.measure = MeasureAll(obs={"Z1": 1})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            RY(wires=1)(params=x, q_machine=self.qm)
            self.rx(q_machine=self.qm)
            self.cnot(q_machine=self.qm)
            return self.measure(q_machine=self.qm)

The module also offers the gate-name table ``torch_op_class_dict``, the fused
multi-gate functions and the functional excitation gates; the native
functional gates and templates are re-exported under their own names.
"""

import itertools  # noqa: F401  (used by the templates)
import sys
import textwrap
from abc import ABCMeta
from typing import Any, Callable, Dict, Iterable, List, Tuple, Union  # noqa: F401

import numpy as np  # noqa: F401

from pytorvane import _core
from pytorvane.dtype import C_DTYPE, complex_dtype_to_float_dtype, kcomplex128  # noqa: F401
from pytorvane.nn.torch import TorchModule, TorchModuleList  # noqa: F401
from pytorvane.qnn.utils.utils import _check_single_rot_gate_list  # noqa: F401  (used by the templates)
from pytorvane.qnn.vqc.sv.native import qweave as _native_qweave
from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    CCZ as NCCZ, CH as NCH, CNOT as NCNot, CR as NCR, CRX as NCRX, CRY as NCRY, CRZ as NCRZ, CSWAP as NCSWAP,
    CY as NCY, CZ as NCZ, RX as NRX, RXX as NRXX, RY as NRY, RYY as NRYY, RZ as NRZ, RZX as NRZX, RZZ as NRZZ,
    SDG as NSDG, SWAP as NSWAP, TDG as NTDG, U1 as NU1, U2 as NU2, U3 as NU3,
)
from pytorvane.qnn.vqc.sv.native.qweave import VQC_CCZ, VQC_UCCSD  # noqa: F401
from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    X1 as NX1, Y1 as NY1, Z1 as NZ1, ControlledPhaseShift as NControlledPhaseShift, CRot as NCRot,
    DoubleExcitation as NDoubleExcitation, ExpressiveEntanglingAnsatz as NExpressiveEntanglingAnsatz,
    Hadamard as NHadamard, I as NI, IsingXX as NIsingXX, IsingXY as NIsingXY, IsingYY as NIsingYY,
    IsingZZ as NIsingZZ, MultiControlledX as NMultiControlledX, MultiRZ as NMultiRZ, P as NP, PauliX as NPauliX,
    PauliY as NPauliY, PauliZ as NPauliZ, PhaseShift as NPhaseShift, Rot as NRot, S as NS,
    SingleExcitation as NSingleExcitation, T as NT, Toffoli as NToffoli,
)
from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    VQC_AllSinglesDoubles, VQC_AngleEmbedding, VQC_BasisEmbedding, VQC_BasisRotation, VQC_BasisState,
    VQC_ComplexEntangledCircuit, VQC_Controlled_Hadamard, VQC_CRotCircuit, VQC_CSWAPcircuit,
    VQC_FermionicDoubleExcitation, VQC_FermionicSingleExcitation, VQC_IQPEmbedding, VQC_QuantumPoolingCircuit,
    VQC_RotCircuit, VQC_ZFeatureMap, VQC_ZZFeatureMap, cnot, controlledphaseshift, cr, crx, cry, crz, cswap, cy, cz,
    double_excitation, hadamard, i, isingxx, isingxy, isingyy, isingzz,
)
from pytorvane.qnn.vqc.sv.native.qweave import iSWAP as NiSWAP  # noqa: F401
from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    iswap, multicontrolledx, multirz, p, paulix, pauliy, pauliz, phaseshift, ring_cnot, rot, rx, rxx, ry, ryy, rz,
    rzx, rzz, s, sdg, single_excitation, swap, t, tdg, toffoli, u1, u2, u3, vqc_allsinglesdoubles,
    vqc_angle_embedding, vqc_basis_embedding, vqc_basisrotation, vqc_ccz, vqc_controlled_hadamard, vqc_crot_circuit,
    vqc_fermionic_double_excitation, vqc_fermionic_single_excitation, vqc_iqp_embedding, vqc_quantumpooling_circuit,
    vqc_rotcircuit, vqc_uccsd, vqc_zfeaturemap, vqc_zzfeaturemap, x1, y1, z1,
)
from pytorvane.qnn.vqc.sv.native.qengine import QEngine  # noqa: F401  (annotations: the native machine)
from pytorvane.tensor import QTensor, adjoint, full_like, ones_like, to_tensor  # noqa: F401
from pytorvane.types import _generic_wires_type
from pytorvane.qnn.vqc.sv.native.qengine import QEngine as NQEngine  # noqa: F401
from pytorvane.qnn.vqc.common import qgateop as _native_qgateop
from .qgateop import DiagonalOperation, Observable, Operation, Operator  # noqa: F401
from .qgateop import QModule as NQModule  # noqa: F401
from .qgateop import StateEncoder  # noqa: F401

try:
    import torch
except Exception:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()


# ---- fused multi-gate functions and functional excitation gates -------------------------------


def _fused_angles(params):
    # A QTensor hands over its torch tensor; torch tensors (parameters
    # included) go on as they are, so torch's autograd reaches them.
    if hasattr(params, "data") and not isinstance(params, torch.Tensor):
        return params.data
    return params


def fused_multi_crz(q_machine, params, obj_qubits, ctrls):
    """Fused multi-CRZ gate using Triton kernel."""
    import torch  # noqa: F401  (the fused path needs torch)

    from pytorvane.torch.quantum import bs_1p_fused_linear_crz_forward

    state = q_machine.states
    q_machine._store_state(bs_1p_fused_linear_crz_forward(state, _fused_angles(params), obj_qubits, ctrls))


def fused_multi_crx(q_machine, params, obj_qubits, ctrls):
    """Fused multi-CRX gate: params is 1D [n_gates] float32 tensor."""
    import torch  # noqa: F401

    from pytorvane.torch.quantum import bs_1p_fused_crx_forward

    state = q_machine.states
    q_machine._store_state(bs_1p_fused_crx_forward(state, _fused_angles(params), obj_qubits, ctrls))


def fused_multi_cry(q_machine, params, obj_qubits, ctrls):
    """Fused multi-CRY gate: params is 1D [n_gates] float32 tensor."""
    import torch  # noqa: F401

    from pytorvane.torch.quantum import bs_1p_fused_cry_forward

    state = q_machine.states
    q_machine._store_state(bs_1p_fused_cry_forward(state, _fused_angles(params), obj_qubits, ctrls))


def fused_multi_cnot(q_machine, obj_qubits, ctrls):
    """Fused multi-CNOT gate (no parameters)."""
    from pytorvane.torch.quantum import bs_fused_cnot_forward

    state = q_machine.states
    # No controls at all is written None or an empty list.
    q_machine._store_state(bs_fused_cnot_forward(state, obj_qubits, [] if ctrls is None else ctrls))


def _excitation(cls, q_machine, wires, params, use_dagger):
    if params is None:
        # A gate built with has_params draws its own random angles: kept as it always was.
        cls(True, False, init_params=None, wires=wires, use_dagger=bool(use_dagger))(q_machine=q_machine)
        return
    gate = _native_qweave.functional_gate_object(cls, wires, use_dagger)
    # The angles as the gate would keep them had it been built with them.
    gate(params=gate._param_rows(params, gate.backend), q_machine=q_machine)


def double_excitation(q_machine: QEngine, wires: _generic_wires_type, params, use_dagger: bool = False):
    """
    double_excitation gate function.

    :param q_machine: quantum machine defined by pytorvane.qnn.vqc.QEngine.
    :param wires: the qubits applied to, should have 4 wires.
    :param params: parameters for this gate,should be 1d or [*,1] QTensor.
    :param use_dagger: if use dagger, default: False.
    """
    _excitation(DoubleExcitation, q_machine, wires, params, use_dagger)


def single_excitation(q_machine: QEngine, wires: _generic_wires_type, params, use_dagger: bool = False):
    _excitation(SingleExcitation, q_machine, wires, params, use_dagger)


# ---- gate classes ------------------------------------------------------------------------------

_GATE_PARAMS_DOC = """
    :param has_params: whether the gate has parameters, default: False.
    :param trainable: whether the parameters are trainable, default: False.
    :param init_params: initialization parameters used to encode classical data, default: None.
    :param wires: bit index the gate acts on, default: None.
    :param dtype: data precision of the internal gate matrix, default: pytorvane.kcomplex64.
    :param use_dagger: whether to use the transposed conjugate version of the gate, default: False."""


def _module_doc(name, extra=""):
    return f"""
    Define a {name} quantum gate (torch backend).

    This class inherits from ``pytorvane.qnn.vqc.torch.QModule`` and ``torch.nn.Module``,
    and can be added to the torch model as a submodule of ``torch.nn.Module``.
{_GATE_PARAMS_DOC}{extra}
    """


# Where the torch classes stand on another operator base than their native
# class: the torch flavour has always tagged these gates so (IsingXX, IsingXY,
# IsingYY as diagonal, the others as plain operations), and code telling gates
# apart by base sees them so.
_TORCH_BASES = {
    "RZ": "Operation", "Z1": "Operation", "SDG": "Operation", "TDG": "Operation", "CRZ": "Operation",
    "CCZ": "Operation", "RZZ": "Operation", "ControlledPhaseShift": "Operation",
    "IsingXX": "DiagonalOperation", "IsingXY": "DiagonalOperation", "IsingYY": "DiagonalOperation",
}
# The texts the torch classes lead their docstring with, where they are not
# "Class for <name> Gate."; None: the registry's text alone.
_TORCH_DOCS = {
    "I": "Class for Identity Gate.", "PauliX": "Class for Pauli X Gate.", "PauliY": "Class for Pauli Y Gate.",
    "PauliZ": "Class for Pauli Z Gate.",
    "IsingXX": "Class for IsingXX gate.", "IsingXY": "Class for IsingXY gate.", "IsingYY": "Class for IsingYY gate.",
    "IsingZZ": "Class for IsingZZ gate.",
    "ControlledPhaseShift": _module_doc("ControlledPhaseShift"),
    "MultiControlledX": _module_doc(
        "MultiControlledX", "\n    :param control_values: control value, default: None, controlled when the bit is 1."),
    "SingleExcitation": None, "DoubleExcitation": None,
}
# The runtime's own gates that the torch flavour does not offer.
_NATIVE_ONLY = {"MultiControlRZ", "Unitary"}


def _native_base(cls):
    for base in ("Observable", "DiagonalOperation"):
        if issubclass(cls, getattr(_native_qgateop, base)):
            return base
    return "Operation"


def _torch_row(native):
    """(class name, torch base, native class, docstring, whether it carries its
    native decomposition) of the torch class of the native gate class."""
    name = native.__name__
    doc = _TORCH_DOCS.get(name, f"Class for {name} Gate.")
    # RING_CNOT has no native base: it takes the native gate's declarations instead.
    native_name = None if name == "RING_CNOT" else name
    return (name, _TORCH_BASES.get(name, _native_base(native)), native_name, doc, hasattr(native, "_get_decomp_ops"))


# One row per gate class of the native flavour (the registry's rows), in its order.
_GATES = [_torch_row(cls) for cls in _native_qweave.GATE_CLASSES + (_native_qweave.P,)
          if cls.__name__ not in _NATIVE_ONLY]

# RING_CNOT has no native base: it takes the declarations of the native gate.
_RING_CNOT_DECLARATIONS = ("name", "table_keys", "family", "_wire_count", "_min_wires", "_fixed_matrix")


def _gate_doc(class_name, doc):
    """The class's own text first, then what its registry row says of the gate; a
    text that lists the constructor arguments already (indented, as written in a
    class body) gets the summary alone, in its indentation."""
    row = _native_qweave.ROW_OF_CLASS[class_name]
    if doc is None or ":param" not in doc:
        return _native_qweave.gate_doc(row, doc)
    return f"{doc.rstrip()}\n\n{textwrap.indent(_native_qweave.gate_summary(row), '    ')}\n    "


def _define_gate(class_name, base_name, native_name, doc, decomposes):
    namespace = globals()
    base = namespace[base_name]
    native = getattr(_native_qweave, class_name)
    bases = (base,) if native_name is None else (base, native)
    body = {"__module__": __name__, "__qualname__": class_name, "__doc__": _gate_doc(class_name, doc),
            "tensor_backend": "torch"}
    if native_name is None:
        body.update({key: native.__dict__[key] for key in _RING_CNOT_DECLARATIONS})
    if decomposes:
        body["_get_decomp_ops"] = native._get_decomp_ops
    namespace[class_name] = ABCMeta(class_name, bases, body)


for _row in _GATES:
    _define_gate(*_row)
del _row

# The decompositions of these classes build the gates of this module.
_native_qweave.register_gate_module(sys.modules[__name__])


# ---- gate-name table ---------------------------------------------------------------------------

# The keys of the core's gate registry that this module's table holds, each
# to this module's class of the registered gate.
torch_op_class_dict = {
    key: globals()[_native_qweave.REGISTRY[kind]["class_name"]]
    for key, kind, in_module_table in _core.torvane.gate_table_keys() if in_module_table
}

# ---- templates, embeddings and expressive circuits ---------------------------------------------

from ._templates import *  # noqa: E402,F401,F403
from ._expressive import *  # noqa: E402,F401,F403
