"""Fixtures of the core tests; shared helpers live in tests/helpers.py."""

import pytest

from pytorvane import _core


@pytest.fixture
def no_grad():
    _core.torvane.set_grad_enabled(False)
    yield
    _core.torvane.set_grad_enabled(True)


def _kernel_sets():
    """The instruction sets the state-vector kernels can run with here."""
    ad = _core.torvane.autograd
    current = ad.statevec_kernel_set()
    sets = ["baseline"]
    try:
        ad.statevec_kernel_set("avx2")
        sets.append("avx2")
    except RuntimeError:  # the CPU has no AVX2
        pass
    ad.statevec_kernel_set(current)
    return sets


@pytest.fixture(params=_kernel_sets())
def kernel_set(request):
    """Runs a test with each build of the state-vector kernels in turn: every
    build must meet the same reference."""
    ad = _core.torvane.autograd
    previous = ad.statevec_kernel_set(request.param)
    yield request.param
    ad.statevec_kernel_set(previous)
