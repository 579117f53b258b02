"""Quantum neural networks: variational circuits and the layers built on them."""
