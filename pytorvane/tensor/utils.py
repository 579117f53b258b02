"""Small helpers of the tensor modules."""

# One axis rule for the whole package: the native backend's.
from pytorvane.native.utils import maybe_wrap_dim

__all__ = ["maybe_wrap_dim"]
