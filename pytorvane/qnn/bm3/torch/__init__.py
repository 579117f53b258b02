"""Hybrid SDK layers for models of the torch backend.

``belmora_layer`` holds the layers whose circuits are written for the SDK v2,
``belmora3_layer`` those for the SDK v3. Importing the package loads neither
torch nor an SDK: each name below is taken from its module on first use.
"""

import importlib

_HOMES = {
    "TorchVantryQnLayer": "belmora_layer",
    "TorchBelmoraQnLayer": "belmora_layer",
    "TorchVantry3QnLayer": "belmora3_layer",
    "TorchBelmora3QnLayer": "belmora3_layer",
    "HybirdVQCBelmora3QVMLayer": "belmora3_layer",
    "VQCBelmoraForwardLayer": "belmora3_layer",
    "TorchHybirdVQCBelmora3QVMLayer": "belmora3_layer",
    "TorchVQCBelmoraForwardLayer": "belmora3_layer",
    "TorchBelmora3AdjointQnLayer": "belmora3_layer",
    "Belmora3AdjointGradientQnLayer": "belmora3_layer",
}

__all__ = list(_HOMES)


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{__name__}.{home}"), name)
