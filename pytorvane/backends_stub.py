"""Placeholders bound in place of torch or JAX when the library is not installed.

A module that imports an optional library at load binds a new placeholder under
each name the failed import would have bound. Loading then completes, and the
first attribute read of the placeholder, that is the first real use of the
library, raises ``ModuleNotFoundError`` with an install hint naming that
attribute.
"""

from unittest.mock import MagicMock


def _missing_library_getattr(library: str, hint: str):
    """The attribute hook of a placeholder for ``library``.

    The mock machinery looks up its own ``_mock_*`` names and ``_spec_class``
    through this hook too; those keep the base class's behaviour.
    """

    def __getattr__(self, name):
        if name.startswith("_mock_") or name == "_spec_class":
            return MagicMock.__getattr__(self, name)
        raise ModuleNotFoundError(f"No module named '{library}.{name}'. {hint}", name=f"{library}.{name}")

    return __getattr__


class TorchMock(MagicMock):
    """Stands for torch when it is not installed."""

    __getattr__ = _missing_library_getattr(
        "torch", "PyTorch is not installed. Please install it with: pip install torch"
    )


class JaxMock(MagicMock):
    """Stands for JAX when it is not installed."""

    __getattr__ = _missing_library_getattr(
        "jax",
        "JAX is not installed. Please install it with: pip install jax or pip install jax[cuda12].",
    )
