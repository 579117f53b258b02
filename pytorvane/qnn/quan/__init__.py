"""Patch-wise quantum convolution with random circuits.

Entry point: ``qpatchconv.QPatchConv``, a circuit module on the
variational-circuit machine (the SDK-based layer of the same name lives in
``pytorvane.qnn.qcnn``)."""
