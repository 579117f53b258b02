"""The torch computation backend and its helpers. Imports without torch."""

from pytorvane.torch.torch_direct_backend import TorchNativeBackend
from pytorvane.torch.torch_plain_backend import TorchWrapperBackend
from pytorvane.torch.utils import _unary_operators_preprocess as unary_operators_preprocess
from pytorvane.torch.utils import device_map_torch


def to_device(t, device):
    """``t`` as a torch tensor on ``device``: a device code or a torch device."""
    if hasattr(device, "type"):  # a torch device: taken as it is
        return unary_operators_preprocess(t).to(device)
    return unary_operators_preprocess(t).to(device_map_torch(device))


__all__ = ["TorchNativeBackend", "TorchWrapperBackend", "unary_operators_preprocess", "to_device"]
