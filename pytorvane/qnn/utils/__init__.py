"""Helpers shared by the circuit libraries."""
