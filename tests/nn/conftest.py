"""Layer kernels of the native backend that these layer tests call.

Kernels the backend does not offer yet are stood in for, for the test's
duration, by the same one-call forms over the core's differentiable kernels;
a kernel the backend has is used as it is."""

import pytest

from pytorvane import _core
from pytorvane.backends import global_backend

ad = _core.torvane.autograd


def _wrap(result):
    from pytorvane.tensor import to_tensor

    return to_tensor(result)


def _dropout(x, p=0.5, training=True):
    from pytorvane.tensor import where, zeros

    if p == 0.0 or not training:
        return x
    keep = global_backend.randu(x.shape, 0, 1, device=x.device, dtype=x.dtype) > p
    return where(keep, x, zeros(x.shape, device=x.device, dtype=x.dtype)) / (1 - p)


_STAND_INS = {
    "linear_forward": lambda self, x: _wrap(
        ad.linear(x.data, self.weights.data, self.bias.data if self.use_bias else _core.Tensor())
    ),
    "sigmoid": lambda t: _wrap(ad.sigmoid(t.data)),
    "silu": lambda t: _wrap(ad.silu(t.data)),
    "softmax": lambda t, dim: _wrap(ad.softmax(t.data, dim)),
    "act_relu": lambda t, self: _wrap(ad.relu(t.data)),
    "softplus": lambda t, self: _wrap(ad.softplus(t.data)),
    "softsign": lambda t, self: _wrap(ad.softsign(t.data)),
    "hard_sigmoid": lambda t, self: _wrap(ad.hard_sigmoid(t.data)),
    "gelu": lambda x, self: _wrap(ad.gelu(x.data)),
    "leakyrelu": lambda t, self: _wrap(ad.leakyrelu(t.data, self._config["alpha"])),
    "elu": lambda t, self: _wrap(ad.elu(t.data, self._config["alpha"])),
    "dropout": _dropout,
    "mse_forward": lambda self, target, output: _wrap(ad.mse_loss(target.data, output.data)),
    "bce_forward": lambda self, target, output: _wrap(ad.bce_loss(target.data, output.data)),
    "cce_forward": lambda self, target, output: _wrap(ad.sce_loss(target.data, output.data)),
    "sce_forward": lambda self, target, output, smoothing=0.0: _wrap(
        ad.sce_loss(target.data, output.data, smoothing)
    ),
    "nll_loss_forward": lambda self, target, output: _wrap(ad.nll_loss(target.data, output.data)),
}


@pytest.fixture
def layer_kernels(monkeypatch):
    backend_class = type(global_backend)
    for name, kernel in _STAND_INS.items():
        if not hasattr(backend_class, name):
            monkeypatch.setattr(backend_class, name, staticmethod(kernel), raising=False)
