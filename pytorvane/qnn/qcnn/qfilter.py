"""The quantum convolution layer ``QFilter``: every window of every input
channel is angle-encoded on ``quantum_number`` qubits, entangled by a CNOT
ring and rotated by one trainable RY per qubit; the output is <Z0 Z1 Z2 Z3>
summed over the input channels. Weight gradients come from the parameter-shift
rule.

The circuits of one call differ only in their angles, so the kernels evaluate
all of them (every sample, channel pair, window and shift) as the rows of one
whole-circuit run; ``qcnn_circuit`` is the same circuit on the SDK v3, one
window per call.
"""

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.dtype import kcomplex128
from pytorvane.native.autograd import Function
from pytorvane.nn import Module, Parameter
from pytorvane.qnn.qcnn.conv_kernels import im2col_array
from pytorvane.qnn.utils.utils import _validate_torvane_grad
from pytorvane.qnn.vqc import CNOT, RY, RZ, QEngine
from pytorvane.qnn.vqc.common.utils import circuit_steps, run_circuit_steps
from pytorvane.tensor import QTensor, to_tensor
from pytorvane.utils.initializer import normal

__all__ = ["QFilter", "qcnnFun", "qcnn_forward_v2", "encode_cir", "entangle_cir", "param_cir", "qcnn_circuit"]

_torvane = _core.torvane
CoreTensor = _core.Tensor

# Rows of one whole-circuit run are cut into blocks of about this many amplitudes.
_BLOCK_AMPLITUDES = 1 << 22


class qcnnFun(Function):
    """QFilter's differentiable run: the output from ``_q_conv``, the weight
    gradient from ``_q_conv_grad``; none for the input."""

    @staticmethod
    def forward(ctx, x, w, qlayer):
        if qlayer.backend != _torvane.DEV_CPU:
            raise ValueError("qfilter() only support cpu.")
        if x.device != _torvane.DEV_CPU:
            raise ValueError("qfilter() input only support cpu.")
        batch_exp = _q_conv(x, w, qlayer.stride, qlayer._padding, qlayer.machine, qlayer.qlist)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        return batch_exp

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        grad_w = _q_conv_grad(grad_output, x_data, w_data, qlayer.stride, qlayer._padding, qlayer.machine,
                              qlayer.qlist)
        return None, grad_w, None


class QFilter(Module):
    """Quantum convolution of ``input_channels`` to ``output_channels`` on
    square windows of side int(sqrt(quantum_number)); weights of shape
    (output_channels, input_channels, quantum_number, 1), no bias."""

    def __init__(self, input_channels, output_channels, quantum_number, stride=(1, 1), padding=(0, 0),
                 kernel_initializer=normal, machine="cpu", dtype=None, name=""):
        if type(machine) is not str:
            raise TypeError(f"machine should be a str, got {type(machine).__name__}")
        import pybelmora3.core as bm  # the SDK loads only with a layer

        super().__init__()
        self.name = name
        self.backend = DEV_CPU
        self.stride = stride
        self._padding = padding
        self.weights = Parameter(shape=(output_channels, input_channels, quantum_number, 1),
                                 initializer=kernel_initializer, device=DEV_CPU, dtype=dtype)
        if machine not in ("cpu", "CPU"):
            raise ValueError("machine only tested on cpu simulation")
        # The CNOT ring needs two distinct qubits to pair.
        if quantum_number < 2:
            raise ValueError(f"QFilter needs quantum_number of at least 2, got {quantum_number}")
        self.machine = bm.CPUQVM()
        self.qlist = range(quantum_number)

    def forward(self, x):
        return global_backend.qcnn_forward(self, x)


def qcnn_forward_v2(self, x):
    x1, w1 = qcnnFun.preprocess(x, self.weights)
    output = qcnnFun.apply(x1, w1, self)
    return to_tensor(output)


# ---- the window circuit on the SDK ----


def encode_cir(qlist, pixels):
    """RY(arctan x) then RZ(arctan x^2) on qubit j for pixel j."""
    import pybelmora3.core as bm  # the SDK loads only when used

    circuit = bm.QWeave()
    for j, x in enumerate(pixels):
        circuit << bm.RY(qlist[j], np.arctan(x))
        circuit << bm.RZ(qlist[j], np.arctan(x * x))
    return circuit


def entangle_cir(qlist):
    """CNOT(q_i, q_{i+1}) round the ring, the last onto the first."""
    import pybelmora3.core as bm  # the SDK loads only when used

    k = len(qlist)
    circuit = bm.QWeave()
    for i in range(k):
        t = i + 1
        if t == k:
            t = 0
        circuit << bm.CNOT(qlist[i], qlist[t])
    return circuit


def param_cir(qlist, params):
    """RY(params[i][0]) on qubit i."""
    import pybelmora3.core as bm  # the SDK loads only when used

    circuit = bm.QWeave()
    for i in range(len(qlist)):
        circuit << bm.RY(qlist[i], params[i][0])
    return circuit


def qcnn_circuit(pixels, params, machine, qlist):
    """<Z0 Z1 Z2 Z3> of one window's circuit on the SDK."""
    import pybelmora3.core as bm  # the SDK loads only when used
    from pybelmora3.hamiltonian import PauliOperator

    circuit = bm.QWeave()
    circuit << encode_cir(qlist, pixels)
    circuit << entangle_cir(qlist)
    circuit << param_cir(qlist, params)
    prog = bm.QProg()
    prog << circuit
    operator = PauliOperator({" ".join("Z" + str(i) for i in range(4)): 1})
    try:
        return bm.expval_pauli_operator(prog, operator)
    except Exception:  # noqa: BLE001 (the machine's own evaluator is the fall-back)
        return machine.expval_pauli_operator(prog, operator)


# ---- the convolution kernels ----


def _patches(x, w, stride, padding):
    """(patch rows [N, C, P, KH*KW], OH, OW) for the input array x and weights w."""
    KH = int(w.shape[2] ** 0.5)
    col = im2col_array(x, (KH, KH), stride, padding, to_matrix=False)
    N, C, KH, KW, OH, OW = col.shape
    return col.transpose((0, 1, 4, 5, 2, 3)).reshape(N, C, OH * OW, KH * KW), OH, OW


def _window_values(pixels, angles, n_qubits):
    """<Z0 Z1 Z2 Z3> of the window circuit for every row of ``pixels``
    [R, KH*KW] and ``angles`` [R, K], as rows of whole-circuit runs on a
    register of max(K, 4) qubits (qubits the circuit never touches stay |0>)."""
    rows, n_pixels = pixels.shape
    n_wires = max(n_qubits, 4)
    theta, phi = np.arctan(pixels), np.arctan(pixels * pixels)
    index = np.arange(2 ** n_wires)
    parity = sum((index >> (n_wires - 1 - q)) & 1 for q in range(4))
    sign = 1.0 - 2.0 * (parity % 2)
    out = np.empty(rows)
    block = max(1, _BLOCK_AMPLITUDES >> n_wires)
    for start in range(0, rows, block):
        part = slice(start, min(rows, start + block))
        size = part.stop - part.start
        gates = []
        for j in range(n_pixels):
            gates.append((RY(wires=j), QTensor(np.ascontiguousarray(theta[part, j:j + 1]))))
            gates.append((RZ(wires=j), QTensor(np.ascontiguousarray(phi[part, j:j + 1]))))
        gates += [(CNOT(wires=[i, (i + 1) % n_qubits]), None) for i in range(n_qubits)]
        gates += [(RY(wires=i), QTensor(np.ascontiguousarray(angles[part, i:i + 1]))) for i in range(n_qubits)]
        machine = QEngine(n_wires, dtype=kcomplex128)
        machine.reset_states(size)
        states = run_circuit_steps(machine.states, circuit_steps(gates, machine.states))
        amplitudes = states.to_numpy().reshape(size, -1)
        out[part] = (amplitudes.real ** 2 + amplitudes.imag ** 2) @ sign
    return out


def _q_conv(x, w, stride, padding, machine, qlist):
    """output[n, co, y, x] = sum over c of the window value of (n, c, y, x) under w[co, c]."""
    w_array = _validate_torvane_grad(w).astype(np.float64)
    x_array = _validate_torvane_grad(x)
    Cout, _, K, _ = w_array.shape
    patches, OH, OW = _patches(x_array, w_array, stride, padding)
    N, C, P, n_pixels = patches.shape
    # rows ordered (n, co, c, p)
    pixels = np.broadcast_to(patches[:, None], (N, Cout, C, P, n_pixels)).reshape(-1, n_pixels)
    angles = np.broadcast_to(w_array[None, :, :, None, :, 0], (N, Cout, C, P, K)).reshape(-1, K)
    values = _window_values(pixels.astype(np.float64), angles, len(qlist)).reshape(N, Cout, C, OH, OW)
    return CoreTensor(np.ascontiguousarray(values.sum(axis=2)), _torvane.DEV_CPU, w.dtype)


def _q_conv_grad(g, x, w, stride, padding, machine, qlist, delta=np.pi / 2):
    """The weight gradient sum_n sum_p g[n, co, p] (f(theta + delta e_i) - f(theta - delta e_i)) / 2."""
    w_array = _validate_torvane_grad(w).astype(np.float64)
    x_array = _validate_torvane_grad(x)
    g_array = _validate_torvane_grad(g).astype(np.float64)
    Cout, _, K, _ = w_array.shape
    patches, OH, OW = _patches(x_array, w_array, stride, padding)
    N, C, P, n_pixels = patches.shape
    g_array = g_array.reshape(N, Cout, P)
    # rows ordered (n, co, c, p, i, sign): the window of (n, c, p), w[co, c] shifted by +-delta in row i
    shifts = np.zeros((K, 2, K))
    shifts[np.arange(K), 0, np.arange(K)] = delta
    shifts[np.arange(K), 1, np.arange(K)] = -delta
    pixels = np.broadcast_to(patches[:, None, :, :, None, None], (N, Cout, C, P, K, 2, n_pixels))
    angles = w_array[None, :, :, None, None, None, :, 0] + shifts[None, None, None, None]
    angles = np.broadcast_to(angles, (N, Cout, C, P, K, 2, K))
    values = _window_values(pixels.reshape(-1, n_pixels).astype(np.float64), angles.reshape(-1, K),
                            len(qlist)).reshape(N, Cout, C, P, K, 2)
    derivative = (values[..., 0] - values[..., 1]) / 2
    grad = np.einsum("nop,nocpi->oci", g_array, derivative)[..., None]
    return CoreTensor(np.ascontiguousarray(grad.astype(w_array.dtype)), _torvane.DEV_CPU, w.dtype)
