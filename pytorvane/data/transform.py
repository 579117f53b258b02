"""Image transforms: callables that prepare one image sample.

Images travel between the array transforms as numpy arrays in height x width
(x channels) order; ``TransformToTensor`` turns one into a channels-first
``QTensor`` scaled by 1/255, which ``TransformNormalize`` normalises in place.
"""

from math import copysign
from typing import Tuple, Union

import numpy as np
from pytorvane._install_hints import optional_import_hint

with optional_import_hint():
    from PIL import Image

from pytorvane._core import Tensor as CoreTensor
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import get_default_dtype, valid_param_dtype
from pytorvane.tensor import QTensor, broadcast_to, to_tensor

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
    """An HWC image array as a CHW ``QTensor`` of the default dtype, divided by
    255; a grayscale HW array gives one channel."""

    def __call__(self, pic):
        if not isinstance(pic, np.ndarray):
            raise TypeError("pic should be ndarray. Got {}".format(type(pic)))
        if pic.ndim == 2:
            pic = pic[:, :, None]
        raw = global_backend.create_tensor(pic.transpose((2, 0, 1)), DEV_CPU, get_default_dtype())
        raw.div_(255)
        # A core tensor is wrapped as the native operations wrap their results,
        # without the constructor's checks (a sample pays for them otherwise).
        return to_tensor(raw) if type(raw) is CoreTensor else QTensor(raw)


class TransformNormalize:
    """Subtracts ``mean`` and divides by ``std`` per channel, in place."""

    def __init__(self, mean, std):
        self.mean = mean
        self.std = std
        # (what they were made for, operands) of the last call, read and
        # replaced as one object: a transform shared by threads never pairs
        # one call's operands with another's tensor.
        self._prepared = None

    def __call__(self, tensor):
        # A raw tensor (a torch tensor under the torch backend) is changed itself:
        # its own data would be an alias outside the autograd graph.
        data = tensor.data if isinstance(tensor, QTensor) else tensor
        # The values are read at every call; the operands are remade, and
        # checked against the tensor, only when the values or the tensor's
        # kind (raw type, dtype, device, shape) differ from the last call's.
        made_for = (type(data), data.dtype, data.device, data.shape, _snapshot(self.mean), _snapshot(self.std))
        prepared = self._prepared
        if prepared is None or prepared[0] != made_for or None in made_for[4:]:
            prepared = self._prepared = (made_for, self._prepare(tensor))
        mean, std = prepared[1]
        data.sub_(mean)
        data.div_(std)
        return tensor

    def _prepare(self, tensor):
        """The operands for the raw tensor of ``tensor``, or the refusal of the
        call: every check comes before the first in-place step."""
        dtype, shape = tensor.dtype, list(tensor.shape)
        if not _inexact(dtype):
            raise TypeError("TransformNormalize needs a floating-point or complex tensor, got {}".format(dtype))
        operands = []
        for name, values in (("mean", self.mean), ("std", self.std)):
            t = QTensor(values, dtype=dtype, device=tensor.device)
            t = t.reshape((-1, 1, 1)) if t.ndim == 1 else t
            if not _broadcasts_onto(list(t.shape), shape):
                raise ValueError("{} of shape {} does not broadcast onto the tensor of shape {}".format(
                    name, list(t.shape), shape))
            # A one-element operand is applied as a number of the tensor's
            # dtype (the same arithmetic); a larger one is broadcast once here,
            # into contiguous memory, which the in-place steps read fastest.
            operands.append(t.item() if t.numel() == 1 else broadcast_to(t, shape).contiguous().data)
        return operands


def _inexact(dtype):
    """Whether ``dtype`` (a dtype code, or a torch dtype under the torch backend) is floating-point or complex."""
    return valid_param_dtype(dtype) or getattr(dtype, "is_floating_point", False) or getattr(dtype, "is_complex", False)


def _snapshot(values):
    """A copy of ``values`` to tell later whether they changed: a number as it
    is, a flat list or tuple of numbers as a tuple; None for anything else (an
    array, a tensor), whose operands are then made at every call. The signs
    come along: -0.0 == 0.0, but a division by either gives its own infinity."""
    kind = type(values)
    if kind is float:
        return (values, copysign(1.0, values))
    if kind is int:
        return values
    if kind is list or kind is tuple:
        signs = []
        for v in values:
            kind = type(v)
            if kind is float:
                signs.append(copysign(1.0, v))
            elif kind is not int:
                return None
        return (tuple(values), tuple(signs))
    return None


def _broadcasts_onto(shape, target):
    """Whether ``shape`` broadcasts to ``target`` itself (an in-place operand must not widen the result)."""
    if len(shape) > len(target):
        return False
    return all(s in (1, t) for s, t in zip(reversed(shape), reversed(target)))
