"""Fixtures of the core tests; shared helpers live in tests/helpers.py."""

import pytest

from pytorvane import _core


@pytest.fixture
def no_grad():
    _core.torvane.set_grad_enabled(False)
    yield
    _core.torvane.set_grad_enabled(True)
