"""Operator bases of the torch flavour of the state-vector circuits.

Each base is a torch module (through ``TorchModule``) joined to the native
base of the same name, which keeps everything else: constructor, parameters,
matrix, decomposition and the one gate call (``Operator.forward``). A gate
class of the torch flavour stands on one of these bases first and on the
native gate class second, so the torch registries hold its parameters while
the native class says what the gate is.

What the torch flavour changes: a trained parameter is a ``torch.nn.Parameter``
kept in torch's registry (torch optimizers and autograd see it as any other
torch weight), and modules refuse to be built unless the torch backend is
active.
"""

try:
    import torch
except ImportError:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

import numpy as np

from pytorvane.dtype import kcomplex64
from pytorvane.nn.torch import TorchModule
from pytorvane.qnn.vqc.common import qgateop as _native
from pytorvane.tensor.utils import is_tensor
from pytorvane.tensor import QTensor
from pytorvane.torch.utils import device_map_torch, dtype_map_torch

__all__ = ["QModule", "Operator", "Operation", "DiagonalOperation", "Observable", "StateEncoder"]


class QModule(TorchModule, _native.QModule):
    """Base of the circuit modules of the torch flavour (templates, circuits,
    gates): a torch module whose module-valued attributes become children.
    ``QModule(name="")``."""

    def __init__(self, name=""):
        TorchModule.__init__(self, name)


class Operator(QModule, _native.Operator):
    """A gate of the torch flavour; see the native ``Operator`` for the
    constructor ``(has_params=False, trainable=False, init_params=None,
    wires=None, dtype=kcomplex64, use_dagger=False)`` and the gate call."""

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=kcomplex64,
                 use_dagger=False, **kwargs):
        # The torch module first, so that the native initialiser files the
        # parameters in torch's registries.
        QModule.__init__(self, type(self).name)
        _native.Operator.__init__(self, has_params, trainable, init_params, wires, dtype, use_dagger, **kwargs)

    def _trained_params(self, values, dtype):
        return torch.nn.Parameter(torch.as_tensor(np.asarray(values), dtype=dtype_map_torch(dtype),
                                                  device=device_map_torch(self.backend)))


class Operation(Operator, _native.Operation):
    """A gate applied to a machine state (torch flavour)."""


class DiagonalOperation(Operation, _native.DiagonalOperation):
    """A gate of the diagonal kind (torch flavour); applied like any other gate."""


class Observable(Operator, _native.Observable):
    """A gate that is also measured as an observable (torch flavour)."""


class StateEncoder(QModule):
    """Amplitude encoding: ``encoder(feature, q_machine=qm)`` puts an n-qubit
    machine into the state whose amplitudes are the 2**n ``feature`` values
    (one row per batch entry, or one row for the whole batch), normalised to
    unit length. ``feature`` is a numpy array, a ``QTensor`` or a torch
    tensor; gradients reach it through the normalisation."""

    def __init__(self):
        QModule.__init__(self)

    def forward(self, feature, q_machine):
        n = q_machine.num_wires
        state = q_machine.states
        if isinstance(feature, QTensor):
            feature = feature.data
        elif not is_tensor(feature):
            feature = torch.as_tensor(np.asarray(feature, dtype=np.float64))
        if feature.ndim == 1:
            feature = feature.reshape(1, -1)
        if feature.ndim != 2 or feature.shape[1] != 2**n:
            raise ValueError(f"StateEncoder: a machine of {n} qubits takes 2**{n} = {2**n} features per row, "
                             f"got shape {list(feature.shape)}")
        norm = torch.linalg.vector_norm(feature, dim=1, keepdim=True)
        if bool((norm == 0).any()):
            raise ValueError("StateEncoder: a row of features is all zeros and has no amplitude encoding")
        amplitudes = (feature / norm).to(device=state.device, dtype=state.dtype)
        if amplitudes.shape[0] == 1 and q_machine.batch_size > 1:
            amplitudes = amplitudes.expand(q_machine.batch_size, -1)
        q_machine.states = amplitudes.reshape([amplitudes.shape[0]] + [2] * n)
