"""The tensor-network core: circuits on JAX arrays (``Circuit``, contracted
over light cones, and ``MPSCircuit``, a matrix-product state of bounded bond).
Both answer ``dir()`` with the gate methods of the dispatch's JAX names."""

from pytorvane.qnn.vqc.tn.tn_core.circuit import Circuit, _install_gate_methods
from pytorvane.qnn.vqc.tn.tn_core.mps import DEFAULT_MAX_BOND, MPSCircuit, _install_mps_methods

_install_gate_methods(Circuit)
_install_mps_methods(MPSCircuit)

__all__ = ["Circuit", "MPSCircuit", "DEFAULT_MAX_BOND"]
