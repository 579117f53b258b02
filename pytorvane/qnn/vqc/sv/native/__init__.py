"""The native state-vector machine and gates."""
