"""Quantum convolution: the layer ``QFilter`` (``pytorvane.qnn.qcnn.qfilter``)
and the window extraction (``conv_kernels``)."""
