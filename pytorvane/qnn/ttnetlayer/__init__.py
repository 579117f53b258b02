"""The tensor-train layer ``TTNetLayer``."""
