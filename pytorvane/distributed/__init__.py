"""Distributed computing: the communication controller and process identity.

Importing the package loads the controller module, which binds MPI (after
probing the installation) when the package is configured to run over MPI.
"""

from pytorvane.distributed.CommHub._CommHub import (
    CommController,
    get_local_rank,
    get_rank,
    get_size,
    get_world_size,
    is_available,
    is_initialized,
)

__all__ = ["CommController", "get_rank", "get_size", "get_world_size", "get_local_rank", "is_available",
           "is_initialized"]
