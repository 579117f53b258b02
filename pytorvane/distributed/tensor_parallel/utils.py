"""Helpers of the tensor-parallel layers."""

__all__ = ["divide"]


def divide(size, world_size):
    """Each process's share of ``size`` features over ``world_size`` processes;
    ``ValueError`` unless the split is exact (no feature may be dropped)."""
    if world_size <= 0 or size % world_size != 0:
        raise ValueError(f"{size} features cannot be split evenly over {world_size} processes")
    return size // world_size
