import numpy as np
import pytest

from pytorvane.dtype import get_default_dtype, set_default_dtype


@pytest.fixture
def default_dtype():
    """Restores the process default dtype after a test that changes it."""
    saved = get_default_dtype()
    yield set_default_dtype
    set_default_dtype(saved)


def leaf(values, dtype=None):
    """A leaf QTensor that requires a gradient."""
    from pytorvane.tensor import QTensor

    return QTensor(np.asarray(values), requires_grad=True, dtype=dtype)
