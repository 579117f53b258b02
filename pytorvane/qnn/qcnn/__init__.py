"""Quantum convolution: the layers ``QPatchConv`` and ``QFilter``
(``pytorvane.qnn.qcnn.qfilter``) and the window extraction (``conv_kernels``)."""

from pytorvane.qnn.qcnn.qfilter import QPatchConv

__all__ = ["QPatchConv"]
