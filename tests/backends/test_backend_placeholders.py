import sys
from unittest.mock import MagicMock

import pytest

from pytorvane.backends_stub import JaxMock, TorchMock

TORCH_HINT = "PyTorch is not installed. Please install it with: pip install torch"
JAX_HINT = "JAX is not installed. Please install it with: pip install jax or pip install jax[cuda12]."


@pytest.mark.parametrize("placeholder, library, hint", [(TorchMock, "torch", TORCH_HINT), (JaxMock, "jax", JAX_HINT)])
@pytest.mark.parametrize("name", ["cuda", "numpy", "__version__", "float32"])
def test_any_library_attribute_raises_the_install_hint(placeholder, library, hint, name):
    stand_in = placeholder()
    with pytest.raises(ModuleNotFoundError) as info:
        getattr(stand_in, name)
    assert str(info.value) == f"No module named '{library}.{name}'. {hint}"
    # Callers tell which package is missing by the error's name, as for a failed import.
    assert info.value.name == f"{library}.{name}"
    assert not isinstance(info.value, AttributeError)
    # Presence tests do not answer false: the library is being used.
    with pytest.raises(ModuleNotFoundError):
        hasattr(stand_in, name)
    with pytest.raises(ModuleNotFoundError):
        getattr(stand_in, name, None)


@pytest.mark.parametrize("placeholder", [TorchMock, JaxMock])
@pytest.mark.parametrize("name", ["_mock_children", "_mock_methods", "_mock_anything", "_spec_class"])
def test_mock_names_behave_as_on_the_base_mock(placeholder, name):
    def outcome(obj):
        try:
            value = getattr(obj, name)
        except AttributeError:
            return AttributeError
        return MagicMock if isinstance(value, MagicMock) else value

    assert outcome(placeholder()) == outcome(MagicMock())


def test_placeholders_are_separate_instances():
    first, second = TorchMock(), TorchMock()
    assert first is not second
    assert isinstance(first, MagicMock) and isinstance(JaxMock(), MagicMock)


def test_dtype_module_binds_the_placeholder_when_torch_is_hidden(monkeypatch):
    from pytorvane import dtype

    monkeypatch.setitem(sys.modules, "torch", None)
    torch = dtype._import_torch()

    assert isinstance(torch, TorchMock)
    with pytest.raises(ModuleNotFoundError, match=r"^No module named 'torch\.complex64'\. PyTorch is not installed"):
        torch.complex64
