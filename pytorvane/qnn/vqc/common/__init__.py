"""Operator bases and circuit utilities shared by every machine flavour."""
