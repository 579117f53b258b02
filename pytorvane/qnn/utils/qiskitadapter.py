"""a wrapper use qiskit in torvane

``QiskitAdapter`` (also named ``QiskitAdapterV2``) turns an object with a
``run(x=..., w=...)`` method over a Qiskit circuit into a layer with
trainable weights; see its example.
"""

# The layer touches the user's object only through ``run(x=..., w=...)``:
# Qiskit is the user's import, never this module's.

import random

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.native.autograd import Function
from pytorvane.qnn.utils.interop_layer import (
    Compatiblelayer,
    _SampleRun,
    _apply_function,
    _check_input_axes,
    _run_each_sample,
    _shift_derivative,
    _validate_torvane_batchsize,  # noqa: F401  (the batch-size rule of the forward road)
)
from pytorvane.tensor import QTensor, to_tensor  # noqa: F401  (the layer's input type; the output's wrapper)
from pytorvane.utils.utils import validate_compatible_grad, validate_compatible_input, validate_compatible_output

__all__ = ["QiskitAdapterV2", "QiskitAdapter", "qiskitFun", "qiskit_forward_v2"]

CoreTensor = _core.Tensor

random.seed(1234)



class qiskitFun(_SampleRun, Function):
    """The layer's differentiable run: forward runs every sample, backward
    takes the weight and input gradients by parameter shifts."""

    @staticmethod
    def _run_samples(qlayer, x, w):
        return _common_forward(qlayer, x, w)

    @staticmethod
    def _gradients(grad_output, x_data, w_data, qlayer):
        circuits = qlayer._quantum_circuits
        # A weightless layer has no weight gradient and makes no weight-shifted runs.
        grad_w = None if w_data is None else _grad_cir(grad_output, circuits, x_data, w_data, 0)
        return _grad_cir(grad_output, circuits, x_data, w_data, 1), grad_w


def qiskit_forward_v2(self, x):
    return _apply_function(qiskitFun, self, x)


class QiskitAdapterV2(Compatiblelayer):
    """A Qiskit circuit as a trainable layer.

    Args:
        qiskit_circuits: an object that defines the Qiskit circuits, the
            backend they run on and the function that runs them: its method
            ``run(x=..., w=...)``, always called with keywords, takes one
            sample's features ``x`` and the weights ``w`` as numpy arrays
            (``w`` is left out when the layer has no weights) and returns
            that sample's result, one real number or K real numbers.
        para_num: the number of trainable weights.

    The layer's input is [B, N] or [N]; its output is [B, K] ([1, K] for one
    sample). The input and the weights get their gradients by the
    parameter-shift rule: 2 x (P + N) further runs per sample.

    Example::

        import numpy as np
        from qiskit import QuantumCircuit
        from qiskit.circuit import ParameterVector
        from qiskit.quantum_info import SparsePauliOp, Statevector

        from pytorvane.nn import Module
        from pytorvane.qnn.utils.qiskitadapter import QiskitAdapter
        from pytorvane.tensor import QTensor

        class QiskitCircuit:
            def __init__(self):
                self.x, self.w = ParameterVector("x", 4), ParameterVector("w", 24)
                self.circuit = QuantumCircuit(4)
                for q in range(4):
                    self.circuit.ry(self.x[q], q)
                for layer in range(2):
                    for q in range(4):
                        self.circuit.rx(self.w[12 * layer + 3 * q], q)
                        self.circuit.ry(self.w[12 * layer + 3 * q + 1], q)
                        self.circuit.rz(self.w[12 * layer + 3 * q + 2], q)
                    for q in range(4):
                        self.circuit.cx(q, (q + 1) % 4)
                self.observable = SparsePauliOp("IIIZ")

            def run(self, **kwargs):
                bound = self.circuit.assign_parameters({self.x: kwargs["x"], self.w: kwargs["w"]})
                return Statevector(bound).expectation_value(self.observable).real

        class Model(Module):
            def __init__(self):
                super().__init__()
                self.qlayer = QiskitAdapter(QiskitCircuit(), 24)

            def forward(self, x):
                return self.qlayer(x) * 0.5 + 0.5

        y = Model()(QTensor(np.random.uniform(0, np.pi, (8, 4))))   # [8, 1]
    """

    def __init__(self, qiskit_circuits, para_num):
        super(QiskitAdapterV2, self).__init__(qiskit_circuits, para_num)

    def forward(self, x):
        return global_backend.qiskit_forward(self, x)


def _common_forward(self, x_data, w_data):
    np_para = None if w_data is None else np.array(w_data.cpu_raii())
    _check_input_axes(x_data, " input for qnlayer should be 2 dim [batch , input]")
    results, batched = _run_each_sample(x_data, lambda np_x: _qiskitadapter_run(self._quantum_circuits, np_x, np_para))
    return validate_compatible_output(results, batched)


def _qiskitadapter_run(_quantum_circuits, np_x, np_para):
    if np_para is None:
        return _quantum_circuits.run(x=np_x)
    return _quantum_circuits.run(x=np_x, w=np_para)


# ---- gradients by parameter shifts ----------------------------------------------------------------


def _grad_cir(g, qiskit_cir, x_data, w_data, if_calc_x_grad):
    """_grad_cir"""
    npx = np.array(x_data.cpu_raii())
    npp = None if w_data is None else np.array(w_data.cpu_raii())
    g = validate_compatible_grad(g)
    num_grad = int(np.prod(g.shape[1:]))
    if if_calc_x_grad == 1:
        return _qiskitadapter_v2_x_grad_fun(g, num_grad, npx, npp, qiskit_cir)
    if if_calc_x_grad == 0:
        if npp is None:  # a weightless layer
            return None
        num_para = int(np.prod(npp.shape))
        return _qiskitadapter_v2_w_grad_fun(g, num_grad, num_para, npx, npp, qiskit_cir)
    raise ValueError("if_calc_x_grad should be 1 or 0")


def _qiskitadapter_v2_x_grad_fun(g, num_grad, npx, npp, qiskit_cir):
    """_qiskitadapter_x_grad_fun"""
    if npx.ndim == 1:
        np_x = validate_compatible_input(npx)
        grad = np.zeros([1, num_grad, npx.shape[0]])
        for j in range(np_x.shape[0]):
            grad[0, :, j] = _fun_x_grad_v2(np_x, npp, qiskit_cir, j).T
        return CoreTensor(np.einsum("ij,ijk->ik", g, grad).reshape(-1))
    batch, num_x = npx.shape
    grad = np.zeros([batch, num_grad, num_x])
    for b in range(batch):
        np_x = validate_compatible_input(npx[b, :])
        for j in range(num_x):
            grad[b, :, j] = _fun_x_grad_v2(np_x, npp, qiskit_cir, j).T
    return CoreTensor(np.einsum("ij,ijk->ik", g, grad))


def _qiskitadapter_v2_w_grad_fun(g, num_grad, num_para, npx, npp, qiskit_cir):
    """_qiskitadapter_w_grad_fun"""
    if npx.ndim == 1:
        np_x = validate_compatible_input(npx)
        grad = np.zeros([1, num_grad, num_para])
        for j in range(npp.shape[0]):
            grad[0, :, j] = _fun_w_grad_v2(np_x, npp, qiskit_cir, j).T
        return CoreTensor(np.einsum("ij,ijk->k", g, grad))
    batch, num_param, num_grad = npx.shape[0], npp.shape[0], g.shape[1]
    grad = np.zeros([batch, num_grad, num_param])
    for b in range(batch):
        np_x = validate_compatible_input(npx[b, :])
        for j in range(num_param):
            grad[b, :, j] = _fun_w_grad_v2(np_x, npp, qiskit_cir, j).T
    return CoreTensor(np.einsum("ij,ijk->k", g, grad))


def _fun_x_grad_v2(np_x, npp, qiskit_cir, j):
    """_fun_x_grad_v2"""
    return _shift_derivative(lambda shifted_x: _qiskitadapter_run(qiskit_cir, shifted_x, npp), np_x, j)


def _fun_w_grad_v2(np_x, npp, qiskit_cir, j):
    """_fun_w_grad_v2"""
    return _shift_derivative(lambda shifted_w: qiskit_cir.run(x=np_x, w=shifted_w), npp, j)


QiskitAdapter = QiskitAdapterV2
