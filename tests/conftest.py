import os

import pytest
from hypothesis import settings

# Native kernels are timed by the machine, not by the test: no deadlines.
settings.register_profile("dev", deadline=None)
settings.register_profile("ci", deadline=None, print_blob=True)
settings.load_profile("ci" if os.environ.get("CI") else "dev")

# Core objects (tensors, machines) are built inside the tests, never at import
# time in a test module (a parametrize table, a module constant): once torch
# is loaded, pytest's rewritten test modules are not torn down at exit, so
# such objects outlive the core's module and nanobind reports them as leaked
# instances. Tables hold numpy arrays or classes instead.


@pytest.fixture(params=["baseline", "avx2"])
def kernel_set(request):
    """Runs a test with each build of the state-vector kernels in turn: every
    build must meet the same reference. A set this core was built without
    (ValueError) or this CPU cannot run (RuntimeError) is skipped."""
    from pytorvane import _core

    ad = _core.torvane.autograd
    try:
        previous = ad.statevec_kernel_set(request.param)
    except (ValueError, RuntimeError) as e:
        pytest.skip(str(e))
    yield request.param
    ad.statevec_kernel_set(previous)


@pytest.fixture(params=["pytorvane-ad", "torch"])
def any_backend(request):
    """Runs a test on the package's own backend and on torch, putting the
    previous backend back afterwards."""
    from pytorvane import backends

    previous = backends.get_backend_name()
    backends.set_backend(request.param)
    yield request.param
    backends.set_backend(previous)
