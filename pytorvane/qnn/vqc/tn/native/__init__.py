"""The tensor-network simulator's native side: the JAX bridge for core tensors."""
