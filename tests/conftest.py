import os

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
