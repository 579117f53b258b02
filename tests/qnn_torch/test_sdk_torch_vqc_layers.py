"""Torch-backend layers on SDK-v3 variational circuits: the adjoint-gradient
layer against torch's gradcheck of its own forward."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("pybelmora3")

from pytorvane.dtype import kfloat64  # noqa: E402
from pytorvane.qnn.bm3.torch import belmora3_layer as L3  # noqa: E402

N_QUBITS = 5
XXXXX = {"X0 X1 X2 X3 X4": 1.0}


def raw(t):
    return t if isinstance(t, torch.Tensor) else t.data


def leaf(values, requires_grad=True):
    return torch.tensor(np.asarray(values), dtype=torch.float64, requires_grad=requires_grad)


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
