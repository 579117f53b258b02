"""The quantum MLP model: average pooling, a two-layer data re-uploading
circuit on the first ``num_qubits`` pooled features, and a linear head."""

import numbers
from typing import Optional

from pytorvane.nn import Parameter
from pytorvane.nn.linear import Linear
from pytorvane.nn.module import Module
from pytorvane.nn.pooling import AvgPool2D
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule, crx, rot, rx
from pytorvane.types import _padding_type, _size_type

__all__ = ["QPercNetModel", "build_qpercnet_vqc", "vqc_crot_cir", "vqc_rot_cir"]


def _as_int(value, name):
    # An integer argument: other numbers are truncated, anything else refused.
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Number):
        return int(value)
    raise TypeError("Argument '%.200s' has incorrect type (expected %.5s, got %.200s)"
                    % (name, "int", type(value).__name__))


def _check_ring(nq):
    # A ring pairs every wire with its successor: with one wire, with itself.
    if nq < 2:
        raise ValueError(f"the quantum MLP circuit needs at least 2 qubits, got {nq}")


def vqc_rot_cir(qm, weights, qubits):
    """A three-angle rotation on each wire of ``qubits``; position i takes
    ``weights[3i:3i+3]``."""
    for i in range(len(qubits)):
        rot(q_machine=qm, wires=qubits[i], params=weights[3 * i:3 * i + 3])


def vqc_crot_cir(qm, weights, qubits):
    """A ring of controlled RX gates: position i with its successor (the last
    with the first), angle ``weights[i]``."""
    m = len(qubits)
    for i in range(m):
        crx(q_machine=qm, wires=[qubits[i], qubits[(i + 1) % m]], params=weights[i])


class build_qpercnet_vqc(QModule):
    """The quantum MLP's circuit: [B, F] (F >= nq) to [B, nq] Pauli-Z
    expectations. Columns 0 to nq - 1 are RX-encoded, then a rotation layer and
    a controlled-RX ring, the encoding again, and a second rotation layer and
    ring; ``w`` holds the 8 * nq angles.

    Example::

        import numpy as np
        from pytorvane.qnn.qpercnet.qpercnet import build_qpercnet_vqc
        from pytorvane.tensor import QTensor

        block = build_qpercnet_vqc(3)                   # 8 * 3 angles
        z = block(QTensor(np.random.default_rng(0).uniform(-1, 1, (2, 4)).astype(np.float32)))   # [2, 3]
        z.sum().backward()
        print(z.shape)
    """

    def __init__(self, nq):
        super().__init__()
        nq = _as_int(nq, "nq")
        _check_ring(nq)
        self.qm = QEngine(nq)
        self.nq = nq
        self.w = Parameter((8 * nq,))
        self.ma = MeasureAll(obs=[{"Z" + str(i): 1.0} for i in range(nq)])

    def forward(self, x):
        n, qm, w = self.nq, self.qm, self.w
        qm.reset_states(x.shape[0])
        for i in range(n):
            rx(qm, i, x[:, i:i + 1])
        vqc_rot_cir(qm, w[0:3 * n], range(n))
        vqc_crot_cir(qm, w[3 * n:4 * n], range(n))
        for i in range(n):
            rx(qm, i, x[:, i:i + 1])
        vqc_rot_cir(qm, w[4 * n:7 * n], range(n))
        vqc_crot_cir(qm, w[7 * n:8 * n], range(n))
        return self.ma(qm)


class QPercNetModel(Module):
    """A quantum-inspired network that combines quantum circuits with pooling
    and fully connected layers to extract features from its input.

    [B, C, H, W] is average-pooled, flattened per sample; the circuit reads the
    first ``num_qubits`` features and a linear head maps its ``num_qubits``
    expectations to ``output_channels`` (so ``input_channels`` should equal
    ``num_qubits``).

    Example::

        import numpy as np
        from pytorvane.qnn.qpercnet.qpercnet import QPercNetModel
        from pytorvane.tensor import QTensor

        x = QTensor(np.random.default_rng(0).uniform(0, 1, (8, 16, 32, 32)).astype(np.float32))
        model = QPercNetModel(input_channels=4, output_channels=10, num_qubits=4, kernel=(2, 2), stride=(2, 2))
        y = model(x)  # x: [8, 16, 32, 32] -> y: [8, 10]
    """

    def __init__(self, input_channels: int, output_channels: int, num_qubits: int, kernel: _size_type,
                 stride: _size_type, padding: _padding_type = "valid", weight_initializer: Optional[callable] = None,
                 bias_initializer: Optional[callable] = None, use_bias: bool = True, dtype=None):
        super().__init__()
        input_channels = _as_int(input_channels, "input_channels")
        output_channels = _as_int(output_channels, "output_channels")
        num_qubits = _as_int(num_qubits, "num_qubits")
        _check_ring(num_qubits)
        self.ave_pool2d = AvgPool2D(kernel, stride, padding)
        self.quantum_circuit = build_qpercnet_vqc(num_qubits)
        self.linear = Linear(input_channels, output_channels, weight_initializer, bias_initializer, bool(use_bias),
                             dtype)

    def forward(self, x):
        batch = x.shape[0]
        y = self.ave_pool2d(x)
        y = y.reshape([batch, -1])
        q = self.quantum_circuit(y)
        return self.linear(q)
