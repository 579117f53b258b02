"""The quantum RNN: its circuit block and the recurrent cell ``QRecur``."""

from pytorvane.qnn.qrecur.circuit import CirCuit_QRecur, angle_circuit, weight_circuit
from pytorvane.qnn.qrecur.qrecur import QRecur

__all__ = ["CirCuit_QRecur", "QRecur", "angle_circuit", "weight_circuit"]
