"""Variational circuits of the SDK version 3 (see ``VQWeave``)."""

__all__ = []
