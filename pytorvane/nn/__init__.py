"""Layers: the layer base class, containers and the classic layers.

The layers of the larger layer modules (convolution, pooling, normalisation,
recurrent layers) are reached through this package as well; their modules are
imported when one of their names is first used.
"""

from pytorvane.nn.activation import (
    ELU,
    GeLU,
    Gelu,
    HardSigmoid,
    LeakyReLu,
    ReLU,
    ReLu,
    Sigmoid,
    SiLU,
    Softmax,
    Softplus,
    Softsign,
    Tanh,
)
from pytorvane.nn.dropout import DropPath, Dropout
from pytorvane.nn.linear import Identity, Linear
from pytorvane.nn.loss import (
    BinaryCrossEntropy,
    CategoricalCrossEntropy,
    MeanSquaredError,
    NLL_Loss,
    SoftmaxCrossEntropy,
)
from pytorvane.utils._lazy import lazy_exports as _lazy_exports
from pytorvane.nn.module import (
    Module,
    ModuleDict,
    ModuleList,
    Parameter,
    ParameterDict,
    ParameterList,
    Sequential,
)

_LAZY_MODULES = {
    "conv": ("Conv1D", "Conv2D", "Conv2d", "ConvT2D"),
    "pooling": ("MaxPool1D", "AvgPool1D", "MaxPool2D", "AvgPool2D", "AdaptiveAvgPool2d"),
    "interpolate": ("Interpolate",),
    "batchscale": ("BatchNorm1d", "BatchNorm2d"),
    "lnorm": ("LayerNorm1d", "LayerNorm2d", "LayerNormNd", "LayerNorm"),
    "grpnorm": ("GroupNorm",),
    "rmsscale": ("RMSNorm",),
    "rope": ("RoPE",),
    "rnn": ("RNN", "Dynamic_RNN"),
    "lstm": ("LSTM", "Dynamic_LSTM"),
    "gru": ("GRU", "Dynamic_GRU"),
}
_LAZY_NAMES = {name: module for module, names in _LAZY_MODULES.items() for name in names}


__getattr__, __dir__ = _lazy_exports(__name__, globals(), _LAZY_NAMES)
