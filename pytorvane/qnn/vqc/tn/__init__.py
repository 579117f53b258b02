"""Tensor-network simulation of variational circuits, on JAX."""
