"""Placeholder demo: loads the native core and lists its submodules."""

import types

from pytorvane import _core


def submodules(module, prefix=""):
    for name, value in sorted(vars(module).items()):
        if isinstance(value, types.ModuleType):
            yield prefix + name
            yield from submodules(value, prefix + name + ".")


print(f"pytorvane._core loaded from {_core.__file__}")
for name in submodules(_core):
    print(f"  _core.{name}")
