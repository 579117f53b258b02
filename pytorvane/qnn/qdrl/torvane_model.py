"""quantum data reuploading"""

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd import Function
from pytorvane.nn.module import Module
from pytorvane.nn.parameter import Parameter
from pytorvane.qnn.utils.utils import _to_numpy_maybe_b16
from pytorvane.tensor.tensor import to_tensor

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

__all__ = ["vmodel"]


class vmodel(Module):
    """vmodel

    One qubit that re-uploads the first three features of every input row
    as RZ-RY-RZ, each upload followed by a trainable RZ-RY-RZ block
    (``num_layers`` blocks, three weights each), and returns the two outcome
    probabilities of the qubit per row: output shape [B, 2]. Each row runs as
    its own program on the SDK's CPU simulator. The weights train by one-sided
    finite differences of step ``q_delta``, averaged over the batch; the input
    receives no gradient. ``shots`` is accepted and has no effect (the
    probabilities are exact).

    Example::

        import numpy as np
        from pytorvane.qnn.qdrl.torvane_model import vmodel
        from pytorvane.tensor import QTensor

        layer = vmodel(shots=1000, num_layers=2)        # six trainable angles
        probs = layer(QTensor(np.array([[0.1, 0.2, 0.3], [0.5, -0.4, 1.0]])))   # [2, 2]
        probs[:, 0].sum().backward()                    # finite-difference gradients of layer.params
        print(probs.to_numpy(), layer.params.grad.shape)
    """

    def __init__(self, shots, num_layers=3, q_delta=0.0001):
        import pybelmora3.core as bm  # the SDK is needed only once a layer is made

        super().__init__()
        self.delta = q_delta
        self.num_layers = num_layers
        self.machine = bm.CPUQVM()
        self.n_qubits = [0]
        self.params = Parameter([num_layers * 3])
        self.last = []

    def forward(self, x):
        """forward function"""
        return global_backend.qdrl_forward(self, x)


def qdrl_forward_v2(self, x):
    x_data, w_data = qdrlFun.preprocess(x, self.params)
    return to_tensor(qdrlFun.apply(x_data, w_data, self))


def _row_probabilities(machine, prog, qubits):
    machine.run(prog, shots=1)
    return list(machine.result().get_prob_dict(qubits).values())


class qdrlFun(Function):
    """Forward: one program per row, its two outcome probabilities. Backward:
    the finite-difference weight gradient; none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        # A fresh list per forward: the autograd context keeps this forward's
        # baselines even when the layer runs again before this backward.
        qlayer.last = []
        rows = _to_numpy_maybe_b16(x)
        weights = _to_numpy_maybe_b16(w)
        out = np.zeros((rows.shape[0], 2), dtype=np.float64)
        for i in range(rows.shape[0]):
            probs = _row_probabilities(qlayer.machine, build_circult(weights, rows[i], qlayer.n_qubits),
                                       qlayer.n_qubits)
            out[i] = probs
            qlayer.last.extend(probs)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        ctx.last = qlayer.last
        return CoreTensor(out, x.device, x.dtype)

    @staticmethod
    def backward(ctx, cgrad_output):
        gradient = cgrad_output.cpu_raii()
        x, w = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad = get_grad(gradient, x, w, build_circult, qlayer.delta, qlayer.machine, qlayer.n_qubits, ctx.last)
        return None, grad, None


def get_grad(g: CoreTensor, x: CoreTensor, params: CoreTensor, forward_circult, delta, machine, nqubits, last):
    """get_grad

    gradient[i] = (1/B) * sum over rows b and outcomes m of
    g[b, m] * (P_m(row b; params + delta * e_i) - last[2 b + m]) / delta,
    ``last`` holding the unshifted probabilities row by row.
    """
    g = _to_numpy_maybe_b16(g)
    rows = _to_numpy_maybe_b16(x)
    batch = rows.shape[0]
    base = _to_numpy_maybe_b16(params).reshape(-1)
    grad = np.zeros(base.size, dtype=np.float64)
    for i in range(base.size):
        k = 0
        shifted = base.copy()
        shifted[i] = shifted[i] + delta
        shifted = CoreTensor(shifted)
        for b in range(batch):
            p = _row_probabilities(machine, forward_circult(shifted, rows[b], nqubits), nqubits)
            for m in range(len(p)):
                grad[i] += g[b, m] * (p[m] - last[k]) / delta
                k += 1
        grad[i] /= batch
    return CoreTensor(grad)


def _reuploading_circuit(bm, x, w, q):
    """RZ(x0) RY(x1) RZ(x2), then RZ(w[3k]) RY(w[3k+1]) RZ(w[3k+2]), for each
    block k of three weights, all on qubit ``q``."""
    x0, x1, x2 = x[0], x[1], x[2]
    circuit = bm.QWeave()
    for k in range(len(w) // 3):
        circuit << bm.RZ(q, x0)
        circuit << bm.RY(q, x1)
        circuit << bm.RZ(q, x2)
        circuit << bm.RZ(q, w[3 * k])
        circuit << bm.RY(q, w[3 * k + 1])
        circuit << bm.RZ(q, w[3 * k + 2])
    return circuit


def build_circult(param, x, n_qubits):
    """build_circult"""
    import pybelmora3.core as bm

    w = np.array(param).squeeze()
    x = np.array(x).squeeze()
    prog = bm.QProg()
    prog << _reuploading_circuit(bm, np.atleast_1d(x), np.atleast_1d(w), n_qubits[0])
    return prog


def qdrl_circuit(input, weights, qlist, clist, machine):
    """qdrl_circuit"""
    import pybelmora3.core as bm

    prog = bm.QProg()
    prog << _reuploading_circuit(bm, np.atleast_1d(input.squeeze()), np.atleast_1d(weights.squeeze()), qlist[0])
    return _row_probabilities(machine, prog, qlist)
