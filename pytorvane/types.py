"""Annotation vocabulary shared by the tensor modules."""

from typing import Optional, Sequence, Tuple, Union

from pytorvane._core import QTensorDtype

_axis_type = Optional[Union[int, Sequence[int]]]
_scalar_type = Union[bool, int, float, complex]
_shape_type = Union[int, Sequence[int]]
_size_type = Union[Tuple[int, ...], Sequence[int]]
_device_type = Optional[int]
_dtype_type = Optional[Union[QTensorDtype, int]]
# Wires of a gate: one wire index or a sequence of them.
_generic_wires_type = Union[int, Sequence[int]]
# Padding of a window: "valid", "same", one amount or one per axis.
_padding_type = Union[str, int, Sequence[int]]
