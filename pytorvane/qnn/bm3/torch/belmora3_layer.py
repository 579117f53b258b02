"""Hybrid SDK layers for models of the torch backend, on the quantum programming SDK v3.

The torch machinery is that of ``belmora_layer``; each class here joins one of
its torch layers with an SDK-v3 layer of ``pytorvane.qnn.bm3.qnlayer`` and
pins the entry points that the method order would otherwise take from the
wrong side. ``TorchBelmora3AdjointQnLayer`` takes every derivative of a row
from one adjoint run of the SDK's variational circuit in the forward pass.
"""

import numpy as np

try:
    import torch
except Exception:
    from pytorvane.backends_stub import TorchMock

    torch = TorchMock()

from pytorvane.nn.torch import TorchModule
from pytorvane.tensor import QTensor, to_tensor  # noqa: F401
from pytorvane.torch import unary_operators_preprocess
from pytorvane.utils._args import as_int, check_exact
from pytorvane.qnn.bm3.hybird_vqc_belmora import HybirdVQCBelmoraQVMLayer as NHybirdVQCBelmoraQVMLayer
from pytorvane.qnn.bm3.hybird_vqc_belmora import _check_layer_args
from pytorvane.qnn.bm3.hybird_vqc_belmora import VQCBelmoraForwardLayer as NVQCBelmoraForwardLayer
from pytorvane.qnn.bm3.bm_utils import BM_VANTRY_UTILS, bm3_vqc_run
from pytorvane.qnn.bm3.qnlayer import QuantumBatchAsyncVantryLayer as NQuantumBatchAsyncVantryLayer
from pytorvane.qnn.bm3.qnlayer import QnLayerV2 as NQnLayerV2
from pytorvane.qnn.bm3.torch.belmora_layer import TorchVantryQnLayer as NTorchVantryQnLayer
from pytorvane.qnn.bm3.torch.belmora_layer import TorchBelmoraFunctionHelper
from pytorvane.qnn.bm3.torch.belmora_layer import TorchBelmoraQnLayer as NTorchBelmoraQnLayer
from pytorvane.qnn.bm3.torch.belmora_layer import _check_cloud_layer_args, _init_per_sample_layer
from pytorvane.qnn.bm3.torch.belmora_layer import _convert_to_numpy, _TorchQnLayer  # noqa: F401
from pytorvane.qnn.bm3.torch.belmora_layer import _validate_torvane_input

__all__ = ["TorchVantry3QnLayer", "TorchBelmora3QnLayer", "HybirdVQCBelmora3QVMLayer", "VQCBelmoraForwardLayer",
           "TorchHybirdVQCBelmora3QVMLayer", "TorchVQCBelmoraForwardLayer", "TorchBelmora3AdjointQnLayer",
           "Belmora3AdjointGradientQnLayer"]


class TorchVantry3QnLayer(NQuantumBatchAsyncVantryLayer, NTorchVantryQnLayer):
    """Torch layer that submits parameterised circuits to the quantum cloud
    service through the SDK v3 and reads back the measurement results.
    This class is for torch backend and pybelmora3 only!

    :param veltor_qprog_func: ``f(input, param)`` -> an SDK-v3 program for one
        input row (1-D) and the weights (1-D).
    :param vantry_token: Either the type of quantum machine or the cloud token for execution.
    :param para_num: number of parameters (one-dimensional).
    :param pauli_str_dict: Pauli operator dictionary or list of dictionaries
        (default None: the program measures itself).
    :param shots: measurement shots (default 1000).
    :param initializer: initializer of the parameters (default: uniform angles).
    :param dtype: dtype of the parameters (default: the process default).
    :param name: layer name.
    :param diff_method: "parameter_shift" (default); with
        "random_coordinate_descent" one randomly chosen parameter gets a
        gradient and the others keep zero.
    :param submit_kwargs: submit options, documented default
        {"chip_id":"TZ_D240","is_amend":True,"is_mapping":True,"is_optimization":True,
        "default_task_group_size":200,"test_vantry_fake":True}.
    :param query_kwargs: query options, documented default
        {"timeout":1,"print_query_info":False,"sub_circuits_split_size":1} (progress lines only when True).

    Example::

        def qfun(input, param):
            prog = pybelmora3.core.QProg()
            prog << core.RY(0, input[0]) << core.RX(1, param[0]) << core.CNOT(0, 1)
            return prog

        layer = TorchVantry3QnLayer(qfun, "token", 1, {"Z0 Z1": 1.0, "": 0.5},
                                    submit_kwargs={"test_vantry_fake": True})
    """

    def __init__(self, veltor_qprog_func, vantry_token, para_num, pauli_str_dict=None, shots=1000,
                 initializer=None, dtype=None, name="", diff_method="parameter_shift",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        para_num, shots = _check_cloud_layer_args(vantry_token, name, diff_method, submit_kwargs, query_kwargs,
                                                  para_num=para_num, shots=shots)
        _TorchQnLayer.__init__(self, name)
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, para_num, initializer, pauli_str_dict,
                                        diff_method, submit_kwargs, query_kwargs, shots, BM_VANTRY_UTILS)
        self._if_bm3 = True
        self._vantry_init(vantry_token)
        self.eqc_w_index = -1

    def forward(self, x):
        return NTorchVantryQnLayer.forward(self, x)


class TorchBelmora3QnLayer(_TorchQnLayer, NQnLayerV2):
    """Torch layer that simulates a parameterised circuit and returns its
    measurement result. This class is for torch backend and pybelmora3 only!

    :param qprog_with_measure: ``f(input, param)``: one 1-D input row and the
        1-D parameters; runs its own SDK-v3 machine and returns the row's
        outputs (for example the probabilities of measured qubits).
    :param para_num: number of parameters.
    :param diff_method: "parameter_shift" (default) or "finite_diff".
    :param delta: step of "finite_diff" (default 0.01).
    :param dtype: dtype of the parameters (default: the process default).
    :param name: layer name.

    Example::

        def qfun(input, param):
            m = pybelmora3.core.CPUQVM()
            prog = core.QProg()
            prog << core.RY(0, input[0]) << core.RX(1, param[0]) << core.CNOT(0, 1)
            m.run(prog)
            return list(m.result().get_prob_dict([0, 1]).values())

        layer = TorchBelmora3QnLayer(qfun, 1)
    """

    def __init__(self, qprog_with_measure, para_num, diff_method="parameter_shift", delta=0.01, dtype=None,
                 name=""):
        _init_per_sample_layer(self, TorchBelmora3QnLayer, qprog_with_measure, para_num, diff_method, delta, dtype,
                               name)

    def forward(self, x):
        return NTorchBelmoraQnLayer.forward(self, x)

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        return NTorchBelmoraQnLayer._grad_x(self, g, prog_func, xdata, param, diff_method, delta,
                                            history_expectation, _x_jacobian)

    def _grad(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        return NTorchBelmoraQnLayer._grad(self, g, prog_func, xdata, param, diff_method, delta,
                                          history_expectation, _jacobian)


# ---- hybrid VQC layers ---------------------------------------------------------------------------------


class HybirdVQCBelmora3QVMLayer(TorchModule, NHybirdVQCBelmoraQVMLayer):
    """Torch backend api for HybirdVQCBelmoraQVMLayer.

    The SDK machine (or the cloud) runs the forward pass and the variational
    circuit supplies the gradients: the result is the very tensor that
    ``vqc_module`` returned, its values replaced by the measured ones, its
    autograd history kept. This class is for torch backend and pybelmora3 only!

    :param vqc_module: a module with a working ``forward()``, whose machine is a
        ``QEngine`` created with ``save_ir=True``.
    :param vantry_token: Either the type of quantum machine or the cloud token for execution.
    :param pauli_str_dict: the observables; not None, and equal to those of the
        module's measurement.
    :param shots: measurement shots (default 1000).
    :param name: layer name.
    :param diff_method: kept for the SDK layer.
    :param submit_kwargs: submit options, documented default
        {"chip_id":"TZ_D240","is_amend":True,"is_mapping":True,"is_optimization":True,
        "default_task_group_size":200,"test_vantry_fake":True}.
    :param query_kwargs: query options, documented default
        {"timeout":1,"print_query_info":False,"sub_circuits_split_size":1} (progress lines only when True).

    Example::

        class QModel(TorchModule):
            def __init__(self):
                super().__init__()
                self.qm = QEngine(4, save_ir=True)
                self.rx = RX(has_params=True, trainable=True, wires=0)
                self.measure = MeasureAll(obs={'Z0': 2, 'Y3': 3})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.rx(q_machine=self.qm)
                ry(q_machine=self.qm, wires=3, params=x[:, [0]])
                return self.measure(q_machine=self.qm)

        layer = HybirdVQCBelmora3QVMLayer(QModel(), "token", {'Z0': 2, 'Y3': 3},
                                          submit_kwargs={"test_vantry_fake": True})
        x = QTensor([[0.5], [1.5]], requires_grad=True)
        layer(x).backward(...)   # fills x.grad from the state-vector run
    """

    def __init__(self, vqc_module, vantry_token, pauli_str_dict=None, shots=1000, name="", diff_method="",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        # The argument checks run before the torch module is set up.
        shots = _check_layer_args(vantry_token, name, submit_kwargs, query_kwargs, shots, diff_method)
        TorchModule.__init__(self)
        NHybirdVQCBelmoraQVMLayer.__init__(self, vqc_module, vantry_token, pauli_str_dict, shots, name, diff_method,
                                           submit_kwargs, query_kwargs)

    def _validate_torvane_input(self, x):
        return _validate_torvane_input(x)

    def _default_forward(self, x, *args, **kwargs):
        return NHybirdVQCBelmoraQVMLayer._default_forward(self, x, *args, **kwargs)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        vqc_y.data = torch.tensor(batch_exp, dtype=vqc_y.dtype, device=vqc_y.device)
        return vqc_y


class VQCBelmoraForwardLayer(NVQCBelmoraForwardLayer):
    """This class performs only forward computation (no backward propagation).

    It converts the variational-circuit module into SDK programs and runs them
    on the cloud or on a local CPU simulator; the result has no autograd
    history. This class is for torch backend and pybelmora3 only!

    Example::

        class QModel(TorchModule):
            def __init__(self):
                super().__init__()
                self.qm = QEngine(3, save_ir=True)
                self.qm.set_just_defined(True)
                self.rx = RX(has_params=True, trainable=True, wires=0)

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.rx(q_machine=self.qm)
                ry(q_machine=self.qm, wires=2, params=x[:, [0]])
                return x

        layer = VQCBelmoraForwardLayer(QModel(), "fake", [{"Z0": 1}, {"Z1": 1}, {"Z2": 1}],
                                       submit_kwargs={"test_vantry_fake": True})
    """

    def __init__(self, vqc_module, vantry_token, pauli_str_dict=None, shots=1000, name="", submit_kwargs={},
                 query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        NVQCBelmoraForwardLayer.__init__(self, vqc_module, vantry_token, pauli_str_dict, shots, name, submit_kwargs,
                                         query_kwargs)

    def _default_forward(self, x, *args, **kwargs):
        return NVQCBelmoraForwardLayer._default_forward(self, x, *args, **kwargs)

    def _validate_torvane_input(self, x):
        return _validate_torvane_input(x)


TorchHybirdVQCBelmora3QVMLayer = HybirdVQCBelmora3QVMLayer
TorchVQCBelmoraForwardLayer = VQCBelmoraForwardLayer


# ---- the adjoint-gradient layer ----------------------------------------------------------------------


class TorchBelmoraVQCFunctionHelper(TorchBelmoraFunctionHelper):
    """Forward: one adjoint run per row gives its outputs and derivatives.
    Backward: the Jacobians read from those derivatives, no circuit run."""

    @staticmethod
    def forward(ctx, x, weights, qlayer):
        def row_output(row, param):
            output, g = bm3_vqc_run(row, param, qlayer.pauli_dicts, qlayer.m_prog_func)
            qlayer.history_g.append(g)
            return output

        y = TorchBelmoraFunctionHelper.run_rows(ctx, x, weights, qlayer, row_output)
        ctx.history_g = qlayer.history_g
        return y

    @staticmethod
    def backward(ctx, grad_output):
        qlayer = ctx.qlayer
        # The derivative hooks read this forward's matrices, not the latest forward's.
        qlayer._backward_history_g = ctx.history_g
        try:
            return TorchBelmoraFunctionHelper.backward(ctx, grad_output)
        finally:
            qlayer._backward_history_g = None


class TorchBelmora3AdjointQnLayer(TorchBelmora3QnLayer):
    """Torch layer whose gradients come from the adjoint method of the SDK-v3
    variational circuit: the forward pass yields each row's outputs and all
    its derivatives, the backward pass runs no circuit.

    :param qprog_with_measure: ``f(x, param)`` -> a ``pybelmora3.vqweave.VQWeave``
        for one input row ``x`` and the weights ``param`` (both 1-D) that
        declares len(x) + ``para_num`` parameters with ``set_Param``, inputs
        first, and reads its angles from them with ``Param([index])``. Only the
        gates of ``VQWeave`` can be used, and the function takes exactly these
        two arguments.
    :param para_num: number of weights; the layer creates them.
    :param pauli_dicts: an observable dictionary or a list of them (one output column each).
    :param dtype: kfloat32 or kfloat64 (None: kfloat32).
    :param name: layer name.

    Example::

        n, layers = 5, 1
        def qfun(x, param):
            vqc = VQWeave()
            vqc.set_Param(n + 3 * layers * n)
            for i in range(n):
                vqc << RX(i, vqc.Param([i]))
            for layer in range(layers):
                for i in range(n - 1):
                    vqc << CNOT(i, i + 1)
                for i in range(n):
                    vqc << RX(i, vqc.Param([n + 3 * n * layer + i]))
                    vqc << RZ(i, vqc.Param([n + 3 * n * layer + i + n]))
                    vqc << RY(i, vqc.Param([n + 3 * n * layer + i + 2 * n]))
            return vqc

        layer = TorchBelmora3AdjointQnLayer(qfun, 3 * layers * n, {"X0 X1 X2 X3 X4": 1.0})
        y = layer(QTensor(np.random.rand(2, 5)))
    """

    def __init__(self, qprog_with_measure, para_num, pauli_dicts, dtype=None, name=""):
        para_num = as_int(para_num, "para_num")
        check_exact(name, str, "name")
        self.pauli_dicts = pauli_dicts if isinstance(pauli_dicts, list) else [pauli_dicts]
        TorchBelmora3QnLayer.__init__(self, qprog_with_measure, para_num, "parameter_shift", 0.0, dtype, name)

    def forward(self, x):
        torch_y = unary_operators_preprocess(x)
        y = TorchBelmoraVQCFunctionHelper.apply(torch_y, self.m_para, self)
        return to_tensor(y)

    def _row_derivatives(self, b):
        derivatives = getattr(self, "_backward_history_g", None)
        return np.array((self.history_g if derivatives is None else derivatives)[b])

    def _fun_of_calc_x_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return np.transpose(self._row_derivatives(b)[:, idx])

    def _fun_of_calc_w_grad_v2(self, prog_func, x_, idx, b, param, history_expectation, delta, diff_method):
        return np.transpose(self._row_derivatives(b)[:, len(x_) + idx])


Belmora3AdjointGradientQnLayer = TorchBelmora3AdjointQnLayer
