"""The native autograd backend (being written)."""

from pytorvane.native._tensor_store import Torvane_Native_Impl_Backend


class Torvane_Native_Autograd_Impl_Backend(Torvane_Native_Impl_Backend):
    pass
