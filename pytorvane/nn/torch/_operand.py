"""How the torch-backend layers read their input."""

import torch


def torch_data(x):
    """The torch tensor a layer computes on: a torch tensor itself (its
    ``data`` is a detached alias, which would stop gradients at the layer),
    else the ``data`` of the input (the torch tensor of a ``QTensor``)."""
    return x if isinstance(x, torch.Tensor) else x.data
