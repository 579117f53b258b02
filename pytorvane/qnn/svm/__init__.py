"""Variational-circuit SVM and quantum kernels on the quantum programming SDK, version 3."""
