"""The CNOT ring that closes the entangling layers of the ready-made circuits."""

from pytorvane.qnn.vqc import cnot

__all__ = ["cnot_ring"]


def cnot_ring(qengine, width):
    """CNOT(j, j + 1 mod width) for every wire j in ascending order when width > 2;
    a single CNOT(0, 1) for two wires; nothing for one wire, which has nothing
    to entangle with (a pair [0, 1] would name a wire the machine lacks)."""
    if width > 2:
        for j in range(width):
            cnot(q_machine=qengine, wires=[j, (j + 1) % width])
    elif width == 2:
        cnot(q_machine=qengine, wires=[0, 1])
