"""Gate classes of the torch flavour of the state-vector simulator.

The native gate classes serve the torch backend too: they read their operands
duck-typed, so the torch flavour offers them under the same names.
"""

from pytorvane.qnn.vqc.sv.native.qweave import (  # noqa: F401
    CCZ, CNOT, CR, CRX, CRY, CRZ, CSWAP, CY, CZ, I, RING_CNOT, RX, RXX, RY, RYY, RZ, RZX, RZZ, S, SDG, SWAP, T, TDG,
    U1, U2, U3, X1, Y1, Z1, ControlledPhaseShift, DoubleExcitation, Hadamard, IsingXX, IsingXY, IsingYY, IsingZZ,
    MultiControlledX, MultiRZ, PauliX, PauliY, PauliZ, PhaseShift, Rot, SingleExcitation, Toffoli, iSWAP)

__all__ = [
    "CCZ", "CNOT", "CR", "CRX", "CRY", "CRZ", "CSWAP", "CY", "CZ", "I", "RING_CNOT", "RX", "RXX", "RY", "RYY", "RZ",
    "RZX", "RZZ", "S", "SDG", "SWAP", "T", "TDG", "U1", "U2", "U3", "X1", "Y1", "Z1", "ControlledPhaseShift",
    "DoubleExcitation", "Hadamard", "IsingXX", "IsingXY", "IsingYY", "IsingZZ", "MultiControlledX", "MultiRZ",
    "PauliX", "PauliY", "PauliZ", "PhaseShift", "Rot", "SingleExcitation", "Toffoli", "iSWAP",
]
