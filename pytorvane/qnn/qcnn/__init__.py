"""Quantum convolution: window extraction (``conv_kernels``)."""
