"""Shared data and key conversion for the indexing tests of the native backend.

Keys are written once with numpy arrays so that numpy (or torch) reads them
as the oracle; ``qkey`` turns every numpy array into a ``QTensor`` index for
the backend. Lists stay lists: both sides read them as index arrays.
"""

import numpy as np

from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend as Backend
from pytorvane.tensor import QTensor

# The tensor of the data model: 1 to 60 in row-major order.
CUBE = np.arange(1, 61, dtype=np.float32).reshape(4, 5, 3)


def qkey(key):
    if isinstance(key, np.ndarray):
        return QTensor(key)
    if isinstance(key, tuple):
        return tuple(qkey(entry) for entry in key)
    return key


def made(entry):
    """Table entries that hold tensors are written as factories (a tensor made
    at collection would outlive the core module): call them, also in a tuple."""
    if isinstance(entry, tuple):
        return tuple(made(e) for e in entry)
    return entry() if callable(entry) else entry


def as_read(values):
    """numpy's result as the backend returns it: a read that removes every
    axis gives shape [1]."""
    values = np.asarray(values)
    return values.reshape(1) if values.ndim == 0 else values


def fresh(values=CUBE):
    return QTensor(np.array(values, copy=True))


__all__ = ["Backend", "CUBE", "QTensor", "as_read", "fresh", "made", "qkey"]
