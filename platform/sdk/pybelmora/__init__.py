"""Stand-in for the vendor SDK, version 2: machines, programs and gates on
qubit handles, Pauli operators, VeltorIR conversion, noise and the cloud.

Computes with the shared engine ``_belmora_sim`` (the native core's kernels).
Amplitude index bit q is qubit q; a counts key has one character per measured
classical bit, the leftmost the highest-index bit.

The parts live in private modules: ``_programs`` (handles, programs, Pauli
operators), ``_machines`` (the local machines), ``_vantry`` (the cloud
machine), ``_veltorir`` (VeltorIR conversion) and ``_hhl``.
"""

from _belmora_sim.api import GateType
from _belmora_sim.cloud import CloudError
from _belmora_sim.ops import (  # noqa: F401 (re-exported gate constructors)
    H, X, Y, Z, S, T, RX, RY, RZ, U1, U2, U3, CNOT, CZ, SWAP, CR,
)

from pybelmora._hhl import HHLAlg
from pybelmora._machines import (
    CPUQVM, GPUQVM, DunmoreMachine, NoiseModel, NoiseQVM, QEngineType, destroy_quantum_machine, init_quantum_machine,
)
from pybelmora._programs import CBit, Measure, PauliOperator, QProg, QWeave, Qubit, amplitude_encode, hadamard_circuit
from pybelmora._vantry import Vantry
from pybelmora._veltorir import convert_qprog_to_veltorir, convert_veltorir_to_qprog

__all__ = [
    "CPUQVM", "GPUQVM", "NoiseQVM", "Vantry", "DunmoreMachine", "QEngineType", "init_quantum_machine",
    "destroy_quantum_machine", "Qubit", "CBit", "QProg", "QWeave", "H", "X", "Y", "Z", "S", "T", "RX", "RY",
    "RZ", "U1", "U2", "U3", "CNOT", "CZ", "SWAP", "CR", "Measure", "PauliOperator", "NoiseModel", "GateType",
    "convert_qprog_to_veltorir", "convert_veltorir_to_qprog", "hadamard_circuit", "amplitude_encode", "HHLAlg",
    "CloudError",
]

