"""State-vector simulation of variational circuits."""
