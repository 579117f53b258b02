"""The per-sample SDK-v2 hybrid layers: the user's circuit function runs once
per input row (on a machine the layer owns: ``QnLayer``, ``NoiseQnLayer``;
or on its own: ``QnLayerV2``), differentiated by re-running it with one
input or weight shifted."""

import warnings

import numpy as np

from pytorvane.backends import global_backend
from pytorvane.device import DEV_CPU
from pytorvane.native.autograd import Function
from pytorvane.qnn._qnlayer_base import QnLayerBase, _module_function
from pytorvane.qnn._qnlayer_checks import (
    CoreTensor,
    _check_bsz_of_qlayer_input,
    _check_delta,
    _check_layer_args,
    _check_num_of_qlayer_g,
    _check_num_of_qlayer_p,
    _get_bsz_num_x_qlayer_bp,
    _init_factory_kwargs_and_backend,
    check_diff_method,
    check_same_dtype_qlayer,
)
from pytorvane.qnn.utils.utils import _validate_torvane_grad, _validate_torvane_input, _validate_torvane_weights
from pytorvane.tensor import to_tensor
from pytorvane.utils.initializer import quantum_uniform

# The layers here run the user's circuit function once per input row and
# differentiate by re-running it with one input or weight shifted. A forward's
# recorded outputs stay on its own autograd context, so the backward of an
# earlier output still compares against its own forward (the layer's
# ``history_expectation`` only shows the latest one).

_EMPTY_BATCH = " input for qnlayer should have at least one row"
_DUNMORE_TYPES = ("DunmoreMachine", "dunmoremachine")
_DUNMORE_DEFAULT_ENDPOINT = "https://127.0.0.1:10080"
_LOCAL_MACHINES = {"cpu": "CPUQVM", "CPU": "CPUQVM", "gpu": "GPUQVM", "GPU": "GPUQVM"}
_BLANKS_33 = " " * 33
_VANTRY_INIT_ERROR = (
    "QnLayer supports pybelmora CPUQVM with machine_type_or_cloud_token == 'CPU' or 'cpu',"
    + _BLANKS_33 + "supports pybelmora GPUQVM with machine_type_or_cloud_token == 'GPU' or 'gpu'."
    + _BLANKS_33 + "and Vantry() with machine_type_or_cloud_token == api token,can not initialize Vantry()"
    + _BLANKS_33 + "with api token " + "." + " " * 32 + "Please vertify api token ")
_NOISE_DEFAULT_WARNING = ("No noise config set,use default noise model,which apply BITFLIP_KRAUS_OPERATOR"
                          + " " * 29 + "on X,Y,Z,RX,RY,RZ,CNOT with p = 0.01")


def _run_rows(layer, x, w, call, check_device=False):
    """One forward of a per-sample layer: ``call(row, param)`` once per input
    row, in row order; a host array [batch, outputs] in the input's dtype.
    Every check that can reject the input runs before the history is cleared,
    except the shape check, which clears it first."""
    param = _validate_torvane_weights(w)
    if not layer._non_param_cir:
        check_same_dtype_qlayer(x, layer.m_para)
    if check_device and layer.backend != x.device:
        raise RuntimeError("QnLayer and input should be in same device. Use toGPU()")
    layer.reset_jac_exp()
    batchsize = _check_bsz_of_qlayer_input(x)
    if batchsize == 0:
        raise ValueError(_EMPTY_BATCH)
    host = _validate_torvane_input(x)
    batch_exp = []
    for b in range(batchsize):
        # The circuit function takes one 1-D row, a batch of one included.
        out = call(host[b, :], param)
        layer.history_expectation.append(out)
        batch_exp.append(out)
    return layer._post_process_output(host, batch_exp, batchsize != 1)


class _PerSampleFun(Function):
    """Forward runs ``_forward_rows`` of the subclass; backward asks the layer
    for the input and weight gradients against this forward's recorded outputs."""

    @staticmethod
    def _forward_rows(qlayer, x, w):
        raise NotImplementedError

    @classmethod
    def _forward(cls, ctx, x, w, qlayer):
        out = CoreTensor(cls._forward_rows(qlayer, x, w), x.device, x.dtype)
        ctx.save_for_backward(x, w)
        ctx.qlayer = qlayer
        ctx.history_expectation = qlayer.history_expectation
        return out

    @staticmethod
    def backward(ctx, grad_output):
        x_data, w_data = ctx.saved_tensors
        qlayer = ctx.qlayer
        head = (grad_output, qlayer.m_prog_func, x_data, w_data, qlayer._diff_method, qlayer.delta)
        if isinstance(qlayer, QnLayerV2):
            middle = ()
        else:
            middle = (qlayer.m_qubits, qlayer.m_cbits, qlayer.m_machine)
        grad_x = qlayer._grad_x(*head, *middle, ctx.history_expectation, qlayer._x_jacobian)
        grad_w = qlayer._grad_w(*head, *middle, ctx.history_expectation, qlayer._jacobian)
        return grad_x, grad_w, None


class _MachineLayer(QnLayerBase):
    """Shared parts of the per-sample layers that own an SDK-v2 machine."""

    def _finish_init(self, para_num, factory_kwargs, diff_method, delta):
        self._non_param_cir, self.m_para = _module_function("_init_param")(
            para_num=para_num, initializer=quantum_uniform, factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                history_expectation, _x_jacobian):
        param = _validate_torvane_weights(param)
        grad = self._default_grad_of_x(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                       history_expectation, _x_jacobian)
        return _as_dtype_of(grad, xdata)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                history_expectation, _jacobian):
        param = _validate_torvane_weights(param)
        grad = self._default_grad_of_w(g, prog_func, xdata, param, diff_method, delta, qubits, cbits, machine,
                                       history_expectation, _jacobian)
        return _as_dtype_of(grad, xdata)

    def _call_circuit(self, row, param):
        return self.m_prog_func(row, param, self.m_qubits, self.m_cbits, self.m_machine)


def _as_dtype_of(grad, xdata):
    """Gradients take the input's element type (the layer's parameters share it)."""
    return grad if grad.dtype == xdata.dtype else grad.toDtype(xdata.dtype)


class bmqlayerFun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_qlayer_forward(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bmqlayerFun._forward(ctx, x, w, qlayer)


def _common_bm2_qlayer_forward(self, x, w):
    return _run_rows(self, x, w, self._call_circuit)


def bm2_qlayer_forward_v2(self, x):
    x1, w1 = bmqlayerFun.preprocess(x, self.m_para)
    return to_tensor(bmqlayerFun.apply(x1, w1, self))


class QnLayer(_MachineLayer):
    """Hybrid layer whose quantum part is the user's circuit function
    ``qprog_with_measure(input, param, qubits, cbits, machine)``, run once per
    input row on an SDK-v2 machine the layer owns: "cpu"/"CPU" the CPU
    simulator, "gpu"/"GPU" the GPU simulator, a dictionary with "type"
    "DunmoreMachine" the operating-system machine, any other string the cloud
    machine (the string is the API token). Differentiated by the
    parameter-shift rule or finite differences."""

    def __init__(self, qprog_with_measure, para_num, machine_type_or_cloud_token, num_of_qubits, num_of_cbits=1,
                 diff_method="parameter_shift", delta=0.01, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), num_of_qubits=(num_of_qubits, int),
                                    num_of_cbits=(num_of_cbits, int), diff_method=(diff_method, str),
                                    name=(name, str))
        if not isinstance(machine_type_or_cloud_token, (str, dict)):
            raise TypeError("machine_type_or_cloud_token should be str or dict, got "
                            + type(machine_type_or_cloud_token).__name__)
        delta = _check_delta(delta)
        import pybelmora

        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        self._make_machine(pybelmora, machine_type_or_cloud_token)
        self.m_qubits = self.m_machine.qAlloc_many(checked["num_of_qubits"])
        self.m_cbits = self.m_machine.cAlloc_many(checked["num_of_cbits"])
        self._finish_init(checked["para_num"], factory_kwargs, diff_method, delta)
        self._attr = {"machine_type": machine_type_or_cloud_token, "qubits_num": checked["num_of_qubits"]}
        self._normal_output_shape = None

    def _make_machine(self, pb, kind):
        if isinstance(kind, dict):
            assert "type" in kind.keys()
            assert kind["type"] in _DUNMORE_TYPES, (
                "dict like machine_type_or_cloud_token supports `DunmoreMachine`,`dunmoremachine`")
            self.m_machine = pb.DunmoreMachine()
            max_qubit = kind["max_qubit"] if "max_qubit" in kind.keys() else 72
            max_cbit = kind["max_cbit"] if "max_cbit" in kind.keys() else 72
            self.m_machine.set_config(max_qubit, max_cbit)
            hostname = _DUNMORE_DEFAULT_ENDPOINT
            if "hostname" in kind.keys():
                hostname = kind["hostname"]
                if not isinstance(hostname, str):
                    raise TypeError(f"hostname should be str, got {type(hostname).__name__}")
            self.m_machine.init_qvm(hostname, True)
        elif kind not in _LOCAL_MACHINES:
            try:
                self.m_machine = pb.Vantry()
                self.m_machine.set_configure(72, 72)
                self.m_machine.init_qvm(kind)
            except Exception:
                # The token stays out of the message.
                raise ValueError(_VANTRY_INIT_ERROR)
        else:
            self.m_machine = getattr(pb, _LOCAL_MACHINES[kind])()
            self.m_machine.init_qvm()

    def forward(self, x):
        return global_backend.bm2_qlayer_forward(self, x)

    def __del__(self):
        try:
            machine = self.m_machine
            if machine is not None:
                machine.finalize()
        except Exception:
            raise ValueError("self.m_machine can not be destroyed")


BelmoraQWeaveVQCLayer = QnLayer


class bmqlayerv2Fun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_qlayerv2_forward(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bmqlayerv2Fun._forward(ctx, x, w, qlayer)


def _common_bm2_qlayerv2_forward(self, x, w):
    return _run_rows(self, x, w, self.m_prog_func, check_device=True)


def bm2_qlayerv2_forward_v2(self, x):
    x1, w1 = bmqlayerv2Fun.preprocess(x, self.m_para)
    return to_tensor(bmqlayerv2Fun.apply(x1, w1, self))


class QnLayerV2(QnLayerBase):
    """Hybrid layer whose circuit function ``qprog_with_measure(input, param)``
    builds and runs its own machine; run once per input row, differentiated by
    the parameter-shift rule or finite differences."""

    def __init__(self, qprog_with_measure, para_num, diff_method="parameter_shift", delta=0.01, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), diff_method=(diff_method, str), name=(name, str))
        delta = _check_delta(delta)
        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        self._non_param_cir, self.m_para = _module_function("_init_param")(
            para_num=checked["para_num"], initializer=quantum_uniform, factory_kwargs=factory_kwargs)
        self._diff_method = diff_method
        check_diff_method(diff_method)
        self.delta = delta
        self._attr = {}
        self._attr["machine_type"] = "Defined by user's VQC"
        self._attr["qubits_num"] = "Defined by user's VQC"

    def forward(self, x):
        return global_backend.bm2_qlayerv2_forward(self, x)

    def _v2_jacobian(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, of_weights):
        param = _validate_torvane_weights(param)
        device = g.device
        g = _validate_torvane_grad(g)
        batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
        num_out = _check_num_of_qlayer_g(g)
        width = _check_num_of_qlayer_p(param) if of_weights else num_x
        kernel = self._fun_of_calc_w_grad_v2 if of_weights else self._fun_of_calc_x_grad_v2
        jac = np.zeros([batchsize, num_out, width], dtype=g.dtype)
        host = _validate_torvane_input(xdata)
        for b in range(batchsize):
            # One 1-D row for the circuit function, a batch of one included.
            row = host[b, :] if host.ndim > 1 else host
            for i in range(width):
                jac[b, :, i] = np.transpose(kernel(prog_func, row, i, b, param, history_expectation, delta,
                                                   diff_method))
        if of_weights:
            self._jacobian = jac
            grad = np.einsum("ij,ijk->k", g, jac)
        else:
            self._x_jacobian = jac
            grad = np.einsum("ij,ijk->ik", g, jac)
        # The input's float type: a layer without parameters has an integer placeholder.
        grad = grad.astype(host.dtype, copy=False)
        return self._to_grad_device(grad, device)

    def _grad_x(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _x_jacobian):
        return self._v2_jacobian(g, prog_func, xdata, param, diff_method, delta, history_expectation, False)

    def _grad_w(self, g, prog_func, xdata, param, diff_method, delta, history_expectation, _jacobian):
        return self._v2_jacobian(g, prog_func, xdata, param, diff_method, delta, history_expectation, True)


BelmoraQWeaveVQCLayerLite = QnLayerV2


class bm2noiseFun(_PerSampleFun):
    @staticmethod
    def _forward_rows(qlayer, x, w):
        return _common_bm2_noise_fw(qlayer, x, w)

    @staticmethod
    def forward(ctx, x, w, qlayer):
        return bm2noiseFun._forward(ctx, x, w, qlayer)


def _common_bm2_noise_fw(self, x, w):
    return _run_rows(self, x, w, self._call_circuit)


def bm2_noise_default_forward_v2(self, x):
    x1, w1 = bm2noiseFun.preprocess(x, self.m_para)
    return to_tensor(bm2noiseFun.apply(x1, w1, self))


class NoiseQnLayer(_MachineLayer):
    """``QnLayer`` on the SDK's noisy simulator ("noise" is the only machine
    type), under the noise model that ``noise_set_config(machine, qubits)``
    installs, or the default model when it is None."""

    def __init__(self, qprog_with_measure, para_num, machine_type, num_of_qubits, num_of_cbits=1,
                 diff_method="parameter_shift", delta=0.01, noise_set_config=None, dtype=None, name=""):
        checked = _check_layer_args(para_num=(para_num, int), num_of_qubits=(num_of_qubits, int),
                                    num_of_cbits=(num_of_cbits, int), diff_method=(diff_method, str),
                                    name=(name, str))
        delta = _check_delta(delta)
        import pybelmora

        super().__init__(name)
        backend, factory_kwargs = _init_factory_kwargs_and_backend(DEV_CPU, dtype)
        self.backend = backend
        self.m_prog_func = qprog_with_measure
        if machine_type != "noise":
            raise ValueError("machine only tested on noise simulation")
        self.m_machine = pybelmora.NoiseQVM()
        self.m_machine.init_qvm()
        self.m_qubits = self.m_machine.qAlloc_many(checked["num_of_qubits"])
        self.m_cbits = self.m_machine.cAlloc_many(checked["num_of_cbits"])
        if noise_set_config is None:
            warnings.warn(_NOISE_DEFAULT_WARNING)
            _module_function("default_noise_config")(self.m_machine, self.m_qubits)
        else:
            noise_set_config(self.m_machine, self.m_qubits)
        self._finish_init(checked["para_num"], factory_kwargs, diff_method, delta)

    def forward(self, x):
        return global_backend.bm2_noise_default_forward(self, x)
