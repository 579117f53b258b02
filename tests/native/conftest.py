"""Fixtures of the native backend tests; shared helpers live in tests/helpers.py."""

import pytest

import helpers
from pytorvane.native.autograd._gradflow_impl import Torvane_Native_Autograd_Impl_Backend


@pytest.fixture(scope="session")
def B():
    """The backend class: every operation is static."""
    return Torvane_Native_Autograd_Impl_Backend


@pytest.fixture(scope="session")
def qt():
    """Tensor factory: qt(values, dtype=None, requires_grad=False)."""
    return helpers.qt


@pytest.fixture(scope="session")
def against_torch():
    """against_torch(op, torch_fn, *arrays): see helpers.against_torch."""
    return helpers.against_torch
