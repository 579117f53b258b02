import pytest

from pytorvane import backends


@pytest.fixture
def torch_backend():
    """The torch backend for the test; the native backend again afterwards."""
    pytest.importorskip("torch")
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    yield
    backends.set_backend(previous)
