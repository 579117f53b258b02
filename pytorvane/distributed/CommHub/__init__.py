"""The communication controller package."""

from pytorvane.distributed.CommHub._CommHub import CommController, get_local_rank, get_rank, get_size, get_world_size

__all__ = ["CommController", "get_local_rank", "get_rank", "get_size", "get_world_size"]
