"""The tensor-network core: circuits on JAX arrays."""
