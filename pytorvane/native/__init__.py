"""The native backends: the base class here, the autograd backend in ``autograd``."""

from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend

__all__ = ["Torvane_Native_Impl_Backend"]
