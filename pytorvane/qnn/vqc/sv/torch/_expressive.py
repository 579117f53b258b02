"""Expressive entangling circuits of the torch flavour."""

__all__ = []
