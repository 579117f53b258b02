"""The tensor fields read on every operation (shape, ndim, size, dtype,
device, requires_grad, is_leaf and is_dense()): misuse is refused with an
exception, never a crash, and the requires_grad setter keeps its rules."""

import numpy as np
import pytest

from pytorvane import _core

FIELDS = ["shape", "ndim", "size", "dtype", "device", "requires_grad", "is_leaf"]


@pytest.mark.parametrize("read", [lambda t, name=name: getattr(t, name) for name in FIELDS]
                         + [lambda t: t.is_dense()], ids=FIELDS + ["is_dense"])
def test_an_uninitialised_tensor_refuses_reads(read):
    blank = _core.Tensor.__new__(_core.Tensor)
    with pytest.raises(TypeError):
        read(blank)


@pytest.mark.parametrize("value", [1, 0, None, "yes", np.bool_(True)])
def test_requires_grad_takes_only_a_bool(value):
    t = _core.Tensor(np.ones(3, np.float32))
    with pytest.raises(TypeError):
        t.requires_grad = value
    assert t.requires_grad is False


def test_fields_cannot_be_deleted_or_written():
    t = _core.Tensor(np.ones((2, 2), np.float32))
    with pytest.raises(AttributeError):
        del t.requires_grad
    with pytest.raises(AttributeError):
        t.shape = (4,)
    assert t.shape == (2, 2) and t.is_dense() is True
