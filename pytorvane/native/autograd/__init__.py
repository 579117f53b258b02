"""The native autograd backend, the custom-function API and the gradient switches."""

from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend
from pytorvane.native.autograd.function import Function
from pytorvane.native.autograd.grad_switch import enable_grad, no_grad, set_grad_enabled

__all__ = ["Torvane_Native_Autograd_Impl_Backend", "Function", "no_grad", "enable_grad", "set_grad_enabled"]
