"""Backend registry (being written)."""

from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend

global_backend = Torvane_Native_Autograd_Impl_Backend()


def get_backend():
    return global_backend


def check_not_default_backend(t):
    return False
