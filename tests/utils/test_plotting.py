"""The eager backend switch: a backend that cannot load here leaves the previous one."""

import os
import subprocess
import sys

# In a fresh headless process (no display): each switch in turn, then the backend in force.
CODE = """
import matplotlib
matplotlib.use("Agg")
from pytorvane.utils.plotting import switch_backend
for name in ("agg", "TkAgg", "no-such-backend", "svg"):
    print(name, switch_backend(name), matplotlib.get_backend().lower())
"""


def test_switch_backend_keeps_the_previous_backend_when_the_switch_fails():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    out = subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True, timeout=300, env=env,
                         cwd=_repo())
    assert out.returncode == 0, out.stderr[-1500:]
    assert out.stdout.splitlines() == ["agg True agg", "TkAgg False agg", "no-such-backend False agg",
                                       "svg True svg"]


def _repo():
    import pytorvane

    return os.path.dirname(os.path.dirname(pytorvane.__file__))
