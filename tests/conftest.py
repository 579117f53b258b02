import os

from hypothesis import settings

# Native kernels are timed by the machine, not by the test: no deadlines.
settings.register_profile("dev", deadline=None)
settings.register_profile("ci", deadline=None, print_blob=True)
settings.load_profile("ci" if os.environ.get("CI") else "dev")
