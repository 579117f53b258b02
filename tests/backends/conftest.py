import sys
import types

import pytest

from pytorvane import backends


@pytest.fixture(autouse=True)
def restore_backend():
    """Every test leaves the process on the native backend it found."""
    name = backends.get_backend_name()
    yield
    if backends.get_backend_name() != name:
        backends.set_backend(name)


@pytest.fixture
def install_module(monkeypatch):
    """Put a module object into sys.modules for the length of one test."""

    def install(name, **attributes):
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        monkeypatch.setitem(sys.modules, name, module)
        return module

    return install


@pytest.fixture
def torch_backend(install_module):
    """A stand-in torch backend package over an importable stand-in torch."""

    class TorchNativeBackend:
        @staticmethod
        def add(t1, t2):
            return t1 + t2

    install_module("torch")
    install_module("pytorvane.torch", TorchNativeBackend=TorchNativeBackend, TorchWrapperBackend=TorchNativeBackend)
    return TorchNativeBackend

