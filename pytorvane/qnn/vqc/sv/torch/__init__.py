"""The torch flavour of the state-vector circuits: the gate classes (torch
modules joined to the native gate classes), the machine ``QEngine`` in
``qengine`` and the operator bases in ``qgateop``. Importing this package
imports torch."""

from pytorvane.qnn.vqc.sv.torch.qweave import (  # noqa: F401
    CCZ, CH, CNOT, CR, CRX, CRY, CRZ, CSWAP, CY, CZ, I, P, RING_CNOT, RX, RXX, RY, RYY, RZ, RZX, RZZ, S, SDG, SWAP, T,
    TDG, U1, U2, U3, X1, Y1, Z1, ControlledPhaseShift, CRot, DoubleExcitation, Hadamard, IsingXX, IsingXY, IsingYY,
    IsingZZ, MultiControlledX, MultiRZ, PauliX, PauliY, PauliZ, PhaseShift, Rot, SingleExcitation, Toffoli, iSWAP,
    double_excitation, fused_multi_cnot, fused_multi_crx, fused_multi_cry, fused_multi_crz, single_excitation,
    torch_op_class_dict,
)

__all__ = [
    "CCZ", "CH", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "I", "P", "RING_CNOT", "RX", "RXX", "RY",
    "RYY", "RZ", "RZX", "RZZ", "S", "SDG", "SWAP", "T", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1",
    "ControlledPhaseShift", "CRot", "DoubleExcitation", "Hadamard", "IsingXX", "IsingXY", "IsingYY", "IsingZZ",
    "MultiControlledX", "MultiRZ", "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "SingleExcitation", "Toffoli",
    "iSWAP", "double_excitation", "fused_multi_cnot", "fused_multi_crx", "fused_multi_cry", "fused_multi_crz",
    "single_excitation", "torch_op_class_dict",
]
