"""Numpy-style indexing of the native autograd backend (being written)."""

__all__ = ["IndexingOps"]


class IndexingOps:
    pass
