"""Stand-in for the vendor SDK, version 3: ``core`` (simulators, circuits,
gates, noise), ``hamiltonian`` (Pauli operators), ``vantry`` (the cloud) and
``vqweave`` (variational circuits with adjoint gradients)."""

from pybelmora3 import core, hamiltonian, vantry, vqweave  # noqa: F401

__all__ = ["core", "hamiltonian", "vantry", "vqweave"]
