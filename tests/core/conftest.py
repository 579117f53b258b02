"""Fixtures of the core tests; shared helpers live in tests/helpers.py."""

import pytest

from pytorvane import _core


@pytest.fixture
def no_grad():
    _core.torvane.set_grad_enabled(False)
    yield
    _core.torvane.set_grad_enabled(True)


@pytest.fixture(params=["baseline", "avx2"])
def kernel_set(request):
    """Runs a test with each build of the state-vector kernels in turn: every
    build must meet the same reference. A set this core was built without
    (ValueError) or this CPU cannot run (RuntimeError) is skipped."""
    ad = _core.torvane.autograd
    try:
        previous = ad.statevec_kernel_set(request.param)
    except (ValueError, RuntimeError) as e:
        pytest.skip(str(e))
    yield request.param
    ad.statevec_kernel_set(previous)
