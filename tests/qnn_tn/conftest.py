import os
import subprocess
import sys
import textwrap

import pytest

jax = pytest.importorskip("jax")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def x64():
    """JAX's 64-bit mode for one test, restored afterwards (the mode is process-wide)."""
    before = jax.config.jax_enable_x64
    jax.config.update("jax_enable_x64", True)
    try:
        yield
    finally:
        jax.config.update("jax_enable_x64", before)


def run_python(code, hide=(), env=None):
    """Run ``code`` in a fresh interpreter in which the modules ``hide`` fail to import (with the
    environment variables ``env`` added); returns its output."""
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in hide)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=300, cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO, **(env or {})))
    assert out.returncode == 0, out.stderr
    return out.stdout
