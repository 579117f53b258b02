"""Patch-wise quantum convolution: every 2 x 2 patch of every channel is
RY-encoded on four wires, run through a random circuit whose rotation angles
are the layer's weights, and measured as four Pauli-Z expectations.

The structure of a random circuit is drawn on the host with numpy's legacy
generator. Without a package seed each circuit continues numpy's global
sequence, so every patch of every call gets a circuit of its own. With a seed
one private generator seeded with it draws the whole circuit, so a seeded
layer runs one fixed circuit everywhere (and leaves the global generator
alone); it then evaluates all patches and channels as the rows of one machine.
"""

import numpy as np

from pytorvane.nn import Parameter
from pytorvane.qnn.vqc import MeasureAll, QEngine, QModule, cnot, rx, ry, rz
from pytorvane.tensor import QTensor, permute, reshape, stack  # noqa: F401 (QTensor: the layer's tensor type)
from pytorvane.utils import get_random_seed

__all__ = ["QPatchConv", "select_random", "vqc_random_circuit"]

# The four pixels of a patch, row by row, onto wires 0 to 3.
_PATCH_PIXELS = ((0, 0), (0, 1), (1, 0), (1, 1))


def _sample_wires(draws, num_qubits, n_samples):
    if n_samples > num_qubits:
        raise ValueError("Cannot sample {} wires from {} wires.".format(n_samples, num_qubits))
    return list(draws.choice(num_qubits, size=n_samples, replace=False))


def select_random(num_qubits, n_samples, seed=None):
    """``n_samples`` distinct wire indices below ``num_qubits``, in draw order,
    from numpy's global generator (re-seeded with ``seed`` first when given)."""
    if n_samples > num_qubits:
        raise ValueError("Cannot sample {} wires from {} wires.".format(n_samples, num_qubits))
    if seed is not None:
        np.random.seed(seed)
    return _sample_wires(np.random, num_qubits, n_samples)


def vqc_random_circuit(qm, weights, qubits, ratio_imprimitive=0.3):
    """Apply ``weights.shape[0]`` random layers to ``qm``: each pass draws a
    uniform number; above ``ratio_imprimitive`` it applies a random rotation
    (RX, RY or RZ) on a random wire with the layer's next weight, otherwise a
    CNOT on a random ordered pair of wires (nothing with fewer than two). A
    layer ends after ``weights.shape[1]`` rotations."""
    if not 0 <= ratio_imprimitive < 1:
        # 1 or more would never draw a rotation, and a layer would never end.
        raise ValueError(f"ratio_imprimitive must lie in [0, 1), got {ratio_imprimitive!r}")
    rotations = [rx, ry, rz]
    num_qubits = len(qubits)
    shape = weights.shape
    n_layers = shape[0]
    seed = get_random_seed()
    draws = np.random if seed is None else np.random.RandomState(seed)
    for layer in range(n_layers):
        i = 0
        while i < shape[1]:
            if draws.random() > ratio_imprimitive:
                gate = draws.choice(rotations)
                wire = _sample_wires(draws, num_qubits, 1)[0]
                gate(qm, qubits[wire], weights[layer, i])
                i += 1
            elif num_qubits > 1:
                pair = _sample_wires(draws, num_qubits, 2)
                cnot(qm, [qubits[pair[0]], qubits[pair[1]]])


class QPatchConv(QModule):
    """A quantum convolution with a fixed 2 x 2 kernel: [B, C, H, W] to
    [B * C, 4, n_h, n_w], n_h = len(range(0, H - 1, strides[0])) patch rows
    (n_w likewise); row b * C + c holds channel c of sample b, and output
    channel q the Pauli-Z expectation of wire q.

    :param num_qlayers: random layers (rows of ``weights``)
    :param num_random_gates: rotations per layer (columns of ``weights``)
    :param strides: (row step, column step) of the patch window
    :param dtype: dtype of the weights (None: the default dtype)

    Example::

        import numpy as np
        from pytorvane.qnn.quan.qpatchconv import QPatchConv
        from pytorvane.tensor import QTensor

        layer = QPatchConv(num_qlayers=2, num_random_gates=3, strides=(2, 2))   # weights [2, 3]
        x = QTensor(np.random.default_rng(0).uniform(0, np.pi, (2, 1, 4, 4)).astype(np.float32))
        y = layer(x)                                    # [2, 4, 2, 2]: <Z_q> of every 2 x 2 patch
        y.sum().backward()
        print(y.shape, layer.weights.grad.shape)
    """

    def __init__(self, num_qlayers, num_random_gates, strides, dtype=None):
        super().__init__()
        self.n_layers = num_qlayers
        self.num_gates = num_random_gates
        self.strides = strides
        self.n_qubits = 4
        self.qm = QEngine(self.n_qubits)
        obs = [{"Z" + str(i): 1.0} for i in range(self.n_qubits)]
        self.ma = MeasureAll(obs=obs)
        self.weights = Parameter((self.n_layers, self.num_gates), dtype=dtype)

    def forward(self, x):
        assert x.ndim == 4
        height, width = x.shape[2], x.shape[3]
        if height < 2 or width < 2:
            raise ValueError(f"QPatchConv needs images of at least 2 x 2 pixels, got {height} x {width}")
        row_starts = range(0, height - 1, self.strides[0])
        col_starts = range(0, width - 1, self.strides[1])
        if get_random_seed() is None:
            return self._forward_per_patch(x, row_starts, col_starts)
        return self._forward_batched(x, row_starts, col_starts)

    def _forward_per_patch(self, x, row_starts, col_starts):
        """One machine run per patch and channel, each with a circuit drawn for it."""
        batch, channels = x.shape[0], x.shape[1]
        qm, qubits = self.qm, range(self.n_qubits)
        all_expval = []
        for hi in row_starts:
            for wi in col_starts:
                for ci in range(channels):
                    qm.reset_states(batch)
                    patch_input = x[:, ci:ci + 1, hi:hi + 2, wi:wi + 2]
                    for wire, (r, c) in zip(qubits, _PATCH_PIXELS):
                        ry(qm, wire, patch_input[:, :, r, c])
                    vqc_random_circuit(qm, self.weights, qubits)
                    all_expval.append(self.ma(qm))
        # [B, 4, (ih, iw, ci)] -> [B, C, 4, ih, iw]: a channel's map stays in one row.
        cc = reshape(stack(all_expval, 2), [batch, self.n_qubits, len(row_starts), len(col_starts), channels])
        return reshape(permute(cc, [0, 4, 1, 2, 3]),
                       [batch * channels, self.n_qubits, len(row_starts), len(col_starts)])

    def _forward_batched(self, x, row_starts, col_starts):
        """Every patch and channel as a row of one machine, rows in (b, c, ih,
        iw) order: one circuit, drawn once, for all of them."""
        batch, channels = x.shape[0], x.shape[1]
        n_h, n_w = len(row_starts), len(col_starts)
        sh, sw = self.strides
        rows = batch * channels * n_h * n_w
        qm = self.qm
        qm.reset_states(rows)
        for wire, (r, c) in enumerate(_PATCH_PIXELS):
            pixels = x[:, :, r:r + sh * (n_h - 1) + 1:sh, c:c + sw * (n_w - 1) + 1:sw]
            ry(qm, wire, reshape(pixels, [rows, 1]))
        vqc_random_circuit(qm, self.weights, range(self.n_qubits))
        expvals = reshape(self.ma(qm), [batch * channels, n_h, n_w, self.n_qubits])
        return permute(expvals, [0, 3, 1, 2])
