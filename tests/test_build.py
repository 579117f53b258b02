import importlib.machinery
from pathlib import Path

import pytorvane
from pytorvane import _core


def test_core_is_the_native_extension_inside_the_package():
    so = Path(_core.__file__)
    assert any(so.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert so.parent == Path(pytorvane.__file__).parent
    assert _core.torvane.__name__ == "pytorvane._core.torvane"
    assert _core.torvane.autograd.__name__ == "pytorvane._core.torvane.autograd"
