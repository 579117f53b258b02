"""Layers of the torch backend: ``TorchModule`` (a package layer and a torch
module at once), its containers, and the torch-backend layers in the
submodules ``activation``, ``dropout``, ``embedding`` and ``pixel_regroup``.
Importing this package imports torch."""

from pytorvane.nn.torch.module import (
    TorchModule,
    TorchModuleDict,
    TorchModuleList,
    TorchParameterDict,
    TorchParameterList,
    TorchSequential,
)

__all__ = ["TorchModule", "TorchModuleList", "TorchModuleDict", "TorchParameterDict", "TorchParameterList",
           "TorchSequential"]
