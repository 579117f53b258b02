import os
import subprocess
import sys
import textwrap

import pytest

jax = pytest.importorskip("jax")

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _jax_64_bit_mode(on):
    before = jax.config.jax_enable_x64
    jax.config.update("jax_enable_x64", on)
    try:
        yield
    finally:
        jax.config.update("jax_enable_x64", before)


@pytest.fixture
def x64():
    """JAX's 64-bit mode on for one test, restored afterwards (the mode is process-wide)."""
    yield from _jax_64_bit_mode(True)


@pytest.fixture
def x32():
    """JAX's 64-bit mode off (its default) for one test, whatever the process set."""
    yield from _jax_64_bit_mode(False)


def run_python(code, hide=(), env=None, with_stderr=False):
    """Run ``code`` in a fresh interpreter in which the modules ``hide`` fail to import (with the
    environment variables ``env`` added); returns its output (and its error output when ``with_stderr``)."""
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in hide)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=300, cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO, **(env or {})))
    assert out.returncode == 0, out.stderr
    return (out.stdout, out.stderr) if with_stderr else out.stdout


@pytest.fixture
def torch_backend():
    """The torch backend for one test; the previous backend and the torch
    backend's gate-name cache come back afterwards."""
    pytest.importorskip("torch")
    from pytorvane import backends
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    cached = TorchNativeBackend._op_class_dict
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    yield
    backends.set_backend(previous)
    TorchNativeBackend._op_class_dict = cached
