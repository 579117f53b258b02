"""Hybrid VQC layers on the SDK v3: values measured on the simulator or the
cloud (in-process and through the emulator), gradients of the native circuit."""

import secrets

import numpy as np
import pytest

pytest.importorskip("pybelmora3")

from pytorvane import backends  # noqa: E402
from pytorvane.dtype import kcomplex64  # noqa: E402
from pytorvane.nn import Module  # noqa: E402
from pytorvane.qnn.vqc import CNOT, RX, RY, RZ, Hadamard, MeasureAll, QEngine, QnLayerAdjoint, rx, ry, rz  # noqa: E402
from pytorvane.qnn.bm3 import hybird_vqc_belmora as hvb  # noqa: E402
from pytorvane.qnn.bm3.hybird_vqc_belmora import (  # noqa: E402
    HybirdVQCBelmora3QVMLayer,
    HybirdVQCBelmoraQVMLayer,
    VQCBelmoraForwardLayer,
)
from pytorvane.tensor import QTensor  # noqa: E402
from tests.helpers import cloud_emulator  # noqa: E402

DICT = {"Z0": 2, "Y3": 3}
LIST = [{"Z0": 2, "Y3": 3}, {"X1": 1.0, "Z5": -0.5}]
FAKE = {"test_vantry_fake": True}
QUIET = {"timeout": 0.01, "print_query_info": False}
WEIGHTS = (0.7, -1.3, 0.4)
SHOTS = 20000


class Circuit(Module):
    """The documented example's shape: six qubits, fixed gates, three trainable
    rotations and four gates whose angles are input columns, measured natively."""

    def __init__(self, obs=DICT, grad_switch="", save_ir=True):
        super().__init__()
        self.qm = QEngine(6, dtype=kcomplex64, grad_switch=grad_switch, save_ir=save_ir)
        self.hadamard = Hadamard(wires=1)
        self.wx = RX(has_params=True, trainable=True, wires=0)
        self.wy = RY(has_params=True, trainable=True, wires=2)
        self.wz = RZ(has_params=True, trainable=True, wires=1)
        self.cnot = CNOT(wires=[1, 2])
        self.entangle = [CNOT(wires=[3, 0]), CNOT(wires=[4, 3]), CNOT(wires=[5, 1])]
        self.measure = MeasureAll(obs=obs)
        for gate, w in zip((self.wx, self.wy, self.wz), WEIGHTS):
            gate.params.data = QTensor(np.array([[w]], dtype=np.float32)).data
            gate.params.requires_grad = True
        self.planted_nodes = None

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.hadamard(q_machine=self.qm)
        self.wx(q_machine=self.qm)
        self.wy(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        self.wz(q_machine=self.qm)
        rx(q_machine=self.qm, wires=3, params=x[:, [0]])
        ry(q_machine=self.qm, wires=4, params=x[:, [1]])
        ry(q_machine=self.qm, wires=5, params=x[:, [2]])
        rz(q_machine=self.qm, wires=3, params=x[:, [2]])
        for gate in self.entangle:
            gate(q_machine=self.qm)
        y = self.measure(q_machine=self.qm)
        if self.planted_nodes is not None:
            y.nodes = self.planted_nodes
        return y


def trainable(module):
    return (module.wx, module.wy, module.wz)


def native_reference(x_np, g, obs):
    """Values and (input, weight) gradients of the circuit run natively."""
    module = Circuit(obs)
    x = QTensor(x_np, requires_grad=True)
    y = module(x)
    y.backward(QTensor(g.astype(np.float32)))
    return y.to_numpy(), x.grad.to_numpy(), [gate.params.grad.to_numpy() for gate in trainable(module)]


def x_rows(batch):
    return np.array([[0.3, -0.7, 1.1], [1.4, 0.2, -0.5], [-0.9, 2.1, 0.6]])[:batch]


def sigma(obs):
    """Bound of a sampled value's standard deviation (terms of one group share the shots)."""
    obs = obs if isinstance(obs, list) else [obs]
    return np.array([sum(abs(c) for c in o.values()) for o in obs]) / np.sqrt(SHOTS)


@pytest.fixture
def backend_name(request):
    backends.set_backend(request.param)
    try:
        yield request.param
    finally:
        backends.set_backend("pytorvane-ad")


@pytest.fixture
def emulator(tmp_path, monkeypatch):
    with cloud_emulator(tmp_path, "--max-qubits", "10") as (url, token, proc):
        monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
        yield token


def spy(layer):
    """Record, per submission, the number of texts and the size of ``raw_irs``
    at that moment, and the argument count of every ``_post_process_output``."""
    calls = {"submit": [], "post": []}
    submit, post = layer.submit_task_asyn_batched, layer._post_process_output

    def submit_spy(machine, texts, shots, pauli):
        calls["submit"].append((len(texts), len(layer.bm_utils.raw_irs)))
        return submit(machine, texts, shots, pauli)

    def post_spy(*args):
        calls["post"].append(len(args))
        return post(*args)

    layer.submit_task_asyn_batched, layer._post_process_output = submit_spy, post_spy
    return calls


@pytest.mark.parametrize("mode, backend_name, batch, obs", [
    ("in-process", "pytorvane-ad", 3, DICT),
    ("in-process", "pytorvane", 1, DICT),
    ("in-process", "pytorvane", 2, LIST),
    ("in-process", "pytorvane-ad", 1, LIST),
    ("emulator", "pytorvane-ad", 2, LIST),
], indirect=["backend_name"])
def test_measured_values_and_native_gradients(mode, backend_name, batch, obs, request):
    if mode == "emulator":
        token = request.getfixturevalue("emulator")
        submit = {"test_vantry_fake": False, "chip_id": "full_amplitude"}
    else:
        token, submit = secrets.token_hex(8), dict(FAKE)
    module = Circuit(obs)
    layer = HybirdVQCBelmoraQVMLayer(module, token, obs, SHOTS, submit_kwargs=submit, query_kwargs=dict(QUIET))
    calls = spy(layer)
    layer.bm_utils.raw_irs = ["left from an earlier submission"]
    x_np = x_rows(batch)
    x = QTensor(x_np, requires_grad=True)
    y = layer(x)

    g = np.array([[1.0, -0.5], [0.25, 2.0], [-1.5, 0.75]])[:batch, :y.shape[1]]
    values, gx, gw = native_reference(x_np, g, obs)
    assert y.shape == list(values.shape) and y.requires_grad and y.device == x.device
    assert np.all(np.abs(y.to_numpy() - values) <= 4 * sigma(obs))
    assert len(layer.m_prog_funcs) == batch and layer.history_expectation is not None
    # One submission of the batch's texts; raw_irs emptied first only for a batch of several rows.
    assert calls["submit"] == [(batch, 0 if batch > 1 else 1)]
    assert calls["post"] == [2 if batch == 1 else 3]

    y.backward(QTensor(g))
    np.testing.assert_allclose(x.grad.to_numpy(), gx, rtol=1e-6, atol=1e-7)
    for gate, expected in zip(trainable(module), gw):
        np.testing.assert_allclose(gate.params.grad.to_numpy(), expected, rtol=1e-6, atol=1e-7)


def test_output_takes_the_native_results_records():
    module = Circuit()
    planted = [object()]
    module.planted_nodes = planted
    native = []
    measure = module.measure.__class__.__call__

    def keep(self, q_machine):
        native.append(measure(self, q_machine))
        return native[-1]

    module.measure.__class__ = type("Keeping", (MeasureAll,), {"__call__": keep})
    layer = HybirdVQCBelmoraQVMLayer(module, "t", DICT, submit_kwargs=dict(FAKE), query_kwargs=dict(QUIET))
    x = QTensor(x_rows(2), requires_grad=True)
    y = layer(x)
    assert y.nodes is planted and native[0].nodes == [] and y.requires_grad is native[0].requires_grad is True
    # Nothing asks for a gradient: a plain tensor of the measured values.
    frozen = HybirdVQCBelmoraQVMLayer(Circuit(), "t", DICT, submit_kwargs=dict(FAKE), query_kwargs=dict(QUIET))
    for gate in trainable(frozen.vqc_module):
        gate.params.requires_grad = False
    out = frozen(QTensor(x_rows(2)))
    assert out.requires_grad is False and out.shape == [2, 1]


def test_module_measuring_other_observables_is_refused():
    module = Circuit(obs=LIST)
    layer = HybirdVQCBelmoraQVMLayer(module, "t", DICT, submit_kwargs=dict(FAKE), query_kwargs=dict(QUIET))
    x = QTensor(x_rows(2), requires_grad=True)
    with pytest.raises(ValueError, match="pauli_str_dict must be the observables of the module's measurement"):
        layer(x)


class Unmeasured(Module):
    """The forward-only documentation's module: a define-only machine, its input returned."""

    def __init__(self, just_defined=True):
        super().__init__()
        self.qm = QEngine(5, dtype=kcomplex64, save_ir=True)
        self.qm.set_just_defined(just_defined)
        self.wx = RX(has_params=True, trainable=True, wires=0)
        self.wx.params.data = QTensor(np.array([[0.9]], dtype=np.float32)).data
        self.wx.params.requires_grad = True
        self.cnot = CNOT(wires=[0, 1])
        self.measure = None

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.wx(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        ry(q_machine=self.qm, wires=2, params=x[:, [0]])
        rx(q_machine=self.qm, wires=4, params=x[:, [1]])
        return self.measure(q_machine=self.qm) if self.measure else x


def test_forward_only_layer():
    term = {f"Z{i}": 1 for i in range(5)}
    layer = VQCBelmoraForwardLayer(Unmeasured(), "fake", [term] * 5, SHOTS, submit_kwargs=dict(FAKE),
                                   query_kwargs=dict(QUIET))
    assert layer._diff_method == "parameter_shift"
    x_np = np.array([[0.4, -1.2], [2.2, 0.3]])
    x = QTensor(x_np, requires_grad=True)
    planted = [object()]
    x.nodes = planted
    y = layer(x)
    assert y.requires_grad is False and y.nodes == [] and x.nodes is planted
    ref = Unmeasured(just_defined=False)
    ref.measure = MeasureAll(obs=[term] * 5)
    exact = ref(QTensor(x_np)).to_numpy()
    assert y.shape == [2, 5]
    assert np.all(np.abs(y.to_numpy() - exact) <= 4 * 5 / np.sqrt(SHOTS))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_adjoint_layer_finds_the_machine_of_the_wrapped_module(dtype):
    module = Circuit(grad_switch="adjoint")
    layer = HybirdVQCBelmoraQVMLayer(module, "t", DICT, SHOTS, submit_kwargs=dict(FAKE), query_kwargs=dict(QUIET))
    adjoint = QnLayerAdjoint(layer, use_belmora=True)
    assert adjoint.qm is module.qm
    # A float64 input gives float64 measured values over the machine's float32 Jacobian.
    x_np = x_rows(2).astype(dtype)
    x = QTensor(x_np, requires_grad=True)
    y = adjoint(x)
    g = np.array([[1.0], [-0.5]])
    values, gx, gw = native_reference(x_np, g, DICT)
    assert np.all(np.abs(y.to_numpy() - values) <= 4 * sigma(DICT))
    y.backward(QTensor(g))
    np.testing.assert_allclose(x.grad.to_numpy(), gx, rtol=1e-4, atol=1e-5)
    for gate, expected in zip(trainable(module), gw):
        np.testing.assert_allclose(gate.params.grad.to_numpy(), expected, rtol=1e-4, atol=1e-5)
    with pytest.raises(AssertionError, match="should be instance of HybirdVQCBelmoraQVMLayer"):
        QnLayerAdjoint(module, use_belmora=True)


def test_options_shots_and_dummy_binding(monkeypatch):
    seen = []
    monkeypatch.setattr(hvb.BM_VANTRY_UTILS, "update_submit_json",
                        lambda self, opts: seen.append(("submit", dict(opts))))
    monkeypatch.setattr(hvb.BM_VANTRY_UTILS, "update_query_json",
                        lambda self, opts: seen.append(("query", dict(opts))))
    layer = HybirdVQCBelmoraQVMLayer(Circuit(), "cpu", DICT, 1000.7)
    assert seen == [("submit", {"default": 1}), ("query", {"default": 1})]
    assert layer.shots == 1000 and layer.bm_utils.shots == 1000 and layer._diff_method == ""
    caller_submit, caller_query = {}, {"timeout": 3}
    seen.clear()
    layer = HybirdVQCBelmoraQVMLayer(Circuit(), "cpu", DICT, submit_kwargs=caller_submit, query_kwargs=caller_query)
    assert caller_submit == {"default": 1} and caller_query == {"timeout": 3}
    assert layer.submit_kwargs is caller_submit and seen[1] == ("query", {"timeout": 3})

    before = dict(vars(layer))
    layer.set_dummy(True)
    assert vars(layer) == before
    layer.bm_utils = hvb.BM_VANTRY_UTILS(10)
    layer.set_dummy(False)
    assert layer.submit_task_asyn_batched == layer.bm_utils.submit_task_asyn_batched_vantry
    assert layer.query_by_taskid_sync_batched == layer.bm_utils.query_by_taskid_sync_batched_vantry
    assert layer.calc_exp_asyn_batched is hvb.calc_exp_asyn_batched
    assert HybirdVQCBelmora3QVMLayer is HybirdVQCBelmoraQVMLayer


@pytest.mark.parametrize("cls, kwargs, name, expected", [
    (HybirdVQCBelmoraQVMLayer, {"vantry_token": None}, "vantry_token", "str"),
    (VQCBelmoraForwardLayer, {"vantry_token": 5}, "vantry_token", "str"),
    (HybirdVQCBelmoraQVMLayer, {"name": None}, "name", "str"),
    (HybirdVQCBelmoraQVMLayer, {"diff_method": 1}, "diff_method", "str"),
    (HybirdVQCBelmoraQVMLayer, {"submit_kwargs": None}, "submit_kwargs", "dict"),
    (VQCBelmoraForwardLayer, {"query_kwargs": None}, "query_kwargs", "dict"),
    (HybirdVQCBelmoraQVMLayer, {"shots": "1000"}, "shots", "int"),
])
def test_constructor_argument_types(cls, kwargs, name, expected):
    args = {"vqc_module": Circuit(), "vantry_token": "cpu", **kwargs}
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected},"):
        cls(**args)
