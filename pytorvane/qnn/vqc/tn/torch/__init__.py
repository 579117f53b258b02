"""The tensor-network simulator's torch side: the JAX bridge for torch tensors."""
