"""The torch flavour of the state-vector circuits: the gate classes (torch
modules joined to the native gate classes), the circuit templates and
expressive circuits of ``qweave``, the machine ``QEngine`` in ``qengine`` and
the operator bases in ``qgateop``. Importing this package imports torch."""

from pytorvane.qnn.vqc.sv.torch.qweave import (  # noqa: F401
    CCZ, CH, CNOT, CR, CRX, CRY, CRZ, CSWAP, CY, CZ, I, P, RING_CNOT, RX, RXX, RY, RYY, RZ, RZX, RZZ, S, SDG, SWAP, T,
    TDG, U1, U2, U3, X1, Y1, Z1, ControlledPhaseShift, CRot, DoubleExcitation, Hadamard, IsingXX, IsingXY, IsingYY,
    IsingZZ, MultiControlledX, MultiRZ, PauliX, PauliY, PauliZ, PhaseShift, Rot, SingleExcitation, Toffoli, iSWAP,
    double_excitation, fused_multi_cnot, fused_multi_crx, fused_multi_cry, fused_multi_crz, single_excitation,
    torch_op_class_dict,
)
# The templates that run on this flavour's machine (the other template names of qweave raise NotImplementedError).
from pytorvane.qnn.vqc.sv.torch.qweave import (  # noqa: F401
    VQC_CCZ, VQC_AmplitudeEmbedding, VQC_BasicEntanglerTemplate, VQC_BasisEmbedding,
    VQC_Controlled_Hadamard, VQC_CRotCircuit, VQC_CSWAPcircuit, VQC_HardwareEfficientAnsatz, VQC_QuantumEmbedding,
    VQC_RotCircuit, VQC_StronglyEntanglingTemplate, vqc_amplitude_embedding, vqc_basis_embedding,
)
from pytorvane.qnn.vqc.sv.torch._expressive import *  # noqa: F401,F403  (ExpressiveEntanglingAnsatz_1 to _19)
from pytorvane.qnn.vqc.sv.torch import _expressive

__all__ = [
    "CCZ", "CH", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "I", "P", "RING_CNOT", "RX", "RXX", "RY",
    "RYY", "RZ", "RZX", "RZZ", "S", "SDG", "SWAP", "T", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1",
    "ControlledPhaseShift", "CRot", "DoubleExcitation", "Hadamard", "IsingXX", "IsingXY", "IsingYY", "IsingZZ",
    "MultiControlledX", "MultiRZ", "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "SingleExcitation", "Toffoli",
    "iSWAP", "double_excitation", "fused_multi_cnot", "fused_multi_crx", "fused_multi_cry", "fused_multi_crz",
    "single_excitation", "torch_op_class_dict",
    "VQC_CCZ", "VQC_AmplitudeEmbedding", "VQC_BasicEntanglerTemplate", "VQC_BasisEmbedding", "VQC_Controlled_Hadamard",
    "VQC_CRotCircuit", "VQC_CSWAPcircuit", "VQC_HardwareEfficientAnsatz", "VQC_QuantumEmbedding", "VQC_RotCircuit",
    "VQC_StronglyEntanglingTemplate", "vqc_amplitude_embedding", "vqc_basis_embedding",
] + _expressive.__all__
