"""JAX building blocks of the tensor-network core."""
