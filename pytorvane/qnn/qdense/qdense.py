"""The quantum dense layer: a fixed circuit per input row on the SDK v3, its
outputs the Pauli-Z expectations of the first qubits."""

import os

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd import Function
from pytorvane.nn.module import Module
from pytorvane.qnn.utils.utils import _to_numpy_maybe_b16
from pytorvane.tensor.tensor import to_tensor
from pytorvane.utils._args import check_exact

CoreTensor = _core.Tensor

__all__ = ["QDense"]


class QDense(Module):
    """Linear module. Inputs to the linear module are of shape (input_channels, output_channels)

    A quantum linear layer without weights. Every row of a [B, input_channels]
    input drives a circuit on input_channels qubits: each qubit starts in
    (|0> - |1>)/sqrt(2), then for every feature j in turn RY(j, x_j) and a
    CNOT from qubit j to qubit (j + output_channels) mod input_channels.
    Output k of the row is the expectation of Z on qubit k, for k below
    output_channels. The input gradient is a one-sided finite difference per
    feature.

    :param input_channels: Number of input channels
    :param output_channels: Number of output channels
    :param machine: cpu simulation
    :return: a quantum linear layer

    Example::

        from pytorvane.qnn.qdense import QDense
        from pytorvane.tensor import QTensor

        x = QTensor([[1, 2, 3, 4, 5, 6], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
                     [1, 2, 3, 4, 5, 6], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]], requires_grad=True)
        layer = QDense(6, 2)
        y = layer(x)
        y.backward()
        print(x.grad)
    """

    def __init__(self, input_channels, output_channels, machine: str = "cpu"):
        check_exact(machine, str, "machine")
        import pybelmora3  # the SDK's simulator serves every row of the layer

        super().__init__()
        self.machine = machine
        if machine != "cpu" and machine != "CPU":
            raise ValueError("machine only tested on cpu simulation")
        self.machine = pybelmora3.core.CPUQVM()
        self.input_channel = input_channels
        self.quantum_number = input_channels
        self.out_dim = output_channels
        self.qlist = range(input_channels)
        self.history_expectation = []

    def forward(self, x):
        return global_backend.qdense_forward(self, x)


def qdense_forward_v2(self, x):
    x_data = qdenseFun.preprocess(x)
    return to_tensor(qdenseFun.apply(x_data, self))


class qdenseFun(Function):
    """Forward: the Z expectations of every row's circuit. Backward: the
    finite-difference input gradient."""

    @staticmethod
    def forward(ctx, x, qlayer):
        batch_measure = _q_linear(x, qlayer.quantum_number, qlayer.qlist, qlayer.machine, qlayer.out_dim)
        y = CoreTensor(batch_measure, x.device, x.dtype)
        ctx.save_for_backward(x)
        ctx.qlayer = qlayer
        ctx.batch_measure = batch_measure
        return y

    @staticmethod
    def backward(ctx, cgrad_output):
        grad_output = cgrad_output.cpu_raii()
        (x_data,) = ctx.saved_tensors
        qlayer = ctx.qlayer
        data = ctx.batch_measure
        grad_x = _q_linear_grad(grad_output, x_data, qlayer.quantum_number, qlayer.qlist, qlayer.machine,
                                qlayer.out_dim, data)
        return grad_x, None


def expval(machine, prog, pauli_str_dict, shots=1000, noise_model=None):
    """The SDK-v3 expectation of ``pytorvane.qnn.bm3.measure``, imported on
    first use: the module loads without the SDK."""
    from ..bm3.measure import expval as sdk_expval

    return sdk_expval(machine, prog, pauli_str_dict, shots, noise_model)


def qdense_circuit(inputs, qnum, qlist, machine, out_dim):
    """The expectations of Z0 .. Z(out_dim - 1) after the row's circuit."""
    import pybelmora3.core as bm

    circuit = bm.QWeave()
    for idx in range(qnum):
        circuit << bm.X(qlist[idx])
    for idx in range(qnum):
        circuit << bm.H(qlist[idx])
    j = 0
    for a in inputs:
        circuit << bm.RY(qlist[j % qnum], a)
        circuit << bm.CNOT(qlist[j % qnum], qlist[(j + out_dim) % qnum])
        j += 1
    prog = bm.QProg()
    prog << circuit
    return [expval(machine, prog, {"Z" + str(k): 1}) for k in range(out_dim)]


def _convert_tensor_to_numpy(inputs):
    """The host array of a core tensor (copied off its device, bfloat16 read
    as float32); any other value unchanged."""
    if not isinstance(inputs, CoreTensor):
        return inputs
    return _to_numpy_maybe_b16(inputs)


def _q_linear(inputs, qnum, qlist, machine, out_dim):
    """The [B, out_dim] float64 outputs of the rows of ``inputs`` ([B, qnum])."""
    inputs = _convert_tensor_to_numpy(inputs)
    if inputs is None:
        raise os.error("plese check the input data")
    batch, features = inputs.shape
    if features != qnum:
        raise ValueError("Input feature dim and input channels not same.")
    out = np.empty((batch, out_dim), dtype=np.float64)
    for i in range(batch):
        out[i] = qdense_circuit(inputs[i], qnum, qlist, machine, out_dim)
    return out


def _q_linear_grad(g, inputs, qnum, qlist, machine, out_dim, history_expectation, delta=1e-4):
    """The input gradient: grad[j, i] = sum_k g[j, k] * (E_k(x_j + delta e_i) - E_k(x_j)) / delta,
    E_k the outputs of one row, each shifted row evaluated on its own.
    ``history_expectation`` is not read."""
    dtype, device = inputs.dtype, inputs.device
    base = _q_linear(inputs, qnum, qlist, machine, out_dim)
    rows = _convert_tensor_to_numpy(inputs)
    g = np.asarray(_convert_tensor_to_numpy(g), dtype=np.float64).reshape(base.shape)
    grad = np.zeros(rows.shape, dtype=rows.dtype)
    for j in range(rows.shape[0]):
        for i in range(rows.shape[1]):
            shifted = rows[j].copy()
            shifted[i] += delta  # in the input's element type
            quotients = (np.asarray(qdense_circuit(shifted, qnum, qlist, machine, out_dim), dtype=np.float64)
                         - base[j]) / delta
            grad[j, i] = g[j] @ quotients
    return CoreTensor(grad, device, dtype)
