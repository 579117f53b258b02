"""The parameterized-quantum-circuit layer ``PQCLayer`` (module ``pqc``, which loads the SDK v3)."""
