"""Parameter initialisers on torch tensors. Imports without torch; the
initialisers then raise ``ModuleNotFoundError`` when called."""

import math

from pytorvane.dtype import _import_torch

torch = _import_torch()

_SQRT_5 = math.sqrt(5)


def xavier_uniform_(w, gain=1):
    torch.nn.init.xavier_uniform_(w, gain)


def xavier_normal_(w, gain=1):
    torch.nn.init.xavier_normal_(w, gain)


def he_normal_(w, a=_SQRT_5, mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_normal_(w, a=a, mode=mode, nonlinearity=nonlinearity)


def he_uniform_(w, a=_SQRT_5, mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_uniform_(w, a=a, mode=mode, nonlinearity=nonlinearity)


def zeros_(w):
    w.zero_()
