import pytest

from pytorvane import backends


@pytest.fixture(autouse=True)
def torch_backend():
    """Every test here runs under the torch backend; the previous backend comes back afterwards."""
    pytest.importorskip("torch")
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    yield
    backends.set_backend(previous)
