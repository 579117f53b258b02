"""A Cirq circuit as a trainable layer: ``CirqAdapter`` (see its example).

The layer binds its weights and each sample's features to the circuit's
symbols and calls the user's object ``run(resolver, x)`` once per sample. The
input is only encoded into the circuit: it gets no gradient, and an input that
requires one is refused. Cirq is the user's import, never this module's: the
symbol helpers of ``pytorvane.utils.utils`` import it when they run.
"""

import random

import numpy as np

from pytorvane import _core
from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU  # noqa: F401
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
from pytorvane.utils.utils import (
    bind_cirq_symbol,
    get_circuit_symbols,
    merge_cirq_paramsolver,
    validate_compatible_grad,
    validate_compatible_input,
    validate_compatible_output,
)

__all__ = ["CirqAdapter", "cirqFun", "cirq_forward_v2"]

CoreTensor = _core.Tensor

random.seed(1234)


class cirqFun(_SampleRun, Function):
    """The layer's differentiable run: forward runs every sample, backward
    takes the weight gradient by parameter shifts (the input gets None)."""

    @staticmethod
    def _run_samples(qlayer, x, w):
        return _common_forward(qlayer, x, w)

    @staticmethod
    def _gradients(grad_output, x_data, w_data, qlayer):
        if w_data is None:  # a weightless layer: nothing to differentiate
            return None, None
        return None, _grad_cir(grad_output, qlayer._quantum_circuits, x_data, w_data, qlayer._param_symbols_list,
                               qlayer._input_symbols_list, 0)


def cirq_forward_v2(self, x):
    return _apply_function(cirqFun, self, x)


class CirqAdapter(Compatiblelayer):
    """A Cirq circuit as a trainable layer.

    Args:
        cirq_vqc: a class that defines the Cirq circuit, the backend it runs
            on and the function that runs it: its attribute ``_circuit`` is
            the circuit, and ``run(resolver, x)`` runs it for one sample with
            ``resolver`` (a ``cirq.ParamResolver`` of every symbol) and that
            sample's features ``x``, returning one real number or K real
            numbers.
        para_num: the number of trainable weights.

    Only inputs and weights are supported as the circuit's parameters. The
    symbol convention: a symbol whose name begins with "x" carries an input
    feature, every other symbol a weight; each kind is bound in the natural
    order of the names (``x2`` before ``x10``). The layer's input is [B, N]
    or [N] and gets no gradient; its output is [B, K] ([1, K] for one
    sample). The weights get their gradient by the parameter-shift rule:
    2 x P further runs per sample.

    Example::

        import cirq
        import numpy as np
        import sympy

        from pytorvane.qnn.utils.cirqadapter import CirqAdapter
        from pytorvane.tensor import QTensor

        class CirqCircuit:
            def __init__(self):
                q = cirq.LineQubit(0)
                w, x = sympy.symbols("w0:3"), sympy.symbols("x0:3")
                self._circuit = cirq.Circuit(
                    cirq.H(q), *(cirq.ry(a)(q) for a in (w[0], x[0], w[1], x[1], w[2], x[2])),
                    cirq.measure(q, key="z"))
                self.simulator = cirq.Simulator(seed=7)

            def run(self, resolver, x):
                result = self.simulator.run(self._circuit, param_resolver=resolver, repetitions=1000)
                counts = result.histogram(key="z")
                return (counts[0] - counts[1]) / 1000

        layer = CirqAdapter(CirqCircuit(), 3)
        y = layer(QTensor(np.array([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]])))   # [2, 1]
    """

    def __init__(self, cirq_vqc, para_num):
        super(CirqAdapter, self).__init__(cirq_vqc, para_num)
        self._param_symbols_list, self._input_symbols_list = get_circuit_symbols(cirq_vqc._circuit)

    def forward(self, x):
        return global_backend.cirq_forward(self, x)


def _resolver(symbols, np_para, np_x):
    """The resolver of one run: the weight binding merged with the input
    binding; ``symbols`` is the pair (weight symbols, input symbols)."""
    param_symbols, input_symbols = symbols
    return merge_cirq_paramsolver(bind_cirq_symbol(np_para, param_symbols), bind_cirq_symbol(np_x, input_symbols))


def _common_forward(self, x, w):
    np_para = None if w is None else np.array(w.cpu_raii())
    _check_input_axes(x, " input for qnlayer should be 2 dim [batch , input] or 1dim [input]")
    if x.requires_grad:
        raise RuntimeError("CirqAdapter supports input encoded into qubits,                 "
                           "and not support calculate input's grad")
    circuits, symbols = self._quantum_circuits, (self._param_symbols_list, self._input_symbols_list)
    results, batched = _run_each_sample(x, lambda np_x: circuits.run(_resolver(symbols, np_para, np_x), np_x))
    return validate_compatible_output(results, batched)


# ---- gradients by parameter shifts ----------------------------------------------------------------


def _grad_cir(g, cirq_cir, x_data, w_data, param_symbols_list, input_symbols_list, if_calc_x_grad):
    npx = np.array(x_data.cpu_raii())
    npp = np.array(w_data.cpu_raii())
    g = validate_compatible_grad(g)
    num_grad = int(np.prod(g.shape[1:]))
    if if_calc_x_grad == 1:
        raise NotImplementedError(" Not Implemented! ")
    if if_calc_x_grad == 0:
        num_para = int(np.prod(npp.shape))
        return _cirqadapter_v2_w_grad(g, num_grad, num_para, npx, npp, cirq_cir, input_symbols_list,
                                      param_symbols_list)
    raise ValueError("if_calc_x_grad should be 1 or 0")


def _cirqadapter_v2_w_grad(g, num_grad, num_para, npx, npp, cirq_cir, input_symbols_list, param_symbols_list):
    symbols = (param_symbols_list, input_symbols_list)
    rows = [npx] if npx.ndim == 1 else npx
    if npx.ndim != 1:  # a batch takes its counts from the arrays themselves
        num_grad, num_para = g.shape[1], npp.shape[0]
    grad = np.zeros([len(rows), num_grad, num_para])
    for b, row in enumerate(rows):
        np_x = validate_compatible_input(row)
        for j in range(npp.shape[0]):
            grad[b, :, j] = _shift_derivative(lambda w: cirq_cir.run(_resolver(symbols, w, np_x), np_x), npp, j).T
    return CoreTensor(np.einsum("ij,ijk->k", g, grad))
