"""The quantum dense layer ``QDense`` on the quantum programming SDK, version 3."""

from pytorvane.qnn.qdense.qdense import QDense

__all__ = ["QDense"]
