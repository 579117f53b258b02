"""Quantum autoencoder layer on the SDK v3 (``pybelmora3``).

The register is one auxiliary qubit, ``n_trash_qubits`` reference qubits and
the training qubits. Every input row is encoded on the training qubits, which
then pass three layers of trainable rotations; a SWAP test between the
reference qubits and the trash qubits (the first training qubits) is read on
the auxiliary qubit. The output is the fraction of 100 shots in which the
auxiliary qubit reads 0. The weights are trained by a shift rule on that
fraction; the input receives no gradient.

The SDK is imported by the layer's constructor and by the circuit builders,
so the module loads without it.
"""

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd import Function
from pytorvane.nn.module import Module, Parameter
from pytorvane.tensor.tensor import QTensor, to_tensor  # noqa: F401  (QTensor: the layer's input type)
from pytorvane.utils._args import as_float, as_int, check_exact

__all__ = ["QAElayer", "forward_v2", "qaeFun", "_common_forward", "paramterized_quautum_circuits",
           "SWAP_CIRCUITS", "_grad"]

torvane_core = _core.torvane
torvane_ad = torvane_core.autograd
CoreTensor = _core.Tensor

_SHOTS = 100
_HALF_PI = np.pi / 2


class QAElayer(Module):
    """Quantum autoencoder layer: one SDK-v3 program of 100 shots per input row.

    Args:
        trash_qubits_number: trash (and reference) qubits.
        total_qubits_number: qubits of the register (one auxiliary qubit,
            the reference qubits, the training qubits).
        machine: simulator name; only "cpu" (the SDK's CPU simulation).

    The input has shape [B, F] with F >= total_qubits_number: training qubit k
    reads feature k. The output has shape [B, 1]: per row the fraction of
    shots in which the SWAP test's auxiliary qubit reads 0. The weights
    (3 t (t + 1) for t training qubits) start from the normal initializer.

    Example::

        import numpy as np
        from pytorvane.tensor import QTensor
        from pytorvane.qnn.qae.qae import QAElayer

        layer = QAElayer(trash_qubits_number=2, total_qubits_number=7, machine="cpu")
        x = QTensor(np.random.random([1, 8]))
        print(layer(x))  # shape [1, 1]
    """

    def __init__(self, trash_qubits_number: int = 2, total_qubits_number: int = 7, machine: str = "cpu"):
        trash_qubits_number = as_int(trash_qubits_number, "trash_qubits_number")
        total_qubits_number = as_int(total_qubits_number, "total_qubits_number")
        check_exact(machine, str, "machine")
        super().__init__()
        import pybelmora3.core as bm3  # the SDK is optional: loaded on use, not with the module

        self.machine = machine
        if machine != "cpu":
            raise ValueError("machine only tested on cpu simulation")
        self.machine = bm3.CPUQVM()
        self.qlist = list(range(total_qubits_number))
        self.clist = [0]
        self.history_prob = []
        self.n_qubits = total_qubits_number
        self.n_aux_qubits = 1
        self.n_trash_qubits = trash_qubits_number
        training_qubits_size = self.n_qubits - self.n_aux_qubits - self.n_trash_qubits
        weight_shapes = {
            "params_rot_begin": training_qubits_size * 3,
            "params_crot": training_qubits_size * (training_qubits_size - 1) * 3,
            "params_rot_end": training_qubits_size * 3,
        }
        self.weights = Parameter([sum(weight_shapes.values())])

    def forward(self, x):
        return global_backend.qae_forward(self, x)


def forward_v2(self, x):
    """Entry of the backend's ``qae_forward`` hook: the layer applied to ``x``."""
    x1, w1 = qaeFun.preprocess(x, self.weights)
    return to_tensor(qaeFun.apply(x1, w1, self))


class qaeFun(Function):  # noqa: N801  (the public name)
    """The autoencoder's sampled outputs; weight gradient by the shift rule, none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        values = _common_forward(qlayer, x, w)
        out = CoreTensor(values, x.device, x.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return out

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = _grad(grad_output, paramterized_quautum_circuits, x_data, w_data, qlayer.machine, qlayer.qlist,
                       qlayer.clist, qlayer.n_qubits, qlayer.n_aux_qubits, qlayer.n_trash_qubits)
        return None, grad_w, None


def _prob_zero(machine, prog):
    """Fraction of 100 shots of ``prog`` whose measured outcome is "0"."""
    machine.run(prog, shots=_SHOTS)
    return machine.result().get_counts().get("0", 0) / _SHOTS


def _common_forward(self, x, w):
    """The layer's value for every row of ``x``, as a float64 array [B, 1]."""
    self.history_prob = []
    batch = x.shape[0]
    values = np.zeros([batch, 1])
    args = (self.qlist, self.clist, self.n_qubits, self.n_aux_qubits, self.n_trash_qubits)
    if batch == 1:
        values[0, 0] = _prob_zero(self.machine, paramterized_quautum_circuits(x, w, *args))
    else:
        for b in range(batch):
            row = torvane_ad.select_ndim(x, [str(b), ":"], False)
            values[b, 0] = _prob_zero(self.machine, paramterized_quautum_circuits(row, w, *args))
    return values


def _rotation_block(bm3, qubit, param, offset):
    """RZ(param[s + 2]), RY(param[s + 1]), RZ(param[s]) on ``qubit``, in that order."""
    circuit = bm3.QWeave()
    circuit << bm3.RZ(qubit, param[offset + 2]) << bm3.RY(qubit, param[offset + 1]) << bm3.RZ(qubit, param[offset])
    return circuit


def paramterized_quautum_circuits(input, param, qubits, clist, n_qubits: int = 7, n_aux_qubits=1,  # noqa: A002
                                  n_trash_qubits: int = 2):
    """The autoencoder program of one input row: RX(input[k]) on every training
    qubit k, a rotation layer, controlled rotations for every ordered pair of
    training qubits, a second rotation layer, the SWAP test and the
    measurement of the auxiliary qubits into ``clist``."""
    import pybelmora3.core as bm3  # the SDK is optional: loaded on use, not with the module

    n_qubits = as_int(n_qubits, "n_qubits")
    n_trash_qubits = as_int(n_trash_qubits, "n_trash_qubits")
    x = np.array(input).squeeze()
    param = np.array(param).squeeze()
    first = n_aux_qubits + n_trash_qubits
    training = range(first, n_qubits)
    t = n_qubits - n_trash_qubits - n_aux_qubits
    params_rot_begin = 0
    params_crot = t * 3
    params_rot_end = t * 3 + t * (t - 1) * 3

    circuit = bm3.QWeave()
    for k in training:
        circuit << bm3.RX(qubits[k], x[k])
    for k in training:
        circuit << _rotation_block(bm3, qubits[k], param, params_rot_begin)
        params_rot_begin += 3
    for k in training:
        for j in training:
            if j == k:
                continue
            circuit << _rotation_block(bm3, qubits[j], param, params_crot).control([qubits[k]])
            params_crot += 3
    for k in training:
        circuit << _rotation_block(bm3, qubits[k], param, params_rot_end)
        params_rot_end += 3
    circuit << SWAP_CIRCUITS(x, param, qubits, n_qubits, n_aux_qubits, n_trash_qubits)

    prog = bm3.QProg()
    prog << circuit
    for m in range(n_aux_qubits):
        prog << bm3.measure(qubits[m], clist[m])
    return prog


def SWAP_CIRCUITS(input, param, qubits, n_qubits: int = 7, n_aux_qubits=1, n_trash_qubits: int = 2):  # noqa: N802,A002
    """SWAP test of the reference qubits against the trash qubits: H on the
    auxiliary qubits, reference qubit a + i swapped with qubit 2 r - i under
    the control of the auxiliary qubit (register position 0), H again.
    ``input``, ``param`` and ``n_qubits`` take no part."""
    import pybelmora3.core as bm3  # the SDK is optional: loaded on use, not with the module

    as_int(n_qubits, "n_qubits")
    n_trash_qubits = as_int(n_trash_qubits, "n_trash_qubits")
    circuit = bm3.QWeave()
    for i in range(n_aux_qubits):
        circuit << bm3.H(qubits[i])
    for i in range(n_trash_qubits):
        swap = bm3.QWeave()
        swap << bm3.SWAP(qubits[n_aux_qubits + i], qubits[2 * n_trash_qubits - i])
        circuit << swap.control([qubits[0]])
    for i in range(n_aux_qubits):
        circuit << bm3.H(qubits[i])
    return circuit


def _grad(g, ForwardFunc, x, weights, machine, qlists, clists, n_qubits, n_aux_qubits, n_trash_qubits,  # noqa: N803
          delta: float = _HALF_PI):
    """Weight gradient from the sampled probability P_b of reading "0" on row b:
    grad[i] = (1/B) sum_b g[b] (P_b(w + delta e_i) - P_b(w - delta e_i)) / (2 delta).

    Every evaluation builds its program with ``ForwardFunc`` and runs it for
    100 shots on ``machine``; the weights given are never changed."""
    delta = as_float(delta, "delta")
    batch = x.shape[0]
    g = np.array(g).reshape(batch)
    num_para = 1
    for s in weights.shape:
        num_para *= s
    w = np.array(weights)
    grad = np.zeros_like(w)
    flat_grad, flat_w = grad.reshape(-1), w.reshape(-1)
    denominator = 2.0 * delta
    rows = [torvane_ad.select_ndim(x, [str(b), ":"], False) for b in range(batch)] if num_para else []
    for i in range(num_para):
        for b, row in enumerate(rows):
            prob = {}
            for sign in (1, -1):
                w_shift = w.copy()
                w_shift.reshape(-1)[i] = flat_w[i] + sign * delta
                prog = ForwardFunc(row, CoreTensor(w_shift), qlists, clists, n_qubits, n_aux_qubits,
                                   n_trash_qubits)
                prob[sign] = _prob_zero(machine, prog)
            flat_grad[i] += g[b] * (prob[1] - prob[-1]) / denominator
        if batch:
            flat_grad[i] /= batch
    return CoreTensor(grad)
