"""Memory layouts of image and sequence tensors, and the conversion of an
NCHW tensor into each of them."""

from enum import Enum
from typing import Union

from pytorvane import tensor


class Format(str, Enum):
    """A tensor layout; each member equals its own name as a string."""

    NCHW = "NCHW"
    NHWC = "NHWC"
    NCL = "NCL"
    NLC = "NLC"


FormatT = Union[str, Format]


def nchw_to(x: "tensor.QTensor", fmt: Format):
    """``x`` of layout (N, C, H, W) in layout ``fmt`` (a member or its string):
    NHWC (N, H, W, C), NLC (N, H*W, C), NCL (N, C, H*W); any other value gives
    ``x`` itself."""
    if fmt == Format.NHWC:
        return x.permute((0, 2, 3, 1))
    if fmt == Format.NLC:
        return x.flatten(2).transpose((1, 2))
    if fmt == Format.NCL:
        return x.flatten(2)
    return x
