"""Image transforms: callables that prepare one image sample.

Images travel between the array transforms as numpy arrays in height x width
(x channels) order; ``TransformToTensor`` turns one into a channels-first
``QTensor`` scaled by 1/255, which ``TransformNormalize`` normalises in place.
"""

from typing import Tuple, Union

import numpy as np
from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    from PIL import Image

from pytorvane.dtype import get_default_dtype
from pytorvane.tensor import QTensor

__all__ = ["TransformCompose", "TransformResize", "TransformCenterCrop", "TransformToTensor",
           "TransformNormalize"]


def _pair(size):
    return (size, size) if isinstance(size, int) else size


class TransformCompose:
    """Applies the callables of ``transforms`` one after another."""

    def __init__(self, transforms):
        self.transforms = transforms

    def __call__(self, img):
        for transform in self.transforms:
            img = transform(img)
        return img


class TransformResize:
    """Resizes an image array with Pillow's default filter; ``size`` is one
    side or a (width, height) pair."""

    def __init__(self, size: Union[int, Tuple[int, int]]):
        self.size = _pair(size)

    def __call__(self, img):
        return np.array(Image.fromarray(img).resize(self.size))


class TransformCenterCrop:
    """Cuts the centre window of ``size`` (one side or a (height, width) pair)
    out of an image, all channels kept."""

    def __init__(self, size: Union[int, Tuple[int, int]]):
        self.size = _pair(size)

    def __call__(self, img):
        img = np.array(img)
        h, w = img.shape[:2]
        th, tw = self.size
        if th > h or tw > w:
            raise ValueError("crop size ({}, {}) is larger than the image size ({}, {})".format(th, tw, h, w))
        if th < 0 or tw < 0:
            raise ValueError("crop size ({}, {}) is negative for the image size ({}, {})".format(th, tw, h, w))
        i = int(round((h - th) / 2.0))
        j = int(round((w - tw) / 2.0))
        return img[i:i + th, j:j + tw]


class TransformToTensor:
    """An HWC image array as a CHW ``QTensor`` of the default dtype, divided by 255."""

    def __call__(self, pic):
        if not isinstance(pic, np.ndarray):
            raise TypeError("pic should be ndarray. Got {}".format(type(pic)))
        tensor = QTensor(pic.transpose((2, 0, 1)), dtype=get_default_dtype())
        tensor.data.div_(255)
        return tensor


class TransformNormalize:
    """Subtracts ``mean`` and divides by ``std`` per channel, in place."""

    def __init__(self, mean, std):
        self.mean = mean
        self.std = std

    @staticmethod
    def _per_channel(values, tensor):
        t = QTensor(values, dtype=tensor.dtype, device=tensor.device)
        return t.reshape((-1, 1, 1)) if t.ndim == 1 else t

    def __call__(self, tensor):
        mean = self._per_channel(self.mean, tensor)
        std = self._per_channel(self.std, tensor)
        # Both are checked before the first in-place step, so a refused call leaves the tensor as it was.
        for name, t in (("mean", mean), ("std", std)):
            if not _broadcasts_onto(t.shape, tensor.shape):
                raise ValueError("{} of shape {} does not broadcast onto the tensor of shape {}".format(
                    name, list(t.shape), list(tensor.shape)))
        tensor.sub_(mean)
        tensor.div_(std)
        return tensor


def _broadcasts_onto(shape, target):
    """Whether ``shape`` broadcasts to ``target`` itself (an in-place operand must not widen the result)."""
    if len(shape) > len(target):
        return False
    return all(s in (1, t) for s, t in zip(reversed(shape), reversed(target)))
