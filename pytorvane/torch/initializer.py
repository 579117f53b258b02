"""Parameter initialisers on torch tensors. Imports without torch; the
initialisers that reach torch then raise ``ModuleNotFoundError`` when called.

``f(shape, torvane_dtype, ...)`` makes a new torch parameter of the torch
dtype of a dtype code and fills it; ``f_(w, ...)`` fills the torch tensor
``w`` in place and returns None. Random fills draw from torch's default
generator.
"""

import math

from pytorvane.dtype import _import_torch
from pytorvane.torch.utils import dtype_map_torch

torch = _import_torch()


def _empty(shape, torvane_dtype):
    dtype = dtype_map_torch(torvane_dtype)  # a bad code fails before torch is reached
    return torch.empty(shape, dtype=dtype)


def empty(shape, torvane_dtype):
    w = _empty(shape, torvane_dtype)
    return torch.nn.Parameter(w)


def xavier_normal(shape, torvane_dtype, gain=1):
    w = _empty(shape, torvane_dtype)
    return torch.nn.Parameter(torch.nn.init.xavier_normal_(w, gain))


def xavier_normal_(w, gain=1):
    torch.nn.init.xavier_normal_(w, gain)


def xavier_uniform(shape, torvane_dtype, gain=1):
    w = _empty(shape, torvane_dtype)
    return torch.nn.Parameter(torch.nn.init.xavier_uniform_(w, gain))


def xavier_uniform_(w, gain=1):
    torch.nn.init.xavier_uniform_(w, gain)


def he_uniform(shape, torvane_dtype, a=math.sqrt(5), mode="fan_in", nonlinearity="leaky_relu"):
    w = _empty(shape, torvane_dtype)
    return torch.nn.Parameter(torch.nn.init.kaiming_uniform_(w, a=a, mode=mode, nonlinearity=nonlinearity))


def he_uniform_(w, a=math.sqrt(5), mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_uniform_(w, a=a, mode=mode, nonlinearity=nonlinearity)


def he_normal(shape, torvane_dtype, a=math.sqrt(5), mode="fan_in", nonlinearity="leaky_relu"):
    w = _empty(shape, torvane_dtype)
    return torch.nn.Parameter(torch.nn.init.kaiming_normal_(w, a=a, mode=mode, nonlinearity=nonlinearity))


def he_normal_(w, a=math.sqrt(5), mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_normal_(w, a=a, mode=mode, nonlinearity=nonlinearity)


def zeros(shape, torvane_dtype):
    dtype = dtype_map_torch(torvane_dtype)
    return torch.nn.Parameter(torch.zeros(shape, dtype=dtype))


def zeros_(w):
    w.zero_()


def ones(shape, torvane_dtype):
    dtype = dtype_map_torch(torvane_dtype)
    return torch.nn.Parameter(torch.ones(shape, dtype=dtype))


def ones_(w):
    w.fill_(1)


def normal_(w, m=0, s=1):
    w.normal_(m, s)


def normal(shape, torvane_dtype, m=0, s=1):
    w = _empty(shape, torvane_dtype)
    normal_(w, m, s)
    return torch.nn.Parameter(w)


def uniform(shape, torvane_dtype, a=0, b=1):
    w = _empty(shape, torvane_dtype)
    uniform_(w, a, b)
    return torch.nn.Parameter(w)


def uniform_(w, a=0, b=1):
    w.uniform_(a, b)


def fill_(w, v):
    w.fill_(v)
