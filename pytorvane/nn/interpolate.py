"""Resampling of (batch, channels, height, width) tensors by nearest,
bilinear or bicubic interpolation, as a function and as a layer.

Both turn the request into one scale factor per spatial axis; the backend's
``interpolate`` derives the output size from them (a factor that came from a
requested size gives exactly that size).
"""

import math
from typing import Optional, Tuple, Union

from pytorvane.backends import global_backend
from pytorvane.nn.module import Module
from pytorvane.utils._args import check_exact

__all__ = ["interpolate", "Interpolate"]

_MODES = ("nearest", "bilinear", "bicubic")


def _normalise_scale_factor(scale_factor):
    if isinstance(scale_factor, tuple):
        return tuple(float(f) for f in scale_factor)
    return float(scale_factor) if scale_factor else None


def _check_align_corners(mode, align_corners):
    if mode == "nearest" and align_corners is not None:
        raise ValueError("align_corners option can only be set with the interpolating modes: "
                         "linear | bilinear | bicubic")
    return False if align_corners is None else align_corners


def _check_mode(mode):
    if mode not in _MODES:
        raise ValueError('interpolation must be "nearest" or "bilinear" or "bicubic".')


def _scale_factors(x, size, scale_factor, recompute_scale_factor):
    """One float factor per spatial axis of ``x`` for the request."""
    shape = x.shape
    assert len(shape) == 4, "only support input of [b,c,h,w] currently,got " + str(shape) + "."
    dim = len(shape) - 2
    if size is not None and scale_factor is not None:
        raise ValueError("only one of size or scale_factor should be defined")
    if size is not None:
        if isinstance(size, (list, tuple)):
            if len(size) != dim:
                raise ValueError("size shape must match input shape. Input is {}D, size is {}".format(dim, len(size)))
            output_size = size
        else:
            output_size = [size for _ in range(dim)]
        scale_factors = [output_size[k] / shape[k + 2] for k in range(dim)]
    elif scale_factor is not None:
        if isinstance(scale_factor, (list, tuple)):
            if len(scale_factor) != dim:
                raise ValueError("scale_factor shape must match input shape. Input is {}D, scale_factor is {}"
                                 .format(dim, len(scale_factor)))
            scale_factors = scale_factor
        else:
            scale_factors = [scale_factor for _ in range(dim)]
    else:
        raise ValueError("either size or scale_factor should be defined")
    if recompute_scale_factor and size is not None:
        raise ValueError("recompute_scale_factor is not meaningful with an explicit size.")
    if recompute_scale_factor is True:
        output_size = [int(math.floor(float(shape[k + 2]) * scale_factors[k])) for k in range(dim)]
        scale_factors = [output_size[k] / shape[k + 2] for k in range(dim)]
    return scale_factors


def interpolate(x, size=None, scale_factor=None, mode="nearest", align_corners=None, recompute_scale_factor=None):
    """Resamples the two spatial axes of ``x`` (b, c, h, w) to ``size`` (an
    integer or one per axis) or by ``scale_factor`` (a number or a tuple, one
    per axis). ``mode``: "nearest", "bilinear" or "bicubic"; ``align_corners``
    (the interpolating modes only) maps the corner pixels onto each other;
    ``recompute_scale_factor`` True hands the kernel the exact ratio of the
    floored output size to the input size."""
    scale_factor = _normalise_scale_factor(scale_factor)
    align_corners = _check_align_corners(mode, align_corners)
    _check_mode(mode)
    scale_factors = _scale_factors(x, size, scale_factor, recompute_scale_factor)
    return global_backend.interpolate(x, scale_factors, mode, align_corners)


class Interpolate(Module):
    """Layer form of ``interpolate``: the mode is checked at construction, the
    size request against each input at ``forward``."""

    def __init__(self, size: Optional[Union[int, Tuple[int, ...]]] = None,
                 scale_factor: Optional[Union[float, Tuple[float, ...]]] = None, mode: str = "nearest",
                 align_corners: Optional[bool] = None, recompute_scale_factor: Optional[bool] = None,
                 name: str = "") -> None:
        check_exact(mode, str, "mode")
        check_exact(align_corners, bool, "align_corners", allow_none=True)
        check_exact(recompute_scale_factor, bool, "recompute_scale_factor", allow_none=True)
        super().__init__(check_exact(name, str, "name"))
        self.size = size
        scale_factor = _normalise_scale_factor(scale_factor)
        self.scale_factor = scale_factor
        align_corners = _check_align_corners(mode, align_corners)
        self.mode = mode
        self.recompute_scale_factor = recompute_scale_factor
        self.align_corners = align_corners
        if isinstance(scale_factor, tuple):
            self.height_scale, self.width_scale = scale_factor[0], scale_factor[1]
        elif scale_factor is not None:
            self.height_scale = self.width_scale = scale_factor
        else:
            self.height_scale = self.width_scale = None
        _check_mode(self.mode)

    def extra_repr(self) -> str:
        text = f"size={self.size}" if self.size is not None else f"scale_factor={self.scale_factor}"
        text += f", mode={self.mode!r}"
        if self.align_corners is not None:
            text += f", align_corners={self.align_corners}"
        return text

    def _preprocess(self, x):
        return _scale_factors(x, self.size, self.scale_factor, self.recompute_scale_factor)

    def forward(self, x):
        scale_factors = self._preprocess(x)
        return global_backend.interpolate(x, scale_factors, self.mode, self.align_corners)
