"""Tensor functions (being written)."""

__all__ = []
