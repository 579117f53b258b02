"""Torch values shared by the torch-backend tests (import after skipping without torch)."""

import numpy as np
import torch


def raw(t):
    """The torch tensor a result, machine state or parameter stands for (the
    torch backend may return it as it is)."""
    return t if isinstance(t, torch.Tensor) else t.data


def leaf(values, dtype=torch.float64, requires_grad=True):
    """A leaf torch tensor of ``values``."""
    return torch.tensor(np.asarray(values), dtype=dtype, requires_grad=requires_grad)
