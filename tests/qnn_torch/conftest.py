import pytest

from pytorvane import backends


@pytest.fixture(autouse=True)
def torch_backend():
    """Every test here runs under the torch backend; the previous backend comes
    back afterwards, and so does the torch backend's gate-name cache (which a
    measurement fills), so that tests elsewhere see it as they left it."""
    pytest.importorskip("torch")
    from pytorvane.torch.torch_direct_backend import TorchNativeBackend

    cached = TorchNativeBackend._op_class_dict
    previous = backends.get_backend_name()
    backends.set_backend("torch")
    yield
    backends.set_backend(previous)
    TorchNativeBackend._op_class_dict = cached
