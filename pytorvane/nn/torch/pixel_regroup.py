"""Layers that trade channels for image size on the torch backend."""

from pytorvane.nn.torch.module import TorchModule

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.tensor import to_tensor
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import as_int, check_exact

__all__ = ["Pixel_Regroup", "Pixel_Unshuffle"]


class Pixel_Regroup(TorchModule):
    """Pixel_Regroup module use torch backend: (..., C*r*r, H, W) -> (..., C, H*r, W*r).

    :param upscale_factors: upscale factors.
    :param name: name
    """

    def __init__(self, upscale_factors: int, name: str = "") -> None:
        upscale_factors = as_int(upscale_factors, "upscale_factors")
        check_exact(name, str, "name")
        super().__init__(name)
        self.upscale_factors = upscale_factors

    def extra_repr(self) -> str:
        return f"upscale_factors={self.upscale_factors}"

    def forward(self, x):
        return to_tensor(torch.nn.functional.pixel_shuffle(unary_operators_preprocess(x), self.upscale_factors))


class Pixel_Unshuffle(TorchModule):
    """Pixel_Unshuffle module use torch backend: (..., C, H*r, W*r) -> (..., C*r*r, H, W).

    :param downscale_factors: downscale factors.
    :param name: name
    """

    def __init__(self, downscale_factors: int, name: str = "") -> None:
        downscale_factors = as_int(downscale_factors, "downscale_factors")
        check_exact(name, str, "name")
        super().__init__(name)
        self.downscale_factors = downscale_factors

    def extra_repr(self) -> str:
        return f"downscale_factors={self.downscale_factors}"

    def forward(self, x):
        t = unary_operators_preprocess(x)
        return to_tensor(torch.nn.functional.pixel_unshuffle(t, self.downscale_factors))
