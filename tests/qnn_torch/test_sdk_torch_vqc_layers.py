"""Torch-backend layers on variational circuits: the hybrid VQC layers (SDK
values, state-vector gradients) against the module's own run, and the
adjoint-gradient layer against torch's gradcheck of its own forward."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("pybelmora3")

from pytorvane.dtype import kcomplex64, kfloat64  # noqa: E402
from pytorvane.nn.torch import TorchModule  # noqa: E402
from pytorvane.qnn.bm3 import hybird_vqc_belmora as hvb  # noqa: E402
from pytorvane.qnn.bm3.torch import belmora3_layer as L3  # noqa: E402
from pytorvane.qnn.vqc import MeasureAll  # noqa: E402
from pytorvane.qnn.vqc.sv.torch import CNOT, RX, RY, Hadamard  # noqa: E402
from pytorvane.qnn.vqc.sv.torch.qengine import QEngine  # noqa: E402
from pytorvane.tensor import QTensor  # noqa: E402
from tests.qnn_torch.torch_values import leaf, raw  # noqa: E402

N_QUBITS = 5
XXXXX = {"X0 X1 X2 X3 X4": 1.0}


# ---- hybrid VQC layers ------------------------------------------------------------------------------------

OBS = [{"Z0": 2.0}, {"Z2": 1.0, "X1": 0.5}]
FAKE = {"test_vantry_fake": True}
QUIET = {"timeout": 0.01}
SHOTS = 20000


class Circuit(TorchModule):
    """Two input columns uploaded by rotations, one trainable rotation, an entangler."""

    def __init__(self, just_defined=False):
        super().__init__()
        torch.manual_seed(3)
        self.qm = QEngine(3, dtype=kcomplex64, save_ir=True)
        if just_defined:
            self.qm.set_just_defined(True)
        self.h = Hadamard(wires=1)
        self.w = RX(has_params=True, trainable=True, wires=0)
        self.up = (RY(wires=2), RX(wires=1))
        self.cnot = CNOT(wires=[1, 2])
        self.measure = MeasureAll(OBS)
        self.returned = []

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.h(q_machine=self.qm)
        self.w(q_machine=self.qm)
        self.up[0](params=x[:, [0]], q_machine=self.qm)
        self.up[1](params=x[:, [1]], q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        self.returned.append(self.measure(q_machine=self.qm))
        return self.returned[-1]


def test_hybrid_layer_values_from_the_sdk_gradients_from_the_circuit():
    module = Circuit()
    layer = L3.HybirdVQCBelmora3QVMLayer(module, "CPU", OBS, SHOTS, submit_kwargs=dict(FAKE), query_kwargs=QUIET)
    x = QTensor(np.array([[0.3, -0.9], [1.2, 0.4]], dtype=np.float32), requires_grad=True)
    y = layer(x)
    assert y is module.returned[-1]  # the module's own tensor, holding the SDK values
    exact = Circuit()(QTensor(x.to_numpy()))
    assert y.dtype == exact.dtype and y.device == exact.device
    assert np.allclose(y.detach().numpy(), exact.detach().numpy(), atol=4 * 2.5 / np.sqrt(SHOTS))
    assert not np.array_equal(y.detach().numpy(), exact.detach().numpy())
    cotangent = torch.tensor([[1.0, -2.0], [0.5, 3.0]])
    (y * cotangent).sum().backward()
    plain = Circuit()
    x2 = QTensor(x.to_numpy(), requires_grad=True)
    (raw(plain(x2)) * cotangent).sum().backward()
    assert torch.allclose(raw(x.grad), raw(x2.grad)) and torch.allclose(module.w.params.grad, plain.w.params.grad)


def test_forward_only_layer():
    layer = L3.VQCBelmoraForwardLayer(Circuit(), "CPU", OBS, SHOTS, submit_kwargs=dict(FAKE), query_kwargs=QUIET)
    assert not isinstance(layer, torch.nn.Module)  # the torch module base is not part of it
    x = QTensor(np.array([[0.3, -0.9], [1.2, 0.4]], dtype=np.float32), requires_grad=True)
    y = layer(x)
    assert isinstance(y, QTensor) and y.requires_grad is False
    exact = Circuit()(QTensor(x.to_numpy())).detach().numpy()
    assert np.allclose(y.to_numpy(), exact, atol=4 * 2.5 / np.sqrt(SHOTS))


def test_one_row_is_validated_to_a_row(monkeypatch):
    seen = []
    validate = L3._validate_torvane_input
    monkeypatch.setattr(L3, "_validate_torvane_input", lambda x: seen.append(validate(x).shape) or validate(x))
    for make in (L3.HybirdVQCBelmora3QVMLayer, L3.VQCBelmoraForwardLayer):
        make(Circuit(), "CPU", OBS, submit_kwargs=dict(FAKE), query_kwargs=QUIET)(QTensor(np.ones([1, 2])))
    assert seen == [(2,), (2,)]


def test_hybrid_aliases_and_method_order():
    assert L3.TorchHybirdVQCBelmora3QVMLayer is L3.HybirdVQCBelmora3QVMLayer
    assert L3.TorchVQCBelmoraForwardLayer is L3.VQCBelmoraForwardLayer
    assert L3.HybirdVQCBelmora3QVMLayer.__mro__[:4] == (L3.HybirdVQCBelmora3QVMLayer, TorchModule,
                                                       hvb.HybirdVQCBelmoraQVMLayer, hvb.QnLayerBase)
    assert L3.VQCBelmoraForwardLayer.__mro__[:3] == (L3.VQCBelmoraForwardLayer, hvb.VQCBelmoraForwardLayer,
                                                    hvb.HybirdVQCBelmoraQVMLayer)
    assert "forward" not in vars(L3.HybirdVQCBelmora3QVMLayer)  # the SDK layer's forward runs
    assert "_process_just_forard" not in vars(L3.VQCBelmoraForwardLayer)


@pytest.mark.parametrize("make", [L3.HybirdVQCBelmora3QVMLayer, L3.VQCBelmoraForwardLayer])
@pytest.mark.parametrize("kw, name", [({"vantry_token": None}, "vantry_token"), ({"shots": "9"}, "shots"),
                                      ({"submit_kwargs": None}, "submit_kwargs"), ({"name": 1}, "name")])
def test_hybrid_argument_types(make, kw, name):
    args = dict(vqc_module=None, vantry_token="CPU")
    args.update(kw)
    with pytest.raises(TypeError, match=name):
        make(**args)


# ---- the adjoint-gradient layer -------------------------------------------------------------------------


def encoder_circuit(x, param):
    """RX per input, then a CNOT chain and RX, RZ, RY per qubit on the weights."""
    from pybelmora3.vqweave import CNOT, RX, RY, RZ, VQWeave

    n = N_QUBITS
    vqc = VQWeave()
    vqc.set_Param(len(x) + len(param))
    for i in range(n):
        vqc << RX(i, vqc.Param([i]))
    for i in range(n - 1):
        vqc << CNOT(i, i + 1)
    for i in range(n):
        vqc << RX(i, vqc.Param([n + i])) << RZ(i, vqc.Param([n + n + i])) << RY(i, vqc.Param([n + 2 * n + i]))
    return vqc


def adjoint_layer(obs=XXXXX):
    return L3.TorchBelmora3AdjointQnLayer(encoder_circuit, 3 * N_QUBITS, obs, dtype=kfloat64)


def test_adjoint_gradcheck():
    layer = adjoint_layer([XXXXX, {"Z0 Y2": 0.5, "X4": -1.0}])
    x = leaf(np.random.default_rng(1).uniform(-2, 2, [2, N_QUBITS]))
    w = leaf(np.random.default_rng(2).uniform(-2, 2, 3 * N_QUBITS))
    assert torch.autograd.gradcheck(lambda a, b: L3.TorchBelmoraVQCFunctionHelper.apply(a, b, layer), (x, w))
    y = raw(layer(x))
    assert y.shape == (2, 2) and len(layer.history_g) == 2 and layer.history_g[0].shape == (2, 5 + 15)
    y.sum().backward()
    assert x.grad.shape == (2, N_QUBITS) and layer.m_para.grad.shape == (15,)


def test_single_dictionary_is_one_column():
    x = leaf(np.full([2, N_QUBITS], 0.4), requires_grad=False)
    single, listed = adjoint_layer(XXXXX), adjoint_layer([XXXXX])
    assert single.pauli_dicts == [XXXXX]
    with torch.no_grad():
        listed.m_para.copy_(single.m_para)
    assert torch.equal(raw(single(x)), raw(listed(x))) and raw(single(x)).shape == (2, 1)


def test_single_row_takes_one_run(monkeypatch):
    rows = []
    run = L3.bm3_vqc_run
    monkeypatch.setattr(L3, "bm3_vqc_run", lambda row, *a: rows.append(np.shape(row)) or run(row, *a))
    layer = adjoint_layer()
    x = leaf(np.full([1, N_QUBITS], 0.2))
    y = raw(layer(x))
    y.sum().backward()  # the backward runs no circuit
    assert rows == [(N_QUBITS,)] and y.shape == (1, 1) and x.grad.shape == (1, N_QUBITS)


@pytest.mark.parametrize("x_grad, w_grad", [(True, False), (False, True)])
def test_one_side_needs_a_gradient(x_grad, w_grad):
    layer = adjoint_layer()
    layer.m_para.requires_grad_(w_grad)
    x = leaf(np.full([2, N_QUBITS], 0.3), requires_grad=x_grad)
    raw(layer(x)).sum().backward()
    assert (x.grad is not None, layer.m_para.grad is not None) == (x_grad, w_grad)


def test_rule_fields_do_not_matter():
    layer = adjoint_layer()
    x = leaf(np.random.default_rng(3).uniform(-1, 1, [2, N_QUBITS]))
    raw(layer(x)).sum().backward()
    first = x.grad.clone(), layer.m_para.grad.clone()
    x.grad, layer.m_para.grad = None, None
    layer.delta, layer._diff_method = 0.5, "finite_diff"
    raw(layer(x)).sum().backward()
    assert torch.equal(x.grad, first[0]) and torch.equal(layer.m_para.grad, first[1])


def test_two_forwards_then_backward_of_the_first():
    """Each forward's derivatives serve its own backward, whatever ran after it."""
    layer = adjoint_layer()
    rng = np.random.default_rng(4)
    x1, x2 = leaf(rng.uniform(-1, 1, [3, N_QUBITS])), leaf(rng.uniform(-1, 1, [2, N_QUBITS]))
    raw(layer(x1)).sum().backward()
    alone = x1.grad.clone(), layer.m_para.grad.clone()
    x1.grad, layer.m_para.grad = None, None
    y1, y2 = raw(layer(x1)), raw(layer(x2))
    assert len(layer.history_g) == 2  # the layer shows the latest forward
    y1.sum().backward()
    assert torch.allclose(x1.grad, alone[0]) and torch.allclose(layer.m_para.grad, alone[1])
    assert layer._backward_history_g is None


@pytest.mark.parametrize("kw, error", [({"para_num": "15"}, TypeError), ({"name": None}, TypeError)])
def test_adjoint_argument_types(kw, error):
    args = dict(qprog_with_measure=encoder_circuit, para_num=15, pauli_dicts=XXXXX)
    args.update(kw)
    with pytest.raises(error, match=next(iter(kw))):
        L3.TorchBelmora3AdjointQnLayer(**args)


def test_row_run_must_give_two_values(monkeypatch):
    monkeypatch.setattr(L3, "bm3_vqc_run", lambda *a: (1.0, 2.0, 3.0))
    layer = adjoint_layer()
    with pytest.raises(ValueError, match="too many values to unpack"):
        layer(leaf(np.zeros([2, N_QUBITS])))
    assert layer.history_g == [] and layer.history_expectation == []
