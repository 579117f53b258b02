"""A module that needs an optional package, imported where that package is
missing, fails with the interpreter's own error plus a note naming the extra
that installs it."""

import subprocess
import sys

import pytest

from pytorvane._install_hints import install_hint

# Each case runs in a fresh interpreter in which the package cannot be imported.
_IMPORT_WITHOUT = """
import sys
sys.modules[{missing!r}] = None
try:
    {statement}
except ModuleNotFoundError as err:
    print(type(err).__name__, err.name)
    print(*getattr(err, "__notes__", []), sep="\\n")
else:
    print("imported")
"""


@pytest.mark.parametrize("statement, missing, extra", [
    ("import pytorvane.data.transform", "PIL", "image"),
    ("import pytorvane.torch.direct_gates", "torch", "torch"),
    ("import pytorvane.torch._core_bridge", "torch", "torch"),
    ("import pytorvane.torch.fusedgate_ext", "torch", "torch"),
    ("import pytorvane.torch.pauliexp_ext", "torch", "torch"),
    ("import pytorvane.torch.trl", "torch", "torch"),
    ("import pytorvane.distributed.hybrid", "mpi4py", "mpi"),
    ("import pytorvane.ncclbridge as n; n._mpi()", "mpi4py", "mpi"),
])
def test_a_missing_optional_package_names_its_extra(statement, missing, extra):
    done = subprocess.run([sys.executable, "-c", _IMPORT_WITHOUT.format(missing=missing, statement=statement)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split()[0] == "ModuleNotFoundError" and lines[0].split()[1].split(".")[0] == missing
    assert lines[1:] == [f'{missing} is an optional dependency of pytorvane: install it with '
                         f'pip install "pytorvane[{extra}]"']


def test_hints_name_only_extras_the_distribution_declares():
    import tomllib
    from pathlib import Path

    from pytorvane._install_hints import _EXTRA_OF

    extras = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())["project"][
        "optional-dependencies"]
    assert set(_EXTRA_OF.values()) <= set(extras)
    assert install_hint("numpy") is None and install_hint(None) is None
