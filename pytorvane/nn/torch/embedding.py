"""Embedding table of the torch backend."""

from pytorvane.nn.torch.module import TorchModule

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.device import DEV_CPU
from pytorvane.nn.parameter import Parameter
from pytorvane.tensor import to_tensor
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import as_int, check_exact
from pytorvane.utils.initializer import xavier_normal

__all__ = ["Embedding"]


class Embedding(TorchModule):
    """A trainable table of ``num_embeddings`` vectors of length
    ``embedding_dim``, looked up by integer indices (word embeddings, say).

    :param num_embeddings: number of rows of the table.
    :param embedding_dim: length of each vector.
    :param weight_initializer: initializer of the table, default xavier_normal.
    :param dtype: dtype of the table, default the default dtype.
    :param name: name of the module.
    """

    def __init__(self, num_embeddings: int, embedding_dim: int, weight_initializer=xavier_normal, dtype=None,
                 name: str = "") -> None:
        num_embeddings = as_int(num_embeddings, "num_embeddings")
        embedding_dim = as_int(embedding_dim, "embedding_dim")
        check_exact(name, str, "name")
        TorchModule.__init__(self, name)
        self.backend = DEV_CPU
        self.weights = Parameter(shape=(num_embeddings, embedding_dim), initializer=weight_initializer,
                                 device=DEV_CPU, dtype=dtype)

    def extra_repr(self) -> str:
        num_embeddings, embedding_dim = self.weights.shape
        return f"{num_embeddings}, {embedding_dim}"

    def forward(self, x):
        """Rows of the table for the integer indices ``x``: shape ``x.shape + [embedding_dim]``."""
        indices = unary_operators_preprocess(x)
        return to_tensor(torch.nn.functional.embedding(indices, self.weights))
