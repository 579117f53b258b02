"""Helpers shared by the torch and the native tensor-network code."""
