"""Circuit templates and embeddings of the torch flavour."""

__all__ = []
