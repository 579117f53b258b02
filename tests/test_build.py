import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import pytorvane
from pytorvane import _core


def test_core_is_the_native_extension_inside_the_package():
    so = Path(_core.__file__)
    assert any(so.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert so.parent == Path(pytorvane.__file__).parent
    assert _core.torvane.__name__ == "pytorvane._core.torvane"
    assert _core.torvane.autograd.__name__ == "pytorvane._core.torvane.autograd"


# ---- the Makefile's environment ---------------------------------------------------------------

REPO = Path(__file__).resolve().parent.parent


def _make(*args, cwd=REPO):
    done = subprocess.run(["make", "--no-print-directory", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_commands_run_the_checkouts_own_package_and_sdk_in_a_borrowed_environment(tmp_path):
    borrowed = tmp_path / "main" / ".venv"  # another checkout's environment, not created: a dry run
    lines = _make("-n", "demo", "demo-torch", "test", "bench", f"VENV={borrowed}").splitlines()
    runs = [line for line in lines if re.search(r"bin/python (examples/|-m pytest|benchmarks/)", line)]
    assert len(runs) == 4
    first = f"PYTHONPATH={REPO}:{REPO}/platform/sdk"
    assert all(line.lstrip().startswith(first) for line in runs), runs


def _venv_with_deps(path):
    """A bare environment that the Makefile takes as set up (its dependency stamp in place)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True, timeout=120)
    shutil.copy(REPO / "requirements-dev.txt", path / ".tv-deps-stamp")
    return path


def _found_in(venv, *modules):
    code = "import importlib.util, sys; print(*[importlib.util.find_spec(m).origin for m in sys.argv[1:]])"
    done = subprocess.run([str(venv / "bin" / "python"), "-c", code, *modules], cwd=venv, capture_output=True,
                          text=True, timeout=60, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert done.returncode == 0, done.stderr
    return [Path(p) for p in done.stdout.split()]


@pytest.mark.parametrize("inside_a_checkout", [False, True])
def test_make_puts_a_checkout_on_the_environments_path(tmp_path, inside_a_checkout):
    """An environment outside any checkout gets the checkout that runs make; one inside a
    checkout (its .venv) keeps naming that checkout, whichever checkout runs make."""
    if inside_a_checkout:
        owner = tmp_path / "main"
        (owner / "pytorvane").mkdir(parents=True)
        (owner / "pytorvane" / "__init__.py").write_text("")
        (owner / "platform" / "sdk" / "pybelmora3").mkdir(parents=True)
        (owner / "platform" / "sdk" / "pybelmora3" / "__init__.py").write_text("")
        venv = _venv_with_deps(owner / ".venv")
    else:
        owner, venv = REPO, _venv_with_deps(tmp_path / "env")
    stamp = venv / ".tv-dev-path-stamp"
    _make(f"VENV={venv}", str(stamp))
    package, sdk = _found_in(venv, "pytorvane", "pybelmora3")
    assert package == owner / "pytorvane" / "__init__.py" and sdk == owner / "platform/sdk/pybelmora3/__init__.py"
    assert _make(f"VENV={venv}", str(stamp)).strip().endswith("is up to date.")
