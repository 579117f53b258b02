"""The torch backend under its second name."""

from .torch_direct_backend import TorchNativeBackend

TorchWrapperBackend = TorchNativeBackend
