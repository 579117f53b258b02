"""The one-qubit data re-uploading classifier ``QDRL``."""
