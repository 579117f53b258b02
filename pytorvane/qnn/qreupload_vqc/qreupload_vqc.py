"""The one-qubit data re-uploading classifier ``QDRL``.

Importing the module selects matplotlib's TkAgg backend where it can (where
it cannot, as on a headless machine, it says so and goes on) and seeds
numpy's global generator with 42.
"""

import matplotlib
import matplotlib.pyplot as plt  # noqa: F401 (loaded for plotting the classifier's results)
import numpy as np

from pytorvane.nn import Parameter
from pytorvane.nn.linear import Linear
from pytorvane.qnn.vqc import Probability, QEngine, QModule, ry, rz

try:
    matplotlib.use("TkAgg")
except Exception:
    print("Can not use matplot TkAgg")

np.random.seed(42)

__all__ = ["QDRL"]


class QDRL(QModule):
    """A data re-uploading classifier on one qubit: the three features of a
    sample are uploaded three times (RZ, RY, RZ), each upload followed by three
    trainable rotations (RZ, RY, RZ of ``w``); the two basis-state
    probabilities go through a ``Linear(2, 2)`` head. [batch, 3] -> [batch, 2].

    :param nq: the number of measured wires; the model has one wire, so only 1.

    Example::

        import numpy as np
        from pytorvane.qnn.qreupload_vqc.qreupload_vqc import QDRL
        from pytorvane.tensor import QTensor

        model = QDRL(1)
        x = QTensor(np.random.default_rng(0).uniform(-1, 1, (4, 3)).astype(np.float32))
        y = model(x)                                    # [4, 2]
        y.sum().backward()
        print(y.shape)
    """

    def __init__(self, nq):
        super().__init__()
        if nq != 1:
            # The machine has one wire and the head reads two probabilities.
            raise ValueError(f"QDRL is a one-qubit model: nq must be 1, got {nq!r}")
        self.qm = QEngine(1)
        self.nq = nq
        self.w = Parameter((9,))
        self.ma = Probability(wires=range(nq))
        self.fc2 = Linear(2, 2)

    def forward(self, x):
        qm, w = self.qm, self.w
        qm.reset_states(x.shape[0])
        for block in range(3):
            rz(qm, 0, x[:, 0:1])
            ry(qm, 0, x[:, 1:2])
            rz(qm, 0, x[:, 2:3])
            rz(qm, 0, w[3 * block])
            ry(qm, 0, w[3 * block + 1])
            rz(qm, 0, w[3 * block + 2])
        quantum_output = self.ma(qm)
        return self.fc2(quantum_output)
