"""A variational-circuit module whose values come from the SDK-v3 simulator or
the cloud, and whose gradients come from the native circuit.

``HybirdVQCBelmoraQVMLayer`` runs the user's module (built from the
framework's own gates, on a ``QEngine(..., save_ir=True)``) natively once, for
the autograd graph and for the VeltorIR text the machine records per batch
row; the texts go to the SDK-v3 task utility in one submission and one query,
and the measured expectations are the layer's output. A backward pass through
the output reaches the input and the module's parameters through the native
run. ``VQCBelmoraForwardLayer`` only evaluates: its output has no gradient path.
"""

from typing import Dict, List, Union

from pytorvane import _core
from pytorvane.nn.module import Module
from pytorvane.native.autograd import Function
from pytorvane.tensor import QTensor
from pytorvane.qnn.vqc.sv.native.qweave import vqc_to_veltorir_list
from pytorvane.qnn.bm3.bm_utils import *  # noqa: F401,F403
from pytorvane.qnn.bm3.qnlayer import (
    QnLayerBase,
    _check_bsz_of_qlayer_input,
    _init_factory_kwargs_and_backend,  # noqa: F401  (kept as a module-level name)
    _postprocess_multi_type_outputs,
    _validate_torvane_input,
)
from pytorvane.device import DEV_CPU  # noqa: F401
from pytorvane.utils._args import as_int, check_exact

__all__ = ["HybirdVQCBelmoraQVMLayer", "HybirdVQCBelmora3QVMLayer", "VQCBelmoraForwardLayer"]

CoreTensor = _core.Tensor


def _check_layer_args(vantry_token, name, submit_kwargs, query_kwargs, shots, diff_method=""):
    check_exact(vantry_token, str, "vantry_token")
    check_exact(name, str, "name")
    check_exact(diff_method, str, "diff_method")
    check_exact(submit_kwargs, dict, "submit_kwargs")
    check_exact(query_kwargs, dict, "query_kwargs")
    return as_int(shots, "shots")


class _MeasuredValues(Function):
    """The measured values on the native result's place in the graph: forward
    returns the measured values, backward hands the incoming gradient to the
    native result unchanged (the measured values are never differentiated)."""

    @staticmethod
    def forward(ctx, native, measured, device):
        ctx.native_shape = list(native.shape)
        ctx.native_dtype = native.dtype
        return CoreTensor(measured, device)

    @staticmethod
    def backward(ctx, grad_output):
        return grad_output.reshape(ctx.native_shape).toDtype(ctx.native_dtype), None, None


class HybirdVQCBelmoraQVMLayer(QnLayerBase):
    """Runs ``vqc_module`` on the SDK-v3 quantum virtual machine or on the
    cloud service for its values; the gradients are those of the native
    variational circuit.

    :param vqc_module: the circuit module, built from the framework's gates and
        measurement; it must hold a ``QEngine`` created with ``save_ir=True``.
    :param vantry_token: Either the type of quantum machine or the cloud token for execution.
    :param pauli_str_dict: the observables, the same as those of the module's
        measurement (a dictionary such as ``{"Z0": 2, "Y3": 3}`` or a list of them); not None.
    :param shots: measurement shots (default 1000).
    :param name: the layer name.
    :param diff_method: kept as ``_diff_method``.
    :param submit_kwargs: submission options; defaults {"chip_id": "TZ_D240",
        "is_amend": True, "is_mapping": True, "is_optimization": True,
        "default_task_group_size": 200, "test_vantry_fake": True}.
    :param query_kwargs: query options; defaults {"timeout": 1,
        "print_query_info": False, "sub_circuits_split_size": 1} (progress lines only when True).

    Local simulation (``CPUQVM``) is chosen with "test_vantry_fake" True; the
    cloud's full-amplitude simulator with "test_vantry_fake" False and
    "chip_id" "full_amplitude".

    Example::

        from pytorvane.dtype import kcomplex64
        from pytorvane.nn import Module
        from pytorvane.qnn.bm3.hybird_vqc_belmora import HybirdVQCBelmoraQVMLayer
        from pytorvane.qnn.vqc import CNOT, RX, RY, Hadamard, MeasureAll, QEngine, rx, ry, rz
        from pytorvane.tensor import QTensor

        class QModel(Module):
            def __init__(self, num_wires, dtype):
                super().__init__()
                self.qm = QEngine(num_wires, dtype=dtype, save_ir=True)
                self.hadamard = Hadamard(wires=1)
                self.rx = RX(has_params=True, trainable=True, wires=0)
                self.ry = RY(has_params=True, trainable=True, wires=2)
                self.cnot = CNOT(wires=[0, 1])
                self.measure = MeasureAll(obs={"Z0": 2, "Y3": 3})

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.hadamard(q_machine=self.qm)
                self.rx(q_machine=self.qm)
                self.ry(q_machine=self.qm)
                self.cnot(q_machine=self.qm)
                rx(q_machine=self.qm, wires=3, params=x[:, [0]])
                ry(q_machine=self.qm, wires=4, params=x[:, [1]])
                rz(q_machine=self.qm, wires=5, params=x[:, [2]])
                ry(q_machine=self.qm, wires=3, params=x[:, [2]])
                return self.measure(q_machine=self.qm)

        x = QTensor([[0.56, 1.2, 3.4], [0.56, 1.2, 3.4]], requires_grad=True)
        layer = HybirdVQCBelmoraQVMLayer(QModel(6, kcomplex64), "token", {"Z0": 2, "Y3": 3}, 1000, "",
                                         submit_kwargs={"test_vantry_fake": True}, query_kwargs={})
        y = layer(x)
        y.backward()        # fills x.grad

    On the cloud: ``HybirdVQCBelmoraQVMLayer(QModel(6, kcomplex64), api_token,
    {"Z0": 2, "Y3": 3}, 1000, submit_kwargs={"test_vantry_fake": False, "chip_id": "full_amplitude"})``.
    """

    def __init__(self, vqc_module: Module, vantry_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", diff_method: str = "", submit_kwargs: Dict = {},  # noqa: B006
                 query_kwargs: Dict = {}):  # noqa: B006  (an empty default gains "default" once)
        shots = _check_layer_args(vantry_token, name, submit_kwargs, query_kwargs, shots, diff_method)
        super().__init__(name)
        self._module_layer_init_(vqc_module, vantry_token, pauli_str_dict, shots, diff_method, submit_kwargs,
                                 query_kwargs)

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "vantry")

    def _validate_torvane_input(self, x):
        return _validate_torvane_input(x)

    def _default_forward(self, x, *args, **kwargs):
        vqc_y = self.vqc_module(x, *args, **kwargs)
        self.m_prog_funcs = vqc_to_veltorir_list(self.vqc_module)
        self.reset_jac_exp()
        batchsize = _check_bsz_of_qlayer_input(x)
        batch_exp = []
        requires_grad = vqc_y.requires_grad
        input = self._validate_torvane_input(x)
        if batchsize == 1:
            progs = [self.m_prog_funcs[-1]]
        else:
            progs = list(self.m_prog_funcs)
            self.bm_utils.raw_irs = []
        submitted = self.submit_task_asyn_batched(self.m_machine, progs, self.shots, self.pauli_str_dict)
        taskid, coffs, qcir_offset = submitted[0], submitted[1], submitted[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        outputs = self._postprocess_multi_type_outputs(qcir_offset, output, coffs)
        self.history_expectation = outputs
        if batchsize == 1:
            batch_exp = self._post_process_output(input, outputs)
        else:
            batch_exp = self._post_process_output(input, outputs, True)
        return self._process_just_forard(vqc_y, batch_exp, requires_grad, x)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        data = batch_exp
        if requires_grad and isinstance(vqc_y.data, CoreTensor):
            # The native backends keep the graph in the core tensors, not in
            # ``nodes``: the measured values join it in the native result's place.
            native_size = vqc_y.data.size
            if native_size != batch_exp.size:
                raise ValueError(
                    f"the VQC module returned {native_size} values but the layer measured {batch_exp.size}: "
                    "pauli_str_dict must be the observables of the module's measurement")
            data = _MeasuredValues.apply(vqc_y.data, batch_exp, x.device)
        nodes = vqc_y.nodes
        vqc_y.nodes = []
        return QTensor(data=data, requires_grad=requires_grad, nodes=nodes, device=x.device)

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


class VQCBelmoraForwardLayer(HybirdVQCBelmoraQVMLayer):
    """Performs only forward computation (no backward propagation): converts
    the VQC module to an SDK quantum program and executes it on either the
    cloud service or a local CPU quantum virtual machine (``CPUQVM``).

    Example::

        from pytorvane.dtype import kcomplex64
        from pytorvane.nn import Module
        from pytorvane.qnn.bm3.hybird_vqc_belmora import VQCBelmoraForwardLayer
        from pytorvane.qnn.vqc import CNOT, RX, QEngine, ry
        from pytorvane.tensor import QTensor

        class QModel(Module):
            def __init__(self, num_wires, dtype):
                super().__init__()
                self.qm = QEngine(num_wires, dtype=dtype, save_ir=True)
                self.qm.set_just_defined(True)
                self.rx = RX(has_params=True, trainable=True, wires=0)
                self.cnot = CNOT(wires=[0, 1])

            def forward(self, x):
                self.qm.reset_states(x.shape[0])
                self.rx(q_machine=self.qm)
                self.cnot(q_machine=self.qm)
                ry(q_machine=self.qm, wires=2, params=x[:, [0]])
                return x

        term = {"Z0": 1, "Z1": 1, "Z2": 1, "Z3": 1, "Z4": 1}
        layer = VQCBelmoraForwardLayer(QModel(5, kcomplex64), "fake", [term] * 5,
                                       submit_kwargs={"test_vantry_fake": True})
        y = layer(QTensor([[0.5], [1.0]]))
    """

    def __init__(self, vqc_module: Module, vantry_token: str, pauli_str_dict: Union[List[Dict], Dict, None] = None,
                 shots: int = 1000, name: str = "", submit_kwargs: Dict = {},  # noqa: B006
                 query_kwargs: Dict = {}):  # noqa: B006
        super().__init__(vqc_module, vantry_token, pauli_str_dict, shots, name, "parameter_shift", submit_kwargs,
                         query_kwargs)

    def _process_just_forard(self, vqc_y, batch_exp, requires_grad, x):
        return QTensor(data=batch_exp, requires_grad=False, nodes=[], device=x.device)


HybirdVQCBelmora3QVMLayer = HybirdVQCBelmoraQVMLayer
